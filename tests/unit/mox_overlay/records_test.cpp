/*
 * Checks the conversion between JSON and the Message, Target and Preferences records. The readers
 * take parsed JSON in two forms, an object with named keys or an array in declared field order,
 * and answer either the record or an exact error text. The list readers apply the same element
 * rules to a JSON array. The writers produce the compact object form, and the last test feeds
 * their output back through the readers to show that nothing is lost on the way.
 */
#include "mox_overlay/records.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace merrowtalk::mox {
namespace {

using nlohmann::json;

struct ReaderCase {
    // GoogleTest appends this to the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    std::string name;
    std::string input;
    std::string error; // empty: the read succeeds
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of the type it prints.
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class MessageReader : public ::testing::TestWithParam<ReaderCase> {};

// Object values are checked in the sorted key order in which nlohmann::json stores them, before
// missing fields are looked for. With eventId 5 and senderName true the error is therefore about
// the 5, and a bad sequence is reported even though roomId is missing too.
TEST_P(MessageReader, AnswersTheExpectedTextOrRecord) {
    const auto& c = GetParam();
    const Result<Message> read = read_message(json::parse(c.input));
    if (c.error.empty()) {
        EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error());
    } else {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), c.error);
    }
}

// Holds the four text fields without braces or sequence, so that a case can append the sequence it
// wants to try and close the object itself.
const std::string base_fields = R"("roomId":"!r","eventId":"$e","roomName":"R","senderName":"S")";

