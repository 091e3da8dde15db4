#include "support/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace merrowtalk::support {

Result<nlohmann::json> parse_strict_json(std::string_view text, std::size_t duplicate_check_depth) {
    // The reader would skip a byte-order mark on its own.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        return make_error("a byte-order mark is not allowed");
    }

    // The reader takes a NUL byte for the end of the input and would ignore what follows it. No
    // JSON text holds a raw NUL (strings escape it), so one anywhere is an error.
    if (text.find('\0') != std::string_view::npos) {
        return make_error("a NUL byte is not allowed");
    }

    std::vector<std::set<std::string>> open_objects;
    std::size_t depth = 0;
    std::string duplicate;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
            ++depth;
            open_objects.emplace_back();
            break;
        case Event::object_end:
            --depth;
            open_objects.pop_back();
            break;
        case Event::key:
            if (depth <= duplicate_check_depth && duplicate.empty() &&
                !open_objects.back().insert(parsed.get<std::string>()).second) {
                duplicate = parsed.get<std::string>();
            }
            break;
        default:
            break;
        }
        return true;
    };

    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true,
                                      /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        return make_error(e.what());
    }
    if (!duplicate.empty()) {
        return make_error("duplicate key \"" + duplicate + "\"");
    }
    return value;
}

} // namespace merrowtalk::support
