/*
 * Converts the stored update settings between JSON text and DiskState. Reading accepts two shapes,
 * an object with named members or a list of five values in fixed order, and both go through
 * read_member, which picks the reader and the target field by position. The first bad value ends
 * the parse with a message, and the partly filled state is dropped. Writing produces only the
 * object shape, with null for values that are absent.
 */
#include "desktop_updates/disk_state.hpp"

#include "support/strict_json.hpp"

#include <array>

namespace merrowtalk::updates {
namespace {

using nlohmann::json;

// The order is part of the format: a name's index here is its place in the list form and its case
// in read_member. The duplicate-key rule in parse_disk_state also counts on "deferred" being at
// index 1.
constexpr std::array<const char*, 5> member_names = {
    "autoCheck", "deferred", "lastSuccessfulCheckAt", "nextAutomaticCheckAt",
    "expectedInstallVersion"};

Result<bool> read_bool(const json& value, const char* name) {
    if (!value.is_boolean()) {
        return make_error(std::string("\"") + name + "\" is not true or false");
    }
    return value.get<bool>();
}

Result<std::uint64_t> read_time(const json& value, const char* name) {
    // The JSON library stores a whole number without a minus sign as unsigned, so this takes the
    // normal case. "-0" is stored as signed and is let through below, while -5 and 1.5 are errors.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
        return std::uint64_t{0}; // "-0"
    }
    return make_error(std::string("\"") + name + "\" is not a whole number of seconds");
}

Result<std::optional<std::uint64_t>> read_optional_time(const json& value, const char* name) {
    if (value.is_null()) {
        // Null means that no time is set, which differs from 0, a valid time.
        return std::optional<std::uint64_t>{};
    }
    auto time = read_time(value, name);
    if (!time) {
        return make_error(time.error());
    }
    return std::optional<std::uint64_t>(*time);
}

Result<std::optional<std::string>> read_optional_text(const json& value, const char* name) {
    if (value.is_null()) {
        return std::optional<std::string>{};
    }
    if (!value.is_string()) {
        return make_error(std::string("\"") + name + "\" is not a string");
    }
    return std::optional<std::string>(value.get<std::string>());
}

// Takes null, an object such as {"version": "1.4.0", "until": 500}, or the same as a list,
// ["1.4.0", 500]. Both shapes only set the two pointers, so the type checks at the end serve them
// alike.
Result<std::optional<DeferredVersion>> read_deferred(const json& value) {
    if (value.is_null()) {
        return std::optional<DeferredVersion>{};
    }
    const json* version = nullptr;
    const json* until = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("version"); it != value.end()) {
            version = &*it;
        }
        if (auto it = value.find("until"); it != value.end()) {
            until = &*it;
        }
        // Both members must be present, though others are ignored. A present null gets past this
        // test and fails the type checks below.
        if (version == nullptr || until == nullptr) {
            return make_error(R"("deferred" needs "version" and "until")");
        }
    } else if (value.is_array()) {
        // The size is checked before indexing, since reading past the end of a const JSON array is
        // undefined.
        if (value.size() != 2) {
            return make_error("\"deferred\" as a list needs exactly two values");
        }
        version = &value[0];
        until = &value[1];
    } else {
        return make_error("\"deferred\" is neither null, an object nor a list");
    }
    if (!version->is_string()) {
        return make_error("the deferred \"version\" is not a string");
    }
    auto time = read_time(*until, "until");
    if (!time) {
        return make_error(time.error());
    }
    return std::optional<DeferredVersion>(DeferredVersion{version->get<std::string>(), *time});
}

