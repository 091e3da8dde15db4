#include "plugins/updater/url.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::plugins::updater {
namespace {

struct TextCase {
    const char* given;
    const char* written;
};

TEST(UpdaterUrl, WritesTheUrlOutAsABrowserReadsIt) {
    const TextCase cases[] = {
        {"https://updates.merrowtalk.org/downloads/x.run",
         "https://updates.merrowtalk.org/downloads/x.run"},
        {"  HTTPS://Updates.Example:443/a/%2e%2E/b?q=1#top\n", "https://updates.example/b?q=1#top"},
        {"https:\\\\updates.example\\downloads\\x.run", "https://updates.example/downloads/x.run"},
        {"https://user:secret@updates.example:8443/", "https://user:secret@updates.example:8443/"},
        {"https://:secret@updates.example/", "https://:secret@updates.example/"},
        {"https://@updates.example/x?", "https://updates.example/x?"},
        {"wss://updates.example:443/", "wss://updates.example/"},
        {"ws://updates.example:80/", "ws://updates.example/"},
        {"ws://updates.example:8080/", "ws://updates.example:8080/"},
        // A browser ends the host at the backslash; curl, handed the text itself, would take
        // "updates.example\" for a user name and other.example for the host.
        {"https://updates.example\\@other.example/../downloads/x.run",
         "https://updates.example/downloads/x.run"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.given);
        ASSERT_TRUE(url) << c.given;
        EXPECT_EQ(url_text(*url), c.written) << c.given;
        auto again = parse_url(url_text(*url));
        ASSERT_TRUE(again) << c.given;
        EXPECT_EQ(url_text(*again), c.written) << c.given;
    }
}

TEST(UpdaterUrl, RefusesAHostThatHoldsWhatEndsOrSplitsAHost) {
    // Escapes in a host are decoded; what they decode to must still be a host.
    auto decoded = parse_url("https://ho%41st.example/");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->host, "hoast.example");
    for (const char* text : {"http://%4%41s/", "http://a%25b/", "http://a%40b/", "http://a%2fb/",
                             "http://a%3Ab/", "http://a%5Cb/", "http://a%7Cb/"}) {
        EXPECT_FALSE(parse_url(text)) << text;
    }
}

} // namespace
} // namespace merrowtalk::plugins::updater
