#pragma once

#include "mox_overlay/model/overlay_model.hpp"
#include "mox_overlay/records.hpp"

#include <optional>
#include <string>

namespace merrowtalk::mox::fixtures {

inline constexpr const char* test_epoch = "3f0c6a52-8f7e-4d0b-9a51-2b7c4e1d9f00";

inline Message make_message(std::string room, std::string event, std::uint64_t sequence,
                            std::optional<std::string> body = std::nullopt) {
    return Message{room, event, "Room " + room, "Sender", sequence, std::move(body)};
}

inline Target make_target(std::string room, std::string event, std::uint64_t sequence) {
    return Target{std::move(room), std::move(event), sequence};
}

// A model inside a session, announcing (kind "mox"), with full text as asked.
inline OverlayModel announcing_model(bool full_text = true) {
    OverlayModel model = new_overlay_model();
    model.reset_session(test_epoch);
    model.preferences.kind = "mox";
    model.preferences.announce = true;
    model.preferences.full_text = full_text;
    return model;
}

// "!r<room>" / "$e<n>" identifiers as the chat page sends them.
inline std::string room_id(std::size_t n) {
    return "!r" + std::to_string(n);
}
inline std::string event_id(std::size_t n) {
    return "$e" + std::to_string(n);
}

} // namespace merrowtalk::mox::fixtures
