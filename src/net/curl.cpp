/*
 * Sets libcurl up once per process and puts the shared transport options on an easy handle,
 * building the connect-to list through append into a list that the caller owns.
 */
#include "net/curl.hpp"

#include <mutex>

namespace merrowtalk::net {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool append(StringList& list, const char* item) {
    curl_slist* grown = curl_slist_append(list.get(), item);
    if (grown == nullptr) {
        return false;
    }
    (void)list.release();
    // curl_slist_append returns the old head when the list has one, so without the release above,
    // reset would free the nodes just kept.
    list.reset(grown);
    return true;
}

bool set_transport(CURL* easy, const TransportSettings& transport, StringList& connect_to) {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        // After the first refusal the && skips every later option.
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (transport.ca_file) {
        set(CURLOPT_CAINFO, transport.ca_file->c_str());
    }
    if (!connect_to) {
        for (const auto& mapping : transport.connect_to) {
            if (!append(connect_to, mapping.c_str())) {
                return false;
            }
        }
    }
    if (connect_to) {
        set(CURLOPT_CONNECT_TO, connect_to.get());
    }
    return ok;
}

} // namespace merrowtalk::net
