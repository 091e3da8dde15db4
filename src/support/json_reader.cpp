/*
 * Checks single JSON values against an expected type and words the failures in one uniform style.
 * The readers copy a fitting value into the caller's variable, or return an error that describes
 * the offending value and leave the variable as it was. Numbers and strings in those texts go
 * through the JSON writer or plain integer formatting, so they look as they would in JSON.
 */
#include "support/json_reader.hpp"

#include "support/json_writer.hpp"

#include <fmt/format.h>

namespace merrowtalk::support {

using nlohmann::json;

std::string describe_unexpected(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned and signed integers are read by their own types, so a value above the signed
    // maximum is not shown as negative.
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: {
        // The writer keeps ".0" on whole numbers, so 5.0 stays distinguishable from the integer 5
        // in the message.
        std::string number;
        append_json_f64(number, value.get<double>());
        return fmt::format("floating point `{}`", number);
    }
    case json::value_t::string: {
        std::string text = "string ";
        // Adds the quotation marks and escapes, so a line break in the value cannot split the
        // message.
        append_json_string(text, value.get_ref<const std::string&>());
        return text;
    }
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    case json::value_t::binary:
    case json::value_t::discarded:
        break;
    }
    return "value";
}

Error invalid_type(const json& value, std::string_view expected) {
    return make_error(
        fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected));
}

Error invalid_value(const json& value, std::string_view expected) {
    return make_error(
        fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return make_error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view key) {
    return make_error(fmt::format("missing field `{}`", key));
}

// Lists the names in the order given, as in "unknown variant `x`, expected one of `a`, `b`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    std::string text = fmt::format("unknown variant `{}`, expected one of ", name);
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += fmt::format("`{}`", variants[i]);
    }
    return make_error(std::move(text));
}

Status read_text(const json& value, std::string& out) {
    if (!value.is_string()) {
        return invalid_type(value, "a string");
    }
    out = value.get_ref<const std::string&>();
    return {};
}

Status read_optional_text(const json& value, std::optional<std::string>& out) {
    // Null counts as success and clears `out`, so a value from before does not linger.
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string()) {
        return invalid_type(value, "a string");
    }
    out = value.get_ref<const std::string&>();
    return {};
}

Status read_bool(const json& value, bool& out) {
    if (!value.is_boolean()) {
        return invalid_type(value, "a boolean");
    }
    out = value.get<bool>();
    return {};
}

// A negative integer has the right type but the wrong range, so -5 gives "invalid value"; 5.0 is a
// floating point value and gives "invalid type".
Status read_u64(const json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return {};
    }
    // This test also holds for unsigned values, so they must be handled above:
    // 18446744073709551615 read as signed would come out as -1 and be refused.
    if (value.is_number_integer()) {
        // "-0" and integers built in code arrive signed; the non-negative ones are in range.
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) {
            out = static_cast<std::uint64_t>(signed_value);
            return {};
        }
        return invalid_value(value, "u64");
    }
    return invalid_type(value, "u64");
}

} // namespace merrowtalk::support
