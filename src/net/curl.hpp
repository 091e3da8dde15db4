#pragma once

#include "net/transport.hpp"

#include <curl/curl.h>
#include <memory>

// What every libcurl user of the program shares: owned handles, one-time set-up, and the
// certificate, proxy and connect-to settings that no request may weaken.
namespace merrowtalk::net {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using StringList = std::unique_ptr<curl_slist, ListDeleter>;
using CurlText = std::unique_ptr<char, CurlFree>;

// Sets libcurl up for the process, once, before the first handle.
void global_init();

// Appends `item` to `list`; false, and the list as it was, when memory ran out.
[[nodiscard]] bool append(StringList& list, const char* item);

// Turns certificate and host-name checks on, for the server and for an HTTPS proxy alike, keeps
// a proxy's CONNECT answer out of the header callback, and applies `transport`. `connect_to`
// holds the mappings' list for as long as `easy` uses it (built here when still empty). False
// when an option was refused or memory ran out.
[[nodiscard]] bool set_transport(CURL* easy, const TransportSettings& transport,
                                 StringList& connect_to);

} // namespace merrowtalk::net
