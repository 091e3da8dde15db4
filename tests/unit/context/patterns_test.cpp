#include "context/patterns.hpp"

#include <gtest/gtest.h>
#include <string>

namespace merrowtalk::context {
namespace {

struct GlobCase {
    const char* pattern;
    std::string text;
    bool matches;
};

TEST(GlobPattern, MatchesLabels) {
    const GlobCase cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"mox-overlay", "mox-overlay", true},
        {"mox-*", "mox-overlay", true},
        {"mox-*", "mox-", true},
        {"mox-*", "main", false},
        {"*", "", true},
        {"**", "anything", true},
        {"m?in", "main", true},
        {"m?in", "mn", false},
        {"?", "\xC3\xA9", true}, // one character, two bytes
        {"??", "\xC3\xA9", false},
        {"[mn]ain", "nain", true},
        {"[mn]ain", "rain", false},
        {"[!m]ain", "main", false},
        {"[!m]ain", "rain", true},
        {"[^m]ain", "rain", true},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[]]", "]", true},
        {"[-a]", "-", true},
        {"[*]", "*", true},
        {"[*]", "a", false},
        {"*a*b", "xxaxxb", true},
        {"*a*b", "xxaxxbx", false},
        {"a*a*a*a*a*b", std::string(200, 'a'), false},
        {"a*a*a*a*a*b", std::string(200, 'a') + "b", true},
        {"*", "\xFF\xFE", true},
        {"?", "\xFF", true},
    };
    for (const GlobCase& c : cases) {
        auto pattern = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(pattern.ok()) << c.pattern << ": " << pattern.error();
        EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
        EXPECT_EQ(pattern->source(), c.pattern);
    }
}

TEST(GlobPattern, RejectsMalformedSets) {
    for (const char* text : {"[", "[abc", "[!", "main[", "[]", "[z-a]"}) {
        EXPECT_FALSE(GlobPattern::compile(text).ok()) << text;
    }
}

struct UrlCase {
    std::string text;
    bool valid;
    const char* scheme = "";
    const char* host = "";
    const char* port = "";
    const char* path = "";
    const char* query = "";
    const char* fragment = "";
};

TEST(ParseUrl, SplitsAndCanonicalises) {
    const UrlCase cases[] = {
        {"http://localhost:44548", true, "http", "localhost", "44548", "/"},
        {"HTTP://LocalHost:44548/x?y=1#z", true, "http", "localhost", "44548", "/x", "y=1", "z"},
        {"http://localhost:80", true, "http", "localhost", "", "/"},
        {"https://localhost:443/", true, "https", "localhost", "", "/"},
        {"http://localhost:044548", true, "http", "localhost", "44548", "/"},
        {"http://localhost:/a", true, "http", "localhost", "", "/a"},
        {"http://[::1]:44548", true, "http", "[::1]", "44548", "/"},
        {"merrowtalk://localhost", true, "merrowtalk", "localhost", "", ""},
        {"mailto:a@b", true, "mailto", "", "", "a@b"},
        {"http://a/?#", true, "http", "a", "", "/"},
        {"http://localhost:65536", false},
        {"http://localhost:99999999999999999999999", false},
        {"http://localhost:-1", false},
        {"http://localhost:4a", false},
        {"http://", false},
        {"http:localhost", false},
        {"http:///x", false},
        {"null", false},
        {"", false},
        {"://x", false},
        {"1http://x", false},
        {"http://local host", false},
        {" http://localhost", false},
        {"http://localhost\n", false},
        {std::string("http://local\0host", 17), false},
        {"http://loc%61lhost", false},
        {"http://\xC3\xBC.example", false},
        {"http://[::1", false},
        {"http://[::1]x", false},
        {"http://[zz]/", false},
        {"http://a\\b/", false},
    };
    for (const UrlCase& c : cases) {
        const auto url = parse_url(c.text);
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (!url) {
            continue;
        }
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->query, c.query) << c.text;
        EXPECT_EQ(url->fragment, c.fragment) << c.text;
    }
}

