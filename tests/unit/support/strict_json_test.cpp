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
        {R"({"a":{"b":1,"b":2}})", SIZE_MAX, false},
        {R"([{"b":1,"b":2}])", SIZE_MAX, false},
        // Repeats deeper than the depth asked for are let through.
        {R"({"a":{"b":{"c":1,"c":2}}})", 2, true},
        {R"({"a":{"b":1,"b":2}})", 2, false},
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

} // namespace
} // namespace merrowtalk::support
