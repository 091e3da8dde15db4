#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The failure vocabulary of the record readers: the pages see these texts from every reader,
// the overlay's, the dispatcher's and the update service's, so they stay in one place.
namespace merrowtalk::support {

// How an offending JSON value is shown inside a failure: "null", "boolean `true`",
// "integer `-5`", "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const nlohmann::json& value);

Error invalid_type(const nlohmann::json& value, std::string_view expected);
Error invalid_value(const nlohmann::json& value, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// Field value rules: a text, an optional text (null is absent), a boolean, and an unsigned
// 64-bit integer written without fraction or exponent.
[[nodiscard]] Status read_text(const nlohmann::json& value, std::string& out);
[[nodiscard]] Status read_optional_text(const nlohmann::json& value,
                                        std::optional<std::string>& out);
[[nodiscard]] Status read_bool(const nlohmann::json& value, bool& out);
[[nodiscard]] Status read_u64(const nlohmann::json& value, std::uint64_t& out);

} // namespace merrowtalk::support