TEST(ParseUrl, TakesTheLastAtSignAsTheEndOfTheUserInfo) {
    const auto url = parse_url("http://user:pw@localhost:44548@evil.example/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->username, "user");
    EXPECT_EQ(url->password, "pw@localhost:44548"); // everything before the last "@"
    EXPECT_EQ(url->host, "evil.example");
}

struct UrlPatternCase {
    const char* pattern;
    std::string url;
    bool matches;
};

TEST(UrlPattern, Matches) {
    const UrlPatternCase cases[] = {
        {"http://localhost:44548", "http://localhost:44548", true},
        {"http://localhost:44548", "http://localhost:44548/", true},
        {"http://localhost:44548", "http://localhost:44548/index.html?room=1#top", true},
        {"http://localhost:44548", "http://localhost:44548/mox-overlay.html", true},
        {"http://localhost:44548", "HTTP://LOCALHOST:44548", true},
        {"http://localhost:44548", "http://user:pw@localhost:44548/", true},
        {"http://localhost:44548", "http://localhost:44549", false},
        {"http://localhost:44548", "http://localhost", false},
        {"http://localhost:44548", "https://localhost:44548", false},
        {"http://localhost:44548", "http://127.0.0.1:44548", false},
        {"http://localhost:44548", "http://[::1]:44548", false},
        {"http://localhost:44548", "http://localhost.evil.example:44548", false},
        {"http://localhost:44548", "http://evil.example/http://localhost:44548", false},
        {"http://localhost:44548", "http://localhost:44548@evil.example/", false},
        {"http://localhost:44548", "merrowtalk://localhost", false},
        {"http://localhost:44548", "null", false},
        {"http://localhost:44548", "", false},
        {"http://localhost:44548/", "http://localhost:44548/any/path", true},
        {"http://localhost:44548/app", "http://localhost:44548/app", true},
        {"http://localhost:44548/app", "http://localhost:44548/app2", false},
        {"http://localhost:44548?a", "http://localhost:44548/?a", true},
        {"http://localhost:44548?a", "http://localhost:44548/?b", false},
        {"http://localhost:44548#f", "http://localhost:44548/#g", false},
        {"http://localhost:80", "http://localhost/", true},
        {"https://updates.example.org/*", "https://updates.example.org/a/b?c#d", true},
        {"https://updates.example.org/*", "https://updates.example.org", true},
        {"https://updates.example.org/*", "https://www.updates.example.org/x", false},
        {"https://updates.example.org/*", "http://updates.example.org/x", false},
        {"https://updates.example.org/*", "https://updates.example.org.evil.example/", false},
        {"https://updates.example.org/*", "https://updates.example.org:8443/", false},
        {"https://h/a*", "https://h/abc", true},
        {"https://h/a*", "https://h/b", false},
        {"https://h/a*c*e", "https://h/abcde", true},
        {"https://h/a*c*e", "https://h/abcdef", false},
        {"http://*", "http://any.example/x?y", true},
        {"http://*", "https://any.example/", false},
        {"http://*", "http://any.example:8080/", false},
        {"https://*", "https://a.b/c?d#e", true},
        {"https://*.example.org:*", "https://a.example.org:8443/", true},
        {"https://*.example.org:*", "https://example.org/", false},
    };
    for (const UrlPatternCase& c : cases) {
        auto pattern = UrlPattern::compile(c.pattern);
        ASSERT_TRUE(pattern.ok()) << c.pattern << ": " << pattern.error();
        EXPECT_EQ(pattern->matches(std::string_view(c.url)), c.matches)
            << c.pattern << " vs " << c.url;
    }
}

TEST(UrlPattern, RejectsMalformedPatterns) {
    for (const char* text :
         {"", "//localhost", "http://", "http:localhost", "http://host:port", "http://host:70000",
          "http://ho st", "http://[::1", "http://a%20b", "1http://x"}) {
        const auto pattern = UrlPattern::compile(text);
        ASSERT_FALSE(pattern.ok()) << text;
        EXPECT_NE(pattern.error().find("invalid URL pattern"), std::string::npos);
    }
}

} // namespace
} // namespace merrowtalk::context
