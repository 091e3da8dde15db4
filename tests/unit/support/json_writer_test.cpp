/*
 * Checks the JSON text that the append functions add to a string, first as exact bytes and then,
 * in several tests, by reading it back with nlohmann::json. The exact comparison fixes the chosen
 * form, and the parser shows that the form is valid JSON and loses nothing.
 */
#include "support/json_writer.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace merrowtalk::support {
namespace {

TEST(JsonNumbers, ShortestFormWithPointAfterWholeNumbers) {
    struct Case {
        double value;
        std::string text;
    };
    // The table holds both sides of each change of form: 1e15 is written out with ".0" but 1e16
    // takes an exponent, and 0.00001 keeps its zeros but 0.000001 becomes 1e-6. NaN and the
    // infinities have no JSON number, so they become null.
    const std::vector<Case> cases{
        {280.0, "280.0"},
        {12.5, "12.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-3.0, "-3.0"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_f64(out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
        // A null cannot be read as a double; get would throw. For -0.0 this comparison also
        // accepts 0.0, so only the text check above guards the sign.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(nlohmann::json::parse(out).get<double>(), c.value) << c.text;
        }
    }
}

TEST(JsonStrings, EscapesOnlyWhatJsonRequires) {
    std::string out;
    append_json_string(out, "a\"b\\c/\n\r\t\b\f\x01\x1f\x7f d");
    EXPECT_EQ(out, "\"a\\\"b\\\\c/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f d\"");
}

TEST(JsonStrings, KeepsUtf8AndReplacesBrokenSequences) {
    std::string out;
    append_json_string(out, "Мокс 🐟");
    EXPECT_EQ(out, "\"Мокс 🐟\"");

    // The literal below is split after its hex escapes because a following b, c or d would be read
    // as one more hex digit.
    out.clear();
    // A lone continuation byte, a truncated sequence, an overlong form and a surrogate.
    append_json_string(out, "a\x80"
                            "b\xE2\x82"
                            "c\xC0\xAF"
                            "d\xED\xA0\x80");
    // The parser throws on invalid UTF-8, so getting past this line already shows that the broken
    // bytes are gone.
    const auto parsed = nlohmann::json::parse(out);
    EXPECT_EQ(parsed.get<std::string>().find('\x80'), std::string::npos);
    // Four bytes: the "a" and the three bytes of U+FFFD, which stands in for the lone 0x80.
    EXPECT_EQ(parsed.get<std::string>().substr(0, 4), "a\xEF\xBF\xBD");
}

TEST(JsonStrings, RoundTripsThroughTheParser) {
    std::string all_controls;
    // Starts at 0, so a NUL inside the text must survive too.
    for (int c = 0; c < 0x20; ++c) {
        all_controls.push_back(static_cast<char>(c));
    }
    all_controls += "\"\\ plain ünïcödé";
    std::string out;
    append_json_string(out, all_controls);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), all_controls);
}

TEST(JsonNumbers, UnsignedAndBooleans) {
    std::string out;
    append_json_u64(out, 0);
    out.push_back(' ');
    // This is 2^64 - 1. A detour through double would round it up to 2^64.
    append_json_u64(out, 18446744073709551615ull);
    out.push_back(' ');
    append_json_bool(out, true);
    append_json_bool(out, false);
    EXPECT_EQ(out, "0 18446744073709551615 truefalse");
}

} // namespace
} // namespace merrowtalk::support