// Reads member `index` of the five into `state`.
Status read_member(std::size_t index, const json& value, DiskState& state) {
    const char* name = member_names[index];
    switch (index) {
    case 0: {
        auto flag = read_bool(value, name);
        if (!flag) {
            return make_error(flag.error());
        }
        state.auto_check = *flag;
        return {};
    }
    case 1: {
        auto deferred = read_deferred(value);
        if (!deferred) {
            return make_error(deferred.error());
        }
        state.deferred = std::move(*deferred);
        return {};
    }
    // The two times share one reader and differ only in the field they fill.
    case 2:
    case 3: {
        auto time = read_optional_time(value, name);
        if (!time) {
            return make_error(time.error());
        }
        (index == 2 ? state.last_successful_check_at : state.next_automatic_check_at) = *time;
        return {};
    }
    // Index 4, the expected install version; both callers stay within the bounds of member_names.
    default: {
        auto text = read_optional_text(value, name);
        if (!text) {
            return make_error(text.error());
        }
        state.expected_install_version = std::move(*text);
        return {};
    }
    }
}

nlohmann::ordered_json optional_json(const std::optional<std::uint64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

// The callback answers whether a repeat of this key at this place is an error. At the top level it
// is for all keys. One level down it is only for "version" and "until" inside "deferred", so
// {"other": {"a": 1, "a": 2}} gets past the rule.
Result<DiskState> parse_disk_state(std::string_view bytes) {
    // A repeated member of the file or of "deferred" is an error; the values of members we do not
    // know are only skipped, so whatever they hold may repeat its keys.
    auto parsed =
        support::parse_strict_json(bytes, [](const support::JsonPath& path, std::string_view key) {
            if (path.empty()) {
                return true;
            }
            // "deferred" is recognised by name in the object form and by index 1 in the list form.
            bool deferred = path.size() == 1 &&
                            (path[0].is_key ? path[0].key == "deferred" : path[0].index == 1);
            return deferred && (key == "version" || key == "until");
        });
    if (!parsed) {
        return make_error(parsed.error());
    }
    const json& root = *parsed;
    DiskState state;
    if (root.is_object()) {
        // "autoCheck" is the one member the object form must have; the others keep the defaults of
        // DiskState when left out.
        bool has_auto_check = false;
        for (std::size_t i = 0; i < member_names.size(); ++i) {
            auto it = root.find(member_names[i]);
            if (it == root.end()) {
                continue;
            }
            // Index 0 is "autoCheck". Being present is not enough, as read_member still rejects a
            // value that is not a boolean, null included.
            has_auto_check = has_auto_check || i == 0;
            if (auto read = read_member(i, *it, state); !read) {
                return make_error(read.error());
            }
        }
        if (!has_auto_check) {
            return make_error("\"autoCheck\" is missing");
        }
        return state;
    }
    if (root.is_array()) {
        // Values in a list are known only by position, so none can be left out; an absent one has
        // to be written as null.
        if (root.size() != member_names.size()) {
            return make_error("the list form needs exactly five values");
        }
        for (std::size_t i = 0; i < member_names.size(); ++i) {
            if (auto read = read_member(i, root[i], state); !read) {
                return make_error(read.error());
            }
        }
        return state;
    }
    return make_error("the settings are neither an object nor a list");
}

// All five members are written each time, and the ordered JSON type keeps them in the order they
// are added here.
Result<std::string> disk_state_text(const DiskState& state) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["autoCheck"] = state.auto_check;
    if (state.deferred) {
        nlohmann::ordered_json deferred = nlohmann::ordered_json::object();
        deferred["version"] = state.deferred->version;
        deferred["until"] = state.deferred->until;
        out["deferred"] = std::move(deferred);
    } else {
        out["deferred"] = nullptr;
    }
    out["lastSuccessfulCheckAt"] = optional_json(state.last_successful_check_at);
    out["nextAutomaticCheckAt"] = optional_json(state.next_automatic_check_at);
    out["expectedInstallVersion"] = state.expected_install_version
                                        ? nlohmann::ordered_json(*state.expected_install_version)
                                        : nlohmann::ordered_json(nullptr);
    // dump throws on a string that is not valid UTF-8, such as a damaged version text. The
    // exception becomes an ordinary error result here.
    try {
        return out.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return make_error(e.what());
    }
}

} // namespace merrowtalk::updates
