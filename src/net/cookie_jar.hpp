#pragma once

#include "net/cookie_store.hpp"
#include "net/curl.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <mutex>
#include <vector>

namespace merrowtalk::net {

// The cookie jar that the requests of a client share, kept in a cookie file between runs. Each
// hop of a request works on a jar of its own in curl, given only the cookies that concern it
// (`for_hop`); what its response changed there is noted in the request's `CookieChanges`
// (`take_hop`) and reaches this jar only once the final response is taken (`commit`), so a
// failed or cancelled request changes nothing. No call costs the whole jar but `save`. Any
// thread.
class CookieJar {
public:
    CookieJar() = default;
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // See CookieStore::for_hop.
    std::vector<CookieLine> for_hop(const HopRequest& request, const CookieChanges* pending);
    // Gives `easy` a cookie jar of its own that holds `cookies`; false when curl refuses.
    static bool give(CURL* easy, const std::vector<CookieLine>& cookies);
    // Notes in `changes` what the response did to `easy`'s own jar, given `given`.
    void take_hop(CURL* easy, const std::vector<CookieLine>& given, CookieChanges& changes);
    // Brings a request's changes in; true when the jar changed.
    bool commit(const CookieChanges& changes);

    // Adds the lasting cookies of `file`; a damaged file is set aside, a missing one is empty.
    [[nodiscard]] Status load(const std::filesystem::path& file);
    // Writes the lasting cookies to `file` (mode 0600), whole, least recently used first. A file
    // that could not be read keeps the user's cookies: it is never written over.
    [[nodiscard]] Status save(const std::filesystem::path& file);

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    CookieStore store_;
    std::mutex file_mutex_;
};

} // namespace merrowtalk::net
