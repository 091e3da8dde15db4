/*
 * Converts messages, targets and preferences between JSON and their structs. For reading, each
 * record has a constant table of fields that read_record walks, and lists pass every element
 * through the same single-record reader. For writing, the keys are spelled out by hand, so a
 * renamed or added field must be changed both in its table and in its writer. The order of a table
 * is also the order of the array form, so moving a row changes which arrays are accepted. Failures
 * come back as Results, and no state is kept between calls.
 */
#include "mox_overlay/records.hpp"

#include "mox_overlay/record_form.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

#include <array>

namespace merrowtalk::mox {

using nlohmann::json;

namespace {

// The member is a template argument, so each use becomes a plain function that fits the table's
// read pointer and can stand in a constexpr array. The same holds for the three templates below.
template <class Record, auto Member>
Status text_field(const json& value, Record& record) {
    return support::read_text(value, record.*Member);
}

template <class Record, auto Member>
Status optional_text_field(const json& value, Record& record) {
    return support::read_optional_text(value, record.*Member);
}

template <class Record, auto Member>
Status bool_field(const json& value, Record& record) {
    return support::read_bool(value, record.*Member);
}

template <class Record, auto Member>
Status u64_field(const json& value, Record& record) {
    return support::read_u64(value, record.*Member);
}

// `body` may be left out of the object form but has no default in the array form.
constexpr std::array<RecordField<Message>, 6> message_fields{{
    {"roomId", true, false, text_field<Message, &Message::room_id>},
    {"eventId", true, false, text_field<Message, &Message::event_id>},
    {"roomName", true, false, text_field<Message, &Message::room_name>},
    {"senderName", true, false, text_field<Message, &Message::sender_name>},
    {"sequence", true, false, u64_field<Message, &Message::sequence>},
    {"body", false, false, optional_text_field<Message, &Message::body>},
}};

// By position, ["r", "e", 7] reads as room, event and sequence. Because the object form skips
// unknown keys, the object of a whole message also reads as a target.
constexpr std::array<RecordField<Target>, 3> target_fields{{
    {"roomId", true, false, text_field<Target, &Target::room_id>},
    {"eventId", true, false, text_field<Target, &Target::event_id>},
    {"sequence", true, false, u64_field<Target, &Target::sequence>},
}};

// `activity` and `testingMode` have defaults in both forms; `kind` only in the object form.
constexpr std::array<RecordField<Preferences>, 7> preference_fields{{
    {"activity", false, true, optional_text_field<Preferences, &Preferences::activity>},
    {"testingMode", false, true, bool_field<Preferences, &Preferences::testing_mode>},
    {"announce", true, false, bool_field<Preferences, &Preferences::announce>},
    {"alwaysVisible", true, false, bool_field<Preferences, &Preferences::always_visible>},
    {"fullText", true, false, bool_field<Preferences, &Preferences::full_text>},
    {"restoreOnClick", true, false, bool_field<Preferences, &Preferences::restore_on_click>},
    {"kind", false, false, optional_text_field<Preferences, &Preferences::kind>},
}};

// All or nothing: the first bad element ends the read and the records gathered so far are dropped.
// An empty array gives an empty list.
template <class Record>
Result<std::vector<Record>> read_list(const json& value, Result<Record> (*read_one)(const json&),
                                      std::string_view kind) {
    if (!value.is_array()) {
        return support::invalid_type(value, "a sequence");
    }
    std::vector<Record> records;
    records.reserve(value.size());
    for (const json& element : value) {
        // Elements such as null or a number are refused before the record reader is called, with
        // the record's kind named as what was expected.
        if (!element.is_object() && !element.is_array()) {
            return support::invalid_type(element, kind);
        }
        Result<Record> record = read_one(element);
        if (!record) {
            // Passes on the element's own failure; its index in the list is not added.
            return make_error(record.error());
        }
        records.push_back(std::move(record).value());
    }
    return records;
}

// The key goes in unescaped, so it must hold no quote, backslash or control character; the callers
// here pass literals. A value has to follow directly.
void append_key(std::string& out, std::string_view key) {
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

// Writes null for an absent text, since the key before it is already out and needs a value.
void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        support::append_json_string(out, *text);
    } else {
        out.append("null");
    }
}

} // namespace

// An array of five elements fails at the body with length 5, while an object without that key is
// read and leaves the body at its default.
Result<Message> read_message(const json& value) {
    return read_record(value, message_fields, {"struct Message", "struct Message with 6 elements"});
}

Result<Target> read_target(const json& value) {
    return read_record(value, target_fields, {"struct Target", "struct Target with 3 elements"});
}

// An array that ends early still fails, since fields without an array default follow the two that
// have one. The length reported is the index of the first such field: [] gives 2, and six elements
// give 6.
Result<Preferences> read_preferences(const json& value) {
    return read_record(value, preference_fields,
                       {"struct Preferences", "struct Preferences with 7 elements"});
}

Result<std::vector<Message>> read_message_list(const json& value) {
    return read_list<Message>(value, read_message, "struct Message");
}

Result<std::vector<Target>> read_target_list(const json& value) {
    return read_list<Target>(value, read_target, "struct Target");
}

// Appends to the text without clearing it, as the other writers do, so a caller can build a larger
// document around the record.
void write_message(const Message& message, std::string& out) {
    out.push_back('{');
    append_key(out, "roomId");
    support::append_json_string(out, message.room_id);
    out.push_back(',');
    append_key(out, "eventId");
    support::append_json_string(out, message.event_id);
    out.push_back(',');
    append_key(out, "roomName");
    support::append_json_string(out, message.room_name);
    out.push_back(',');
    append_key(out, "senderName");
    support::append_json_string(out, message.sender_name);
    out.push_back(',');
    append_key(out, "sequence");
    support::append_json_u64(out, message.sequence);
    // An absent body leaves out the key as well, unlike the null written for absent preferences.
    // The comma belongs inside the branch, or the object would end in ",}".
    if (message.body) {
        out.push_back(',');
        append_key(out, "body");
        support::append_json_string(out, *message.body);
    }
    out.push_back('}');
}

// The result has the form {"roomId":"r","eventId":"e","sequence":7}, with all three keys in place,
// as read_target requires.
void write_target(const Target& target, std::string& out) {
    out.push_back('{');
    append_key(out, "roomId");
    support::append_json_string(out, target.room_id);
    out.push_back(',');
    append_key(out, "eventId");
    support::append_json_string(out, target.event_id);
    out.push_back(',');
    append_key(out, "sequence");
    support::append_json_u64(out, target.sequence);
    out.push_back('}');
}

// All seven keys are written whatever their values; an absent activity or kind becomes null. The
// order follows the field table, though the object form is read by key and does not depend on it.
void write_preferences(const Preferences& preferences, std::string& out) {
    out.push_back('{');
    append_key(out, "activity");
    append_optional_text(out, preferences.activity);
    out.push_back(',');
    append_key(out, "testingMode");
    support::append_json_bool(out, preferences.testing_mode);
    out.push_back(',');
    append_key(out, "announce");
    support::append_json_bool(out, preferences.announce);
    out.push_back(',');
    append_key(out, "alwaysVisible");
    support::append_json_bool(out, preferences.always_visible);
    out.push_back(',');
    append_key(out, "fullText");
    support::append_json_bool(out, preferences.full_text);
    out.push_back(',');
    append_key(out, "restoreOnClick");
    support::append_json_bool(out, preferences.restore_on_click);
    out.push_back(',');
    append_key(out, "kind");
    append_optional_text(out, preferences.kind);
    out.push_back('}');
}

} // namespace merrowtalk::mox