// The sequence must be an unsigned 64-bit integer as the JSON parser classifies it.
// 18446744073709551615 still fits, but one more is parsed as a floating point number and fails
// with that type in the text. 5.0 and 5e0 are also floating point, although their value is whole,
// while -1 is an integer and so fails on its value, not its type. In the array form the body slot
// is required: five elements are too few, and an absent body has to be given as null.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageReader,
    ::testing::Values(
        ReaderCase{"five_required_keys", "{" + base_fields + R"(,"sequence":1})", ""},
        ReaderCase{"sequence_zero", "{" + base_fields + R"(,"sequence":0})", ""},
        ReaderCase{"sequence_max", "{" + base_fields + R"(,"sequence":18446744073709551615})", ""},
        ReaderCase{"sequence_too_big", "{" + base_fields + R"(,"sequence":18446744073709551616})",
                   "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        ReaderCase{"sequence_negative", "{" + base_fields + R"(,"sequence":-1})",
                   "invalid value: integer `-1`, expected u64"},
        ReaderCase{"sequence_fraction", "{" + base_fields + R"(,"sequence":5.0})",
                   "invalid type: floating point `5.0`, expected u64"},
        ReaderCase{"sequence_exponent", "{" + base_fields + R"(,"sequence":5e0})",
                   "invalid type: floating point `5.0`, expected u64"},
        ReaderCase{"sequence_digit_string", "{" + base_fields + R"(,"sequence":"5"})",
                   "invalid type: string \"5\", expected u64"},
        ReaderCase{"sequence_null", "{" + base_fields + R"(,"sequence":null})",
                   "invalid type: null, expected u64"},
        ReaderCase{"body_number", "{" + base_fields + R"(,"sequence":1,"body":5})",
                   "invalid type: integer `5`, expected a string"},
        ReaderCase{"body_object", "{" + base_fields + R"(,"sequence":1,"body":{}})",
                   "invalid type: map, expected a string"},
        ReaderCase{
            "room_name_bool",
            R"({"roomId":"!r","eventId":"$e","roomName":true,"senderName":"S","sequence":1})",
            "invalid type: boolean `true`, expected a string"},
        ReaderCase{"capital_r_is_not_room_id",
                   R"({"RoomId":"!r","eventId":"$e","roomName":"R","senderName":"S","sequence":1})",
                   "missing field `roomId`"},
        ReaderCase{"unknown_keys_skipped",
                   "{" + base_fields + R"(,"sequence":1,"extra":{"deep":[1,{"x":null}]},"z":[]})",
                   ""},
        ReaderCase{"bad_value_before_missing_field",
                   R"({"eventId":"$e","roomName":"R","senderName":"S","sequence":"x"})",
                   "invalid type: string \"x\", expected u64"},
        ReaderCase{"smallest_bad_key_first",
                   R"({"roomId":"!r","eventId":5,"roomName":"R","senderName":true,"sequence":1})",
                   "invalid type: integer `5`, expected a string"},
        ReaderCase{"empty_object", "{}", "missing field `roomId`"},
        ReaderCase{"missing_sender",
                   R"({"roomId":"!r","eventId":"$e","roomName":"R","sequence":1})",
                   "missing field `senderName`"},
        ReaderCase{"array_six_with_null_body", R"(["!r","$e","R","S",7,null])", ""},
        ReaderCase{"array_five", R"(["!r","$e","R","S",7])",
                   "invalid length 5, expected struct Message with 6 elements"},
        ReaderCase{"array_seven", R"(["!r","$e","R","S",7,null,1])",
                   "invalid length 7, expected fewer elements in array"},
        ReaderCase{"array_empty", "[]",
                   "invalid length 0, expected struct Message with 6 elements"},
        ReaderCase{"array_bad_element", R"(["!r","$e","R","S",-7,null])",
                   "invalid value: integer `-7`, expected u64"},
        ReaderCase{"string", R"("x")", "invalid type: string \"x\", expected struct Message"},
        ReaderCase{"null", "null", "invalid type: null, expected struct Message"},
        ReaderCase{"number", "3", "invalid type: integer `3`, expected struct Message"}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(MessageReaderFields, ReadsBothFormsIntoTheSameRecord) {
    // The object lists its keys in reverse and the array gives them in declared order, so equal
    // results show that names decide in one form and positions in the other.
    const Message expected{"!r", "$e", "Комната", "S", 9, std::string("hi")};
    auto from_object = read_message(json::parse(
        R"({"body":"hi","sequence":9,"senderName":"S","roomName":"Комната","eventId":"$e","roomId":"!r"})"));
    auto from_array = read_message(json::parse(R"(["!r","$e","Комната","S",9,"hi"])"));
    ASSERT_TRUE(from_object.ok());
    ASSERT_TRUE(from_array.ok());
    EXPECT_EQ(*from_object, expected);
    EXPECT_EQ(*from_array, expected);
}

// A null body and an empty body mean different things and must not be merged: null leaves the
// optional unset, while "" sets it to an empty string, which the writer then prints as a body key.
TEST(MessageReaderFields, NullBodyIsAbsentAndEmptyBodyIsPresent) {
    auto absent = read_message(json::parse("{" + base_fields + R"(,"sequence":1,"body":null})"));
    auto empty = read_message(json::parse("{" + base_fields + R"(,"sequence":1,"body":""})"));
    ASSERT_TRUE(absent.ok());
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(absent->body.has_value());
    ASSERT_TRUE(empty->body.has_value());
    EXPECT_EQ(*empty->body, "");
    std::string written;
    write_message(*empty, written);
    EXPECT_EQ(
        written,
        R"({"roomId":"!r","eventId":"$e","roomName":"R","senderName":"S","sequence":1,"body":""})");
}

// The parser has already collapsed the repeated key when the reader gets the value, so the reader
// cannot see the duplicate or report it. The position file's reader is stricter and refuses such
// text.
TEST(MessageReaderFields, RepeatedKeyCountsItsLastOccurrence) {
    auto read = read_message(json::parse(
        R"({"roomId":"!first","roomId":"!last","eventId":"$e","roomName":"R","senderName":"S","sequence":1})"));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->room_id, "!last");
}

TEST(MessageReaderFields, ExtremeSequencesRead) {
    auto zero = read_message(json::parse("{" + base_fields + R"(,"sequence":0})"));
    auto max =
        read_message(json::parse("{" + base_fields + R"(,"sequence":18446744073709551615})"));
    ASSERT_TRUE(zero.ok());
    ASSERT_TRUE(max.ok());
    EXPECT_EQ(zero->sequence, 0u);
    // The largest value would lose its last digits if it passed through a double, and would turn
    // negative in a signed 64-bit integer.
    EXPECT_EQ(max->sequence, 18446744073709551615ull);
}

struct TargetCase {
    std::string name;
    std::string input;
    std::string error;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class TargetReader : public ::testing::TestWithParam<TargetCase> {};

// All successful inputs describe the same record, so one expected value serves both forms.
// Asserting success first matters, because the record is read from the result right after it.
TEST_P(TargetReader, AnswersTheExpectedTextOrRecord) {
    const auto& c = GetParam();
    const Result<Target> read = read_target(json::parse(c.input));
    if (c.error.empty()) {
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(*read, (Target{"!r", "$e", 4}));
    } else {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), c.error);
    }
}

