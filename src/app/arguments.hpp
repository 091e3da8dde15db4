#pragma once

#include "desktop_updates/install_guard.hpp"
#include "mox_overlay/action.hpp"
#include "mox_overlay/records.hpp"
#include "mox_overlay/region.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::app {

// "invalid args `<key>` for command `<command>`: <reason>", the shape the shell's own argument
// errors have too, so the page sees one kind.
[[nodiscard]] Error invalid_argument(std::string_view command, std::string_view key,
                                     std::string_view reason);

// Overlay regions, in the object form {"x", "y", "width", "height"} or the array form of the
// four numbers; every JSON number is taken as a 64-bit float.
[[nodiscard]] Result<mox::Region> read_region(const nlohmann::json& value);
[[nodiscard]] Result<std::vector<mox::Region>> read_region_list(const nlohmann::json& value);

class CallArguments;

// One keyed argument of a command and how its value is read.
template <class T>
struct Param {
    std::string_view key;
    Result<T> (CallArguments::*read)(std::string_view key) const;
};

// The JSON payload of one call, read key by key for `command`. Every failure names the key and
// the command and carries the reader's text. Optional arguments read a missing key and null as
// none; every other argument is required.
class CallArguments {
public:
    CallArguments(std::string_view command, const nlohmann::json& payload)
        : command_(command), payload_(payload) {}

    std::string_view command() const { return command_; }

    [[nodiscard]] Result<std::string> text(std::string_view key) const;
    [[nodiscard]] Result<bool> boolean(std::string_view key) const;
    [[nodiscard]] Result<std::uint64_t> u64(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    [[nodiscard]] Result<std::optional<double>> optional_f64(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
    [[nodiscard]] Result<mox::Action> action(std::string_view key) const;
    [[nodiscard]] Result<mox::Message> message(std::string_view key) const;
    [[nodiscard]] Result<mox::Preferences> preferences(std::string_view key) const;
    [[nodiscard]] Result<std::vector<mox::Target>> target_list(std::string_view key) const;
    [[nodiscard]] Result<std::vector<mox::Message>> message_list(std::string_view key) const;
    [[nodiscard]] Result<std::vector<mox::Region>> region_list(std::string_view key) const;
    [[nodiscard]] Result<updates::InstallGuard> install_guard(std::string_view key) const;

private:
    // The member under `key`, or the error for a missing key (or a payload that is no object).
    Result<const nlohmann::json*> required(std::string_view key) const;
    // The member under `key`, or null when it is absent or null.
    Result<const nlohmann::json*> optional(std::string_view key) const;
    template <class T>
    Result<T> decode(std::string_view key, Result<T> (*reader)(const nlohmann::json&)) const;
    template <class T>
    Result<std::optional<T>> decode_optional(std::string_view key,
                                             Result<T> (*reader)(const nlohmann::json&)) const;

    std::string_view command_;
    const nlohmann::json& payload_;
};

// The arguments as the command table names them: param::text("epoch"), ….
namespace param {
constexpr Param<std::string> text(std::string_view key) {
    return {key, &CallArguments::text};
}
constexpr Param<bool> boolean(std::string_view key) {
    return {key, &CallArguments::boolean};
}
constexpr Param<std::uint64_t> u64(std::string_view key) {
    return {key, &CallArguments::u64};
}
constexpr Param<std::optional<std::uint64_t>> optional_u64(std::string_view key) {
    return {key, &CallArguments::optional_u64};
}
constexpr Param<std::optional<double>> optional_f64(std::string_view key) {
    return {key, &CallArguments::optional_f64};
}
constexpr Param<std::optional<std::string>> optional_text(std::string_view key) {
    return {key, &CallArguments::optional_text};
}
constexpr Param<mox::Action> action(std::string_view key) {
    return {key, &CallArguments::action};
}
constexpr Param<mox::Message> message(std::string_view key) {
    return {key, &CallArguments::message};
}
constexpr Param<mox::Preferences> preferences(std::string_view key) {
    return {key, &CallArguments::preferences};
}
constexpr Param<std::vector<mox::Target>> target_list(std::string_view key) {
    return {key, &CallArguments::target_list};
}
constexpr Param<std::vector<mox::Message>> message_list(std::string_view key) {
    return {key, &CallArguments::message_list};
}
constexpr Param<std::vector<mox::Region>> region_list(std::string_view key) {
    return {key, &CallArguments::region_list};
}
constexpr Param<updates::InstallGuard> install_guard(std::string_view key) {
    return {key, &CallArguments::install_guard};
}
} // namespace param

} // namespace merrowtalk::app
