#include "support/strict_json.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace merrowtalk::support {
namespace {

struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string current_key;
    std::size_t next_index = 0;
};

} // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text, const RepeatRule& repeat_is_error) {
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

    std::vector<Frame> frames;
    JsonPath path; // to the innermost open container
    // Set once: an empty key repeated is as much a repeat as any other.
    std::optional<std::string> duplicate;
    auto element_done = [&] {
        if (!frames.empty() && !frames.back().object) {
            ++frames.back().next_index;
        }
    };
    auto open = [&](bool object) {
        if (!frames.empty()) {
            const Frame& parent = frames.back();
            path.push_back(parent.object ? JsonStep{true, parent.current_key, 0}
                                         : JsonStep{false, {}, parent.next_index});
        }
        frames.push_back(Frame{object, {}, {}, 0});
    };
    auto close = [&] {
        frames.pop_back();
        if (!path.empty() && !frames.empty()) {
            path.pop_back();
        }
        element_done();
    };
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
            open(true);
            break;
        case Event::array_start:
            open(false);
            break;
        case Event::object_end:
        case Event::array_end:
            close();
            break;
        case Event::key: {
            Frame& frame = frames.back();
            frame.current_key = parsed.get<std::string>();
            if (!frame.keys.insert(frame.current_key).second && !duplicate &&
                repeat_is_error(path, frame.current_key)) {
                duplicate = frame.current_key;
            }
            break;
        }
        case Event::value:
            element_done();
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
    if (duplicate) {
        return make_error("duplicate key \"" + *duplicate + "\"");
    }
    return value;
}

Result<nlohmann::json> parse_strict_json(std::string_view text, std::size_t duplicate_check_depth) {
    return parse_strict_json(text, [duplicate_check_depth](const JsonPath& path, std::string_view) {
        return path.size() < duplicate_check_depth;
    });
}

} // namespace merrowtalk::support
