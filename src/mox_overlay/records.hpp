#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::mox {

// A chat message that the chat page hands the overlay to announce.
struct Message {
    std::string room_id;
    std::string event_id;
    std::string room_name;
    std::string sender_name;
    std::uint64_t sequence = 0;
    std::optional<std::string> body; // sent only while the full-text preference is on

    bool operator==(const Message&) const = default;
};

// The key by which the pages and the overlay name one announced message.
struct Target {
    std::string room_id;
    std::string event_id;
    std::uint64_t sequence = 0;

    bool operator==(const Target&) const = default;
};

// The mascot settings that the chat page synchronizes.
struct Preferences {
    std::optional<std::string> activity;
    bool testing_mode = false;
    bool announce = false;
    bool always_visible = false;
    bool full_text = false;
    bool restore_on_click = false;
    std::optional<std::string> kind;

    bool operator==(const Preferences&) const = default;
};

// Readers of the pages' JSON: an object (keys exact, unknown keys skipped) or an array of the
// fields in declared order. The failure text is the one the dispatcher wraps into its answer.
[[nodiscard]] Result<Message> read_message(const nlohmann::json& value);
[[nodiscard]] Result<Target> read_target(const nlohmann::json& value);
[[nodiscard]] Result<Preferences> read_preferences(const nlohmann::json& value);
// A JSON array whose elements are records in either form (mixed forms allowed).
[[nodiscard]] Result<std::vector<Message>> read_message_list(const nlohmann::json& value);
[[nodiscard]] Result<std::vector<Target>> read_target_list(const nlohmann::json& value);

// Writers: one compact JSON object appended to `out`, members in declared order.
void write_message(const Message& message, std::string& out);
void write_target(const Target& target, std::string& out);
void write_preferences(const Preferences& preferences, std::string& out);

} // namespace merrowtalk::mox
