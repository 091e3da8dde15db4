/*
 * Checks how cookie_changes() reduces a jar's lines before and after a response to the changes a
 * shared jar needs, and how cookie_line_alive() judges a line's expiry.
 */
#include "net/cookie_changes.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::net {
namespace {

// Builds a tab separated line of the Netscape cookie file format. Expiry and path come last among
// the parameters because they have defaults; an expiry of 0 marks a session cookie.
std::string line(const std::string& domain, const std::string& name, const std::string& value,
                 const std::string& expiry = "0", const std::string& path = "/") {
    return domain + "\tFALSE\t" + path + "\tTRUE\t" + expiry + "\t" + name + "\t" + value;
}

TEST(CookieChanges, OnlyWhatTheResponseDidReachesTheSharedJar) {
    const std::string a = line("example.org", "a", "1");
    const std::string b = line("example.org", "b", "1", "1999999999");
    const std::string b2 = line("example.org", "b", "2", "1999999999");
    const std::string c = line("#HttpOnly_example.org", "c", "1");
    const std::string c_path = line("example.org", "c", "1", "0", "/x");
    struct Case {
        const char* what;
        std::vector<std::string> before;
        std::vector<std::string> after;
        std::vector<std::string> changes;
    };
    // A removed cookie returns with expiry 1, long past, ahead of the changed lines. The
    // #HttpOnly_ prefix starts like a comment but still marks a cookie.
    const Case cases[] = {
        {"nothing set", {a, b}, {a, b}, {}},
        {"one added", {a}, {a, b}, {b}},
        {"one changed", {a, b}, {a, b2}, {b2}},
        {"one removed comes back expired, first",
         {a, b},
         {b2},
         {line("example.org", "a", "1", "1"), b2}},
        {"HttpOnly is the same cookie's mark, not another cookie", {c}, {c}, {}},
        {"another path is another cookie", {c}, {c, c_path}, {c_path}},
        {"lines that are no cookies are left out", {"# comment"}, {"garbage", a}, {a}},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(cookie_changes(test.before, test.after), test.changes) << test.what;
    }
}

TEST(CookieChanges, SessionAndLaterCookiesAreAlive) {
    // At time 1000 an expiry of 1001 is alive and 1000 is not. An unreadable expiry or missing
    // fields count as dead.
    EXPECT_TRUE(cookie_line_alive(line("example.org", "a", "1", "0"), 1000));
    EXPECT_TRUE(cookie_line_alive(line("example.org", "a", "1", "1001"), 1000));
    EXPECT_FALSE(cookie_line_alive(line("example.org", "a", "1", "1000"), 1000));
    EXPECT_FALSE(cookie_line_alive(line("example.org", "a", "1", "x"), 1000));
    EXPECT_FALSE(cookie_line_alive("example.org\ta", 1000));
}

} // namespace
} // namespace merrowtalk::net
