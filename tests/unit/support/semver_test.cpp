/*
 * Checks parsing of version texts and the order between parsed versions. Parsing gives a value or
 * nothing, so the tests assert success before they look inside. Order is judged only by the sign
 * of compare_precedence, which is negative when its first argument ranks lower.
 */
#include "support/semver.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::support {
namespace {

TEST(SemVer, ParsesTheProgramsVersion) {
    auto v = SemVer::parse("1.10.1-rc9.2");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 10u);
    EXPECT_EQ(v->patch, 1u);
    // Identifiers are kept as text, even numeric ones such as "2".
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc9", "2"}));
    EXPECT_TRUE(v->build.empty());
    EXPECT_EQ(v->to_string(), "1.10.1-rc9.2");
}

TEST(SemVer, RejectsMalformedText) {
    // Besides missing or extra parts, the list covers leading zeros, empty identifiers and a
    // non-ASCII letter. The last major number is 2^64, one more than 64 bits hold.
    for (const char* text :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
          "1.2.3+", "v1.2.3", " 1.2.3", "1.2.3-é", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(SemVer::parse(text)) << text;
    }
}

// Each version ranks strictly below the next: the precedence example of SemVer 2.0.0 and ours.
TEST(SemVer, PrecedenceFollowsTheStandardOrder) {
    const char* ordered[] = {"1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",    "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",    "1.0.0",         "1.9.0",
                             "1.10.0",        "1.10.1-rc9.1",  "1.10.1-rc9.2",
                             "1.10.1-rc9.10", "1.10.1",        "2.0.0"};
    // Comparing neighbours in both directions shows that swapping the arguments flips the sign.
    // The list has rc9.2 before rc9.10 because numeric identifiers compare as numbers; as text
    // "10" would come before "2".
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = SemVer::parse(ordered[i]);
        auto b = SemVer::parse(ordered[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(compare_precedence(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(compare_precedence(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
    }
}

TEST(SemVer, BuildMetadataTakesNoPartInPrecedence) {
    auto a = SemVer::parse("1.2.3+build.5");
    auto b = SemVer::parse("1.2.3+other");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_precedence(*a, *b), 0);
    EXPECT_EQ(a->build, (std::vector<std::string>{"build", "5"}));
}

} // namespace
} // namespace merrowtalk::support