// A whole message object is accepted as a target, since the extra keys are skipped. The array form
// has no such tolerance: a fourth element is an error, and so is a missing third one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetReader,
    ::testing::Values(
        TargetCase{"object", R"({"roomId":"!r","eventId":"$e","sequence":4})", ""},
        TargetCase{
            "object_with_message_fields",
            R"({"roomId":"!r","eventId":"$e","sequence":4,"roomName":"R","senderName":"S","body":"b"})",
            ""},
        TargetCase{"array", R"(["!r","$e",4])", ""},
        TargetCase{"array_two", R"(["!r","$e"])",
                   "invalid length 2, expected struct Target with 3 elements"},
        TargetCase{"array_four", R"(["!r","$e",4,5])",
                   "invalid length 4, expected fewer elements in array"},
        TargetCase{"empty_object", "{}", "missing field `roomId`"},
        TargetCase{"missing_sequence", R"({"roomId":"!r","eventId":"$e"})",
                   "missing field `sequence`"},
        TargetCase{"null", "null", "invalid type: null, expected struct Target"},
        TargetCase{"bool", "false", "invalid type: boolean `false`, expected struct Target"}),
    [](const auto& test_info) { return test_info.param.name; });

struct PreferencesCase {
    std::string name;
    std::string input;
    std::string error;
};

void PrintTo(const PreferencesCase& c, std::ostream* os) {
    *os << c.name;
}

class PreferencesReader : public ::testing::TestWithParam<PreferencesCase> {};

// Success is checked without looking at the record; the field values have their own tests below.
TEST_P(PreferencesReader, AnswersTheExpectedText) {
    const auto& c = GetParam();
    const Result<Preferences> read = read_preferences(json::parse(c.input));
    if (c.error.empty()) {
        EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error());
    } else {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), c.error);
    }
}

// These are the four flags an object cannot leave out. Braces are left to the cases, as with the
// message fields, so that optional keys can be appended.
const std::string flags =
    R"("announce":true,"alwaysVisible":false,"fullText":true,"restoreOnClick":false)";

// Activity and testing mode have defaults that also apply to an array that ends early, so reading
// first fails at the third element. That is why arrays of zero, one and two elements all report
// length 2. From there on the reported length is the real one, and six elements still fail because
// kind has to be present, if only as null. A null testing mode is refused in an object, although
// leaving the key out is allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesReader,
    ::testing::Values(
        PreferencesCase{"four_required_flags", "{" + flags + "}", ""},
        PreferencesCase{"testing_mode_null", "{" + flags + R"(,"testingMode":null})",
                        "invalid type: null, expected a boolean"},
        PreferencesCase{"kind_number", "{" + flags + R"(,"kind":1})",
                        "invalid type: integer `1`, expected a string"},
        PreferencesCase{"empty_object", "{}", "missing field `announce`"},
        PreferencesCase{"missing_restore",
                        R"({"announce":true,"alwaysVisible":false,"fullText":true})",
                        "missing field `restoreOnClick`"},
        PreferencesCase{"array_seven", R"([null,false,true,false,true,false,"mox"])", ""},
        PreferencesCase{"array_empty", "[]",
                        "invalid length 2, expected struct Preferences with 7 elements"},
        PreferencesCase{"array_one", R"(["walk"])",
                        "invalid length 2, expected struct Preferences with 7 elements"},
        PreferencesCase{"array_two", R"(["walk",true])",
                        "invalid length 2, expected struct Preferences with 7 elements"},
        PreferencesCase{"array_four", R"(["walk",true,true,true])",
                        "invalid length 4, expected struct Preferences with 7 elements"},
        PreferencesCase{"array_six", R"(["walk",true,true,true,true,true])",
                        "invalid length 6, expected struct Preferences with 7 elements"},
        PreferencesCase{"array_eight", R"([null,false,true,false,true,false,null,1])",
                        "invalid length 8, expected fewer elements in array"},
        PreferencesCase{"string", R"("x")",
                        "invalid type: string \"x\", expected struct Preferences"}),
    [](const auto& test_info) { return test_info.param.name; });

// Absent optional texts are written as null here, whereas an absent message body is left out
// altogether. Testing mode falls back to false when its key is missing.
TEST(PreferencesFields, DefaultsAndWrittenForm) {
    auto read = read_preferences(json::parse("{" + flags + "}"));
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->testing_mode);
    EXPECT_FALSE(read->activity.has_value());
    EXPECT_FALSE(read->kind.has_value());
    std::string written;
    write_preferences(*read, written);
    EXPECT_EQ(
        written,
        R"({"activity":null,"testingMode":false,"announce":true,"alwaysVisible":false,"fullText":true,"restoreOnClick":false,"kind":null})");
}

