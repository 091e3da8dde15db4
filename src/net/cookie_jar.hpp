#pragma once

#include "net/curl.hpp"
#include "support/result.hpp"

#include <array>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace merrowtalk::net {

// A cookie jar that many curl transfers share, kept in a cookie file between runs. Each transfer
// works on a jar of its own that starts from `lines()`; what its response changed comes back
// through `take_changes` once the response is taken, so a failed or cancelled request changes
// nothing. A request that goes through redirects carries what its hops changed (`changes`) from
// hop to hop, and brings it in only with its final response. Without a share handle (out of
// memory) the jar holds nothing and every call does nothing. Any thread.
class CookieJar {
public:
    CookieJar();
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // The jar's lasting and session cookies that are still of use, as curl lists them.
    std::vector<std::string> lines();
    // What `easy`'s own jar changed since it held `before`, as lines that make the same changes
    // when set into a jar after `before` (see cookie_changes).
    static std::vector<std::string> changes(CURL* easy, const std::vector<std::string>& before);
    // Brings into the jar what `easy`'s own jar changed since it held `before`; true when
    // anything changed.
    bool take_changes(CURL* easy, const std::vector<std::string>& before);

    // Adds the lasting cookies of `file`; a damaged file is set aside, a missing one is empty.
    [[nodiscard]] Status load(const std::filesystem::path& file);
    // Writes the lasting cookies to `file` (mode 0600), whole. A file that could not be read
    // keeps the user's cookies: it is never written over.
    [[nodiscard]] Status save(const std::filesystem::path& file);

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
    static void unlock(CURL*, curl_lock_data data, void* user);
    // An easy handle attached to the shared jar, or none.
    EasyHandle attached_handle();

    ShareHandle share_;
    // The locks curl asks for around the shared data.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::mutex file_mutex_;
};

} // namespace merrowtalk::net
