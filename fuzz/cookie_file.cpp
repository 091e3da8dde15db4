// The page HTTP client's cookie jar, ".cookies": the lines restored from it are handed to curl's
// cookie store, so they are fed to it here too.
#include "net/cookie_file.hpp"

#include "fuzz_support.hpp"

#include <curl/curl.h>
#include <memory>

using merrowtalk::fuzz::expect;

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

constexpr long long now = 1'714'564'800; // 2024-05-01

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    const auto lines =
        merrowtalk::net::lasting_cookie_lines(merrowtalk::fuzz::as_text(data, size), now);
    if (!lines || lines->empty() || !curl_ready) {
        return 0;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    expect(easy != nullptr, "curl makes a handle");
    for (const std::string& line : *lines) {
        expect(line.find('\n') == std::string::npos && line.find('\0') == std::string::npos,
               "a restored line is one line of text");
        curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str());
    }
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &raw) == CURLE_OK) {
        std::unique_ptr<curl_slist, ListDeleter> list(raw);
    }
    return 0;
}
