#include "support/strict_json.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::support {
namespace {

struct StrictCase {
    std::string text;
    std::size_t depth;
    bool ok;
};

TEST(StrictJson, RejectsMarksRepeatsAndTrailingText) {
    using namespace std::string_literals;
    const StrictCase cases[] = {
        {R"({"a":1,"b":{"c":2}})", SIZE_MAX, true},
        {" \t\r\n{\"a\":1} \n", SIZE_MAX, true},
        {"\xEF\xBB\xBF{\"a\":1}", SIZE_MAX, false},
        {R"({"a":1,"a":1})", SIZE_MAX, false},
        // The empty key is a key like any other.
        {R"({"":1,"":2})", SIZE_MAX, false},
        {R"({"a":{"":1,"":2}})", SIZE_MAX, false},
        {R"({"":1,"a":{"":2}})", SIZE_MAX, true},
        {R"({"a":{"b":1,"b":2}})", SIZE_MAX, false},
        {R"([{"b":1,"b":2}])", SIZE_MAX, false},
        // Repeats deeper than the depth asked for are let through; lists count as a level.
        {R"({"a":{"b":{"c":1,"c":2}}})", 2, true},
        {R"({"a":{"b":1,"b":2}})", 2, false},
        {R"({"a":[{"b":1,"b":2}]})", 2, true},
        // The same key in sibling objects is no repeat.
        {R"({"a":{"k":1},"b":{"k":2}})", SIZE_MAX, true},
        {R"({"a":1} x)", SIZE_MAX, false},
        {R"({"a":1}{})", SIZE_MAX, false},
        {"", SIZE_MAX, false},
        {"{\"a\":\"\xFF\"}", SIZE_MAX, false},
        {"/* c */{}", SIZE_MAX, false},
        // A NUL byte ends nothing: what follows it is still read, and refused.
        {"{\"a\":1}\0garbage"s, SIZE_MAX, false},
        {"{\"a\":1}\0"s, SIZE_MAX, false},
        {"\0{\"a\":1}"s, SIZE_MAX, false},
        {"{\"a\":\"x\0y\"}"s, SIZE_MAX, false},
        {R"({"a":"x\u0000y"})", SIZE_MAX, true},
    };
    for (const auto& c : cases) {
        auto parsed = parse_strict_json(c.text, c.depth);
        EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    }
}

TEST(StrictJson, AsksTheRuleWithThePathOfTheObject) {
    std::vector<std::string> asked;
    auto rule = [&](const JsonPath& path, std::string_view key) {
        std::string where;
        for (const auto& step : path) {
            where += step.is_key ? "." + step.key : "[" + std::to_string(step.index) + "]";
        }
        asked.push_back(where + " " + std::string(key));
        return key == "bad";
    };
    auto ok =
        parse_strict_json(R"({"k":1,"k":2,"l":[0,[{"m":1,"m":2}],{"n":{"o":1,"o":2}}]})", rule);
    EXPECT_TRUE(ok) << ok.error();
    EXPECT_EQ(asked, (std::vector<std::string>{" k", ".l[1][0] m", ".l[2].n o"}));

    auto bad = parse_strict_json(R"([1,{"a":{"bad":1,"bad":2}}])", rule);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "duplicate key \"bad\"");
}

} // namespace
} // namespace merrowtalk::support
