/*
 * Pins down the exact text disk_state_text writes and which texts parse_disk_state accepts. Two
 * tests compare the written JSON character by character, and the second feeds it back through the
 * parser, so writer and reader must change together. The other two run tables of hand-written
 * JSON: one gives the state each text must yield, the other holds texts that must be refused. Only
 * autoCheck is required; the other four members may be absent or null.
 */
#include "desktop_updates/disk_state.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::updates {
namespace {

// The seven lines are two braces and five members. Empty optionals are written as null rather than
// left out, and no newline follows the closing brace.
TEST(DiskState, WritesTheDefaultsAsSevenLines) {
    auto text = disk_state_text(DiskState{});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n"
                     "  \"autoCheck\": true,\n"
                     "  \"deferred\": null,\n"
                     "  \"lastSuccessfulCheckAt\": null,\n"
                     "  \"nextAutomaticCheckAt\": null,\n"
                     "  \"expectedInstallVersion\": null\n"
                     "}");
}

TEST(DiskState, WritesEveryValueAndReadsItBack) {
    DiskState state;
    state.auto_check = false;
    state.deferred = DeferredVersion{"1.11.0-бета", 18446744073709551615ULL};
    state.last_successful_check_at = 1714564800;
    // Zero is a set value and must be written as 0. Testing the number instead of the optional
    // would turn it into null.
    state.next_automatic_check_at = 0;
    state.expected_install_version = "1.11.0\t\"x\"";
    auto text = disk_state_text(state);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n"
                     "  \"autoCheck\": false,\n"
                     "  \"deferred\": {\n"
                     "    \"version\": \"1.11.0-бета\",\n"
                     "    \"until\": 18446744073709551615\n"
                     "  },\n"
                     "  \"lastSuccessfulCheckAt\": 1714564800,\n"
                     "  \"nextAutomaticCheckAt\": 0,\n"
                     "  \"expectedInstallVersion\": \"1.11.0\\t\\\"x\\\"\"\n"
                     "}");
    auto read = parse_disk_state(*text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, state);
}

TEST(DiskState, ReadsTheObjectAndListForms) {
    // The expected states are listed in the order auto_check, deferred, last check, next check,
    // install version. The list form uses the same positions, so [false,null,1,2,"3.0.0"] means
    // last check 1 and next check 2. deferred may be an object or a [version, until] pair.
    const std::pair<std::string, DiskState> cases[] = {
        {R"({"autoCheck":false})", DiskState{false, {}, {}, {}, {}}},
        {" {\"autoCheck\":true}\r\n\t ", DiskState{}},
        {R"({"expectedInstallVersion":"1.2.3","nextAutomaticCheckAt":7,"autoCheck":true,"other":{"x":[1,2]}})",
         DiskState{true, {}, {}, 7, "1.2.3"}},
        {R"({"autoCheck":true,"deferred":{"until":5,"extra":null,"version":"2.0.0"}})",
         DiskState{true, DeferredVersion{"2.0.0", 5}, {}, {}, {}}},
        {R"({"autoCheck":true,"deferred":["2.0.0",5]})",
         DiskState{true, DeferredVersion{"2.0.0", 5}, {}, {}, {}}},
        {R"([false,null,1,2,"3.0.0"])", DiskState{false, {}, 1, 2, "3.0.0"}},
        {R"([true,["1.0.0",9],null,null,null])",
         DiskState{true, DeferredVersion{"1.0.0", 9}, {}, {}, {}}},
        {R"({"autoCheck":true,"lastSuccessfulCheckAt":null,"deferred":null})", DiskState{}},
        // Whatever the value of an unknown member holds is skipped, repeated keys included.
        {R"({"autoCheck":false,"later":{"a":1,"a":2,"b":[{"c":1,"c":2}]}})",
         DiskState{false, {}, {}, {}, {}}},
        {R"({"autoCheck":true,"deferred":{"version":"2.0.0","until":5,"x":1,"x":{"y":1,"y":2}}})",
         DiskState{true, DeferredVersion{"2.0.0", 5}, {}, {}, {}}},
        {R"([true,{"version":"2.0.0","until":5,"x":1,"x":2},null,null,null])",
         DiskState{true, DeferredVersion{"2.0.0", 5}, {}, {}, {}}},
    };
    for (const auto& [text, expected] : cases) {
        auto read = parse_disk_state(text);
        ASSERT_TRUE(read) << text << ": " << read.error();
        EXPECT_EQ(*read, expected) << text;
    }
}

TEST(DiskState, RefusesDamagedFiles) {
    // A repeated name directly in the outer object is refused even when unknown, as with "later"
    // twice, while inside deferred only version and until must be unique. The text with "a" twice
    // fails because its outer brace is never closed. 18446744073709551616 is one past the 64-bit
    // limit, and 1e9 is refused although it is a whole number. A list needs exactly five entries.
    const std::string cases[] = {
        "",
        "   ",
        "null",
        "true",
        "\"text\"",
        "\xEF\xBB\xBF{\"autoCheck\":true}",
        R"({})",
        R"({"deferred":null,"lastSuccessfulCheckAt":5})",
        R"({"autoCheck":true,"autoCheck":false})",
        R"({"autoCheck":true,"deferred":{"version":"1.0.0"}})",
        R"({"autoCheck":true,"deferred":{"until":5}})",
        R"({"autoCheck":true,"deferred":{"version":"1.0.0","until":5,"until":6}})",
        R"({"autoCheck":true,"deferred":{"version":"1.0.0","version":"1.0.0","until":5}})",
        R"([true,{"version":"1.0.0","until":5,"until":5},null,null,null])",
        R"({"autoCheck":true,"later":1,"later":2})",
        R"({"autoCheck":true,"":1,"":2})",
        R"({"autoCheck":true,"later":{"a":1,"a":2})",
        R"({"autoCheck":true,"later":[1,}})",
        R"({"autoCheck":true,"deferred":["1.0.0"]})",
        R"({"autoCheck":true,"deferred":["1.0.0",5,6]})",
        R"({"autoCheck":true,"deferred":"1.0.0"})",
        R"({"autoCheck":true,"deferred":{"version":1,"until":5}})",
        R"({"autoCheck":true,"lastSuccessfulCheckAt":-1})",
        R"({"autoCheck":true,"lastSuccessfulCheckAt":1.5})",
        R"({"autoCheck":true,"lastSuccessfulCheckAt":1e9})",
        R"({"autoCheck":true,"nextAutomaticCheckAt":18446744073709551616})",
        R"({"autoCheck":true,"nextAutomaticCheckAt":"5"})",
        R"({"autoCheck":1})",
        R"({"autoCheck":"true"})",
        R"({"autoCheck":true,"expectedInstallVersion":1})",
        R"({"autoCheck":true} x)",
        R"({"autoCheck":true}})",
        R"({"autoCheck":true)",
        R"([true,null,null,null])",
        R"([true,null,null,null,null,null])",
        "\f{\"autoCheck\":true}",
    };
    for (const auto& text : cases) {
        // Only the refusal is checked, so the wording of parser errors may change freely.
        EXPECT_FALSE(parse_disk_state(text)) << text;
    }
}

} // namespace
} // namespace merrowtalk::updates