// The flags alternate between true and false after the third one, so a reader that swapped two
// neighbours there would be noticed.
TEST(PreferencesFields, ArrayFormReadsEveryFieldInOrder) {
    auto read =
        read_preferences(json::parse(R"(["walk",true,true,false,true,false,"business-mox"])"));
    ASSERT_TRUE(read.ok());
    const Preferences expected{"walk", true, true, false, true, false, "business-mox"};
    EXPECT_EQ(*read, expected);
}

// An empty list is a valid answer and must not be confused with a failed read.
TEST(RecordLists, EmptyArrayGivesEmptyList) {
    auto messages = read_message_list(json::array());
    auto targets = read_target_list(json::array());
    ASSERT_TRUE(messages.ok());
    ASSERT_TRUE(targets.ok());
    EXPECT_TRUE(messages->empty());
    EXPECT_TRUE(targets->empty());
}

TEST(RecordLists, FormsMayBeMixed) {
    // The form is chosen for each element separately, so an object may be followed by an array in
    // one list.
    auto targets = read_target_list(
        json::parse(R"([{"roomId":"!a","eventId":"$1","sequence":1},["!b","$2",2]])"));
    ASSERT_TRUE(targets.ok());
    ASSERT_EQ(targets->size(), 2u);
    EXPECT_EQ((*targets)[0], (Target{"!a", "$1", 1}));
    EXPECT_EQ((*targets)[1], (Target{"!b", "$2", 2}));
}

// One bad element fails the whole list, even after good ones, and its error is passed on without
// an index. A value that is not an array fails earlier with a text that asks for a sequence, and
// this includes an empty object.
TEST(RecordLists, FailuresNameTheElementOrTheSequence) {
    struct Case {
        std::string input;
        std::string error;
    };
    const std::vector<Case> message_cases{
        {R"([["!r","$e","R","S",1,null],["!r","$f","R","S",2,null],"x"])",
         "invalid type: string \"x\", expected struct Message"},
        {"null", "invalid type: null, expected a sequence"},
        {"{}", "invalid type: map, expected a sequence"},
        {R"([["!r","$e","R","S",1]])", "invalid length 5, expected struct Message with 6 elements"},
    };
    for (const auto& c : message_cases) {
        auto read = read_message_list(json::parse(c.input));
        ASSERT_FALSE(read.ok()) << c.input;
        EXPECT_EQ(read.error(), c.error) << c.input;
    }
    // The first target is valid, so the error has to come from the number after it.
    auto targets = read_target_list(json::parse(R"([["!a","$1",1],3])"));
    ASSERT_FALSE(targets.ok());
    EXPECT_EQ(targets.error(), "invalid type: integer `3`, expected struct Target");
}

TEST(RecordWriters, WriteCompactObjectsInDeclaredOrder) {
    std::string message;
    // Quotes and backslashes in the names must be escaped. The body is unset, and its key is then
    // missing from the output instead of appearing as null.
    write_message(Message{"!r", "$e", "R \"q\"", "S\\", 42, std::nullopt}, message);
    EXPECT_EQ(
        message,
        R"({"roomId":"!r","eventId":"$e","roomName":"R \"q\"","senderName":"S\\","sequence":42})");
    std::string target;
    // The largest unsigned 64-bit value must be printed digit by digit as an integer, without a
    // sign or an exponent.
    write_target(Target{"!r", "$e", 18446744073709551615ull}, target);
    EXPECT_EQ(target, R"({"roomId":"!r","eventId":"$e","sequence":18446744073709551615})");
}

TEST(RecordWriters, WrittenRecordsReadBack) {
    // The fields carry a newline, a tab and the control character 1, which JSON allows inside
    // strings only in escaped form. If the writer let one through raw, the parse below would
    // throw. The empty sender shows that an empty text is still a present field.
    const Message message{"!r\n", "$e\x01", "Комната", "", 7, std::string("line\tbody")};
    std::string text;
    write_message(message, text);
    auto back = read_message(json::parse(text));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, message);

    // Both optional texts are set here, which complements the earlier test that writes them as
    // null.
    const Preferences preferences{"idle", true, true, true, false, true, "mox"};
    std::string written;
    write_preferences(preferences, written);
    auto again = read_preferences(json::parse(written));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, preferences);
}

} // namespace
} // namespace merrowtalk::mox
