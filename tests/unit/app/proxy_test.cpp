/*
 * Checks how loopback names are merged into a proxy bypass list and how the result reaches the
 * environment. merge_no_proxy is tested on plain values, where an absent result means that there
 * is nothing to change. extend_proxy_bypass then works on the real NO_PROXY and no_proxy
 * variables, which the fixture saves before each test and puts back after it. The UTF-8 check is
 * tested on its own.
 */
#include "app/proxy.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace merrowtalk::app {
namespace {

struct MergeCase {
    std::optional<std::string> value;
    std::optional<std::string> expected;
};

TEST(MergeNoProxy, Cases) {
    // Entries are trimmed and empty ones dropped, so " a , ,b " becomes "a,b" before the two
    // loopback names are appended. A name already present in any letter case is not added again
    // and keeps its spelling: "LOCALHOST" gains only the address.
    const MergeCase cases[] = {
        {std::nullopt, "localhost,127.0.0.1"},
        {"", "localhost,127.0.0.1"},
        {" , ,", "localhost,127.0.0.1"},
        {" a , ,b ", "a,b,localhost,127.0.0.1"},
        {"*", std::nullopt},
        {"a,*", std::nullopt},
        {" * ", std::nullopt},
        {"*.corp", "*.corp,localhost,127.0.0.1"},
        {"LOCALHOST", "LOCALHOST,127.0.0.1"},
        {" localhost , 127.0.0.1 ", std::nullopt},
        {"127.0.0.1", "127.0.0.1,localhost"},
        {"\u00a0host\u3000", "host,localhost,127.0.0.1"},
        {"\u00e9xample", "\u00e9xample,localhost,127.0.0.1"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> in;
        if (c.value) {
            in = *c.value;
        }
        EXPECT_EQ(merge_no_proxy(in), c.expected) << (c.value ? "\"" + *c.value + "\"" : "unset");
    }
}

class ProxyEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        save("NO_PROXY", upper_);
        save("no_proxy", lower_);
    }
    void TearDown() override {
        restore("NO_PROXY", upper_);
        restore("no_proxy", lower_);
    }

private:
    static void save(const char* name, std::optional<std::string>& slot) {
        // An unset variable leaves the slot empty, and restore then unsets the name instead of
        // giving it an empty value.
        if (const char* v = std::getenv(name)) {
            slot = v;
        }
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            ::setenv(name, slot->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::optional<std::string> upper_, lower_;
};

TEST_F(ProxyEnvironment, EachNameIsMergedOnItsOwn) {
    ::setenv("NO_PROXY", "a", 1);
    ::setenv("no_proxy", "*", 1);
    EXPECT_EQ(extend_proxy_bypass(), std::nullopt);
    EXPECT_STREQ(std::getenv("NO_PROXY"), "a,localhost,127.0.0.1");
    EXPECT_STREQ(std::getenv("no_proxy"), "*");
}

TEST_F(ProxyEnvironment, InvalidUnicodeIsLeftAlone) {
    ::setenv("NO_PROXY", "a,\xff\xfe", 1);
    ::unsetenv("no_proxy");
    EXPECT_EQ(extend_proxy_bypass(), std::nullopt);
    EXPECT_STREQ(std::getenv("NO_PROXY"), "a,\xff\xfe");
    EXPECT_STREQ(std::getenv("no_proxy"), "localhost,127.0.0.1");
}

TEST(Utf8, RejectsOverlongsSurrogatesAndTruncation) {
    EXPECT_TRUE(is_valid_utf8("plain \u00e9 \u20ac \U0001F600"));
    // The bytes \xe2\x82 are the euro sign accepted above with its last byte cut off.
    for (const char* bad :
         {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\x80", "\xff"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

} // namespace
} // namespace merrowtalk::app
