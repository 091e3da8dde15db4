/*
 * Feeds JSON texts to read_action and checks that it answers either the expected Action or the
 * exact error text. A table of cases drives one parameterised test, which parses the text, reads
 * it and compares the outcome. A separate loop then takes the action names through the name
 * lookup, the reverse lookup and the reader, so that the three cannot drift apart.
 */
#include "mox_overlay/action.hpp"

#include <gtest/gtest.h>
#include <string>

namespace merrowtalk::mox {
namespace {

using nlohmann::json;

// The rows that expect a target spell out these same values in their JSON, as an object or as an
// array in the order room, event, sequence.
const Target target_a{"!r", "$e", 4};

// One row of the table. The input must be well-formed JSON, because json::parse throws before
// read_action is reached. The name becomes part of the test's name, so it must be unique and hold
// nothing but letters, digits and underscores.
struct ActionCase {
    std::string name;
    std::string input;
    std::optional<Action> expected; // none: the read fails with `error`
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ActionCase. A failure then shows the row's name rather than a dump of its bytes.
void PrintTo(const ActionCase& c, std::ostream* os) {
    *os << c.name;
}

class ActionReader : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ActionReader, AnswersTheExpectedActionOrText) {
    const auto& c = GetParam();
    const Result<Action> read = read_action(json::parse(c.input));
    if (c.expected) {
        // ASSERT rather than EXPECT, so that the test stops before a failed read is dereferenced.
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(*read, *c.expected);
    } else {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), c.error);
    }
}

// This is the tail of the unknown-variant message, compared character for character, so the order
// counts as well as the names.
const std::string variants =
    "`open`, `dismiss`, `pin`, `unpin`, `character`, `hide`, `show`, `next`, `pause`, `resume`, "
    "`inbox`, `reset`";

// The lengths in the messages count differently by level. For an action array the tag is left out:
// ["open"] is length 0, ["next",1] is length 1 and a pin with two targets is length 2. For a
// target array all elements count, so four values give length 4. The row with `jump` and a null
// target fixes the order of checks: the bad name is reported, not the bad target.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionReader,
    ::testing::Values(
        ActionCase{"target_before_type",
                   R"({"target":{"roomId":"!r","eventId":"$e","sequence":4},"type":"open"})",
                   Action::with_target(ActionKind::open, target_a), ""},
        ActionCase{"dismiss_array_with_object_target",
                   R"(["dismiss",{"roomId":"!r","eventId":"$e","sequence":4}])",
                   Action::with_target(ActionKind::dismiss, target_a), ""},
        ActionCase{"dismiss_array_with_array_target", R"(["dismiss",["!r","$e",4]])",
                   Action::with_target(ActionKind::dismiss, target_a), ""},
        ActionCase{
            "pin_with_whole_message",
            R"({"type":"pin","target":{"roomId":"!r","eventId":"$e","sequence":4,"roomName":"R","senderName":"S","body":"b"}})",
            Action::with_target(ActionKind::pin, target_a), ""},
        ActionCase{"next_ignores_target_and_others", R"({"type":"next","target":5,"x":[1]})",
                   Action::without_target(ActionKind::next), ""},
        ActionCase{"next_array", R"(["next"])", Action::without_target(ActionKind::next), ""},
        ActionCase{"every_plain_name_reads", R"(["reset"])",
                   Action::without_target(ActionKind::reset), ""},
        ActionCase{"next_array_with_number", R"(["next",1])", std::nullopt,
                   "invalid length 1, expected fewer elements in array"},
        ActionCase{"capitalised_name", R"({"type":"Open"})", std::nullopt,
                   "unknown variant `Open`, expected one of " + variants},
        ActionCase{"leading_space", R"({"type":" open"})", std::nullopt,
                   "unknown variant ` open`, expected one of " + variants},
        ActionCase{"numeric_type", R"({"type":0})", std::nullopt,
                   "invalid type: integer `0`, expected variant identifier"},
        ActionCase{"numeric_array_tag", R"([0])", std::nullopt,
                   "invalid type: integer `0`, expected variant identifier"},
        ActionCase{"empty_object", "{}", std::nullopt, "missing field `type`"},
        ActionCase{"empty_array", "[]", std::nullopt, "missing field `type`"},
        ActionCase{"bare_string", R"("open")", std::nullopt,
                   "invalid type: string \"open\", expected internally tagged enum Action"},
        ActionCase{"null", "null", std::nullopt,
                   "invalid type: null, expected internally tagged enum Action"},
        ActionCase{"bool", "true", std::nullopt,
                   "invalid type: boolean `true`, expected internally tagged enum Action"},
        ActionCase{"number", "1.5", std::nullopt,
                   "invalid type: floating point `1.5`, expected internally tagged enum Action"},
        ActionCase{"pin_without_target", R"({"type":"pin"})", std::nullopt,
                   "missing field `target`"},
        ActionCase{"open_array_alone", R"(["open"])", std::nullopt,
                   "invalid length 0, expected struct variant Action::Open with 1 element"},
        ActionCase{"dismiss_array_alone", R"(["dismiss"])", std::nullopt,
                   "invalid length 0, expected struct variant Action::Dismiss with 1 element"},
        ActionCase{"pin_array_alone", R"(["pin"])", std::nullopt,
                   "invalid length 0, expected struct variant Action::Pin with 1 element"},
        ActionCase{"pin_two_targets", R"(["pin",["!r","$e",4],["!r","$e",5]])", std::nullopt,
                   "invalid length 2, expected fewer elements in array"},
        ActionCase{"null_target", R"({"type":"open","target":null})", std::nullopt,
                   "invalid type: null, expected struct Target"},
        ActionCase{"unknown_name_before_null_target", R"({"type":"jump","target":null})",
                   std::nullopt, "unknown variant `jump`, expected one of " + variants},
        ActionCase{"four_element_target", R"(["open",["!r","$e",4,1]])", std::nullopt,
                   "invalid length 4, expected fewer elements in array"},
        ActionCase{"target_missing_sequence",
                   R"({"type":"dismiss","target":{"roomId":"!r","eventId":"$e"}})", std::nullopt,
                   "missing field `sequence`"}),
    [](const auto& test_info) { return test_info.param.name; });

// Ties the position in the list to the numeric value of the kind, so reordering either one alone
// fails here.
TEST(ActionNames, EveryNameMapsToItsKindAndBack) {
    const char* names[] = {"open", "dismiss", "pin",   "unpin",  "character", "hide",
                           "show", "next",    "pause", "resume", "inbox",     "reset"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const auto kind = action_kind_from_name(names[i]);
        ASSERT_TRUE(kind.has_value()) << names[i];
        EXPECT_EQ(static_cast<std::size_t>(*kind), i);
        EXPECT_EQ(action_name(*kind), names[i]);
        // The kinds with a target are the first three: "pin" at index 2 carries one, "unpin" at
        // index 3 does not.
        EXPECT_EQ(carries_target(*kind), i < 3) << names[i];
        // Both JSON forms get used: index 0 is read from ["open",["!r","$e",4]], index 3 from
        // {"type":"unpin"}.
        auto read = read_action(carries_target(*kind)
                                    ? json::array({names[i], json::array({"!r", "$e", 4})})
                                    : json::object({{"type", names[i]}}));
        ASSERT_TRUE(read.ok()) << names[i] << ": " << read.error();
        EXPECT_EQ(read->kind, *kind);
    }
    // An empty name must give no kind rather than fall back to the first one.
    EXPECT_FALSE(action_kind_from_name("").has_value());
}

} // namespace
} // namespace merrowtalk::mox
