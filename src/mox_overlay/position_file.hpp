#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace merrowtalk::shell {
class AppHandle;
class Window;
} // namespace merrowtalk::shell

namespace merrowtalk::mox {

inline constexpr const char* position_file_name = "mox-position.json";

// Where the user left the mascot: the top-left corner of the mascot box in logical pixels,
// relative to the work area of the named monitor.
struct Position {
    std::optional<std::string> monitor; // absent when the monitor has no name
    double x = 0.0;
    double y = 0.0;

    bool operator==(const Position&) const = default;
};

// The compact JSON object {"monitor":…,"x":…,"y":…}, without a trailing line break.
[[nodiscard]] std::string write_position(const Position& position);

// Accepts the object form (keys in any order, "monitor" optional) or the three-element array
// form; anything else is invalid.
[[nodiscard]] std::optional<Position> read_position(const nlohmann::json& value);

// Parses a whole file's text: exactly one valid value with only white space around it, no
// repeated keys.
[[nodiscard]] std::optional<Position> parse_position_file(std::string_view text);

[[nodiscard]] Result<std::filesystem::path> position_path(const shell::AppHandle& app);

// The saved place, or none when the file is missing, unreadable or invalid. A damaged file is
// moved aside and an unreadable one is never written over during this run; each says so in one
// line.
[[nodiscard]] std::optional<Position> load_saved_position(const shell::AppHandle& app);

// At start: removes what interrupted saves left behind and reads the file once, so that a damaged
// or unreadable one is dealt with (and said) before the mascot is placed.
void prepare_position_file(const shell::AppHandle& app);

// Measures the overlay window where it is, writes the file, places the window again from it and
// requests a sync. Main thread only.
[[nodiscard]] Status save_position(const shell::AppHandle& app, const shell::Window& window);

} // namespace merrowtalk::mox
