// The page HTTP client's cookie jar, ".cookies": the cookies restored from it go into the jar and
// from there into curl's cookie store, so they are fed to both here. What the jar then writes must
// read back as the same cookies, within the file's read limit.
#include "net/cookie_file.hpp"

#include "fuzz_support.hpp"
#include "net/cookie_limits.hpp"
#include "net/cookie_store.hpp"

#include <curl/curl.h>
#include <memory>

using merrowtalk::fuzz::expect;
using namespace merrowtalk;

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
    const auto cookies = net::lasting_cookies(fuzz::as_text(data, size), now);
    if (!cookies || cookies->empty() || !curl_ready) {
        return 0;
    }
    net::CookieStore jar;
    for (const auto& cookie : *cookies) {
        expect(cookie.within_limits(), "a restored cookie is one the jar keeps");
        (void)jar.put(cookie, now);
    }
    const auto kept = jar.lasting(now);
    const std::string written = net::cookie_file_text(kept);
    expect(written.size() <= net::max_cookie_file_bytes, "what the jar writes is within the limit");
    const auto again = net::lasting_cookies(written, now);
    expect(again && *again == kept, "what the jar writes reads back as it was");

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    expect(easy != nullptr, "curl makes a handle");
    for (const auto& cookie : kept) {
        const std::string& line = cookie.text();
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
