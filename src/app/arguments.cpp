/*
 * Turns the JSON payload of a command call into typed values, or into an error that names the key
 * and the command. Each typed getter of CallArguments picks a reader and passes it to decode or
 * decode_optional, which look the member up, run the reader and wrap its error text. CallArguments
 * keeps only a view of the command and a reference to the payload, so both must outlive it.
 */
#include "app/arguments.hpp"

#include "mox_overlay/record_form.hpp"
#include "support/json_reader.hpp"

#include <array>
#include <fmt/format.h>

namespace merrowtalk::app {

using nlohmann::json;

namespace {

// Integers count as numbers too, so 3 reads as 3.0, and a whole number beyond 2^53 may be rounded.
// On failure `out` is left untouched.
Status read_f64(const json& value, double& out) {
    if (!value.is_number()) {
        return support::invalid_type(value, "f64");
    }
    out = value.get<double>();
    return {};
}

// The member is a template argument, so each instance is a plain function that the field table can
// hold.
template <auto Member>
Status f64_field(const json& value, mox::Region& region) {
    return read_f64(value, region.*Member);
}

// The overlay's field readers fill an out-parameter; the argument readers answer a Result.
template <class T, Status (*Reader)(const json&, T&)>
Result<T> adapt(const json& value) {
    // The reader is a template argument, which leaves adapt with the one-parameter signature that
    // decode expects. A failed read discards `out`.
    T out{};
    if (Status read = Reader(value, out); !read) {
        return make_error(read.error());
    }
    return out;
}

constexpr std::array<mox::RecordField<mox::Region>, 4> region_fields{{
    {"x", true, false, f64_field<&mox::Region::x>},
    {"y", true, false, f64_field<&mox::Region::y>},
    {"width", true, false, f64_field<&mox::Region::width>},
    {"height", true, false, f64_field<&mox::Region::height>},
}};

} // namespace

Error invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
    return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

Result<mox::Region> read_region(const json& value) {
    return mox::read_record(value, region_fields,
                            {"struct Region", "struct Region with 4 elements"});
}

Result<std::vector<mox::Region>> read_region_list(const json& value) {
    if (!value.is_array()) {
        return support::invalid_type(value, "a sequence");
    }
    std::vector<mox::Region> regions;
    regions.reserve(value.size());
    // The first bad element fails the whole list, so no partial result is returned; an empty array
    // gives an empty list.
    for (const json& element : value) {
        if (!element.is_object() && !element.is_array()) {
            return support::invalid_type(element, "struct Region");
        }
        auto region = read_region(element);
        if (!region) {
            return make_error(region.error());
        }
        regions.push_back(*region);
    }
    return regions;
}

Result<const json*> CallArguments::required(std::string_view key) const {
    if (!payload_.is_object()) {
        return invalid_argument(command_, key, "the arguments are not a JSON object");
    }
    auto it = payload_.find(key);
    if (it == payload_.end()) {
        // For the key "epoch" the text ends in "missing required key `epoch`", after the prefix
        // that names the key and the command.
        return invalid_argument(command_, key, fmt::format("missing required key `{}`", key));
    }
    // The pointer leads into the payload, nothing is copied. A member that is present but null is
    // returned too, and the reader decides about it.
    return &*it;
}

Result<const json*> CallArguments::optional(std::string_view key) const {
    // Static, because its address is returned for absent keys and must stay valid after the call.
    static const json null_value;
    // Even an optional argument needs an object payload: a null payload is an error, not a set of
    // absent keys.
    if (!payload_.is_object()) {
        return invalid_argument(command_, key, "the arguments are not a JSON object");
    }
    auto it = payload_.find(key);
    return it == payload_.end() ? &null_value : &*it;
}

// Defined here rather than in the header, so it can be instantiated only by code in this source
// file, such as the getters below.
template <class T>
Result<T> CallArguments::decode(std::string_view key, Result<T> (*reader)(const json&)) const {
    auto value = required(key);
    if (!value) {
        // The lookup error already names the key and the command, so it is passed on as it is;
        // wrapping it again would repeat the prefix.
        return make_error(value.error());
    }
    auto read = reader(**value);
    if (!read) {
        return invalid_argument(command_, key, read.error());
    }
    return read;
}

template <class T>
Result<std::optional<T>> CallArguments::decode_optional(std::string_view key,
                                                        Result<T> (*reader)(const json&)) const {
    auto value = optional(key);
    if (!value) {
        return make_error(value.error());
    }
    // Absent and null both end here, before the reader runs. A present value of the wrong type
    // still fails below instead of counting as none.
    if ((*value)->is_null()) {
        return std::optional<T>();
    }
    auto read = reader(**value);
    if (!read) {
        return invalid_argument(command_, key, read.error());
    }
    return std::optional<T>(std::move(read).value());
}

Result<std::string> CallArguments::text(std::string_view key) const {
    return decode(key, adapt<std::string, support::read_text>);
}

Result<bool> CallArguments::boolean(std::string_view key) const {
    return decode(key, adapt<bool, support::read_bool>);
}

Result<std::uint64_t> CallArguments::u64(std::string_view key) const {
    return decode(key, adapt<std::uint64_t, support::read_u64>);
}

Result<std::optional<std::uint64_t>> CallArguments::optional_u64(std::string_view key) const {
    return decode_optional(key, adapt<std::uint64_t, support::read_u64>);
}

Result<std::optional<double>> CallArguments::optional_f64(std::string_view key) const {
    return decode_optional(key, adapt<double, read_f64>);
}

Result<std::optional<std::string>> CallArguments::optional_text(std::string_view key) const {
    return decode_optional(key, adapt<std::string, support::read_text>);
}

// The overlay's record readers already return a Result, so they go to decode without adapt.
Result<mox::Action> CallArguments::action(std::string_view key) const {
    return decode(key, mox::read_action);
}

Result<mox::Message> CallArguments::message(std::string_view key) const {
    return decode(key, mox::read_message);
}

Result<mox::Preferences> CallArguments::preferences(std::string_view key) const {
    return decode(key, mox::read_preferences);
}

Result<std::vector<mox::Target>> CallArguments::target_list(std::string_view key) const {
    return decode(key, mox::read_target_list);
}

Result<std::vector<mox::Message>> CallArguments::message_list(std::string_view key) const {
    return decode(key, mox::read_message_list);
}

Result<std::vector<mox::Region>> CallArguments::region_list(std::string_view key) const {
    return decode(key, read_region_list);
}

Result<updates::InstallGuard> CallArguments::install_guard(std::string_view key) const {
    return decode(key, updates::decode_install_guard_arg);
}

} // namespace merrowtalk::app
