#pragma once

#include "support/result.hpp"

#include <cstddef>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::support {

// One step from the outermost value towards a nested one: a member's key or an element's index.
struct JsonStep {
    bool is_key = true;
    std::string key;
    std::size_t index = 0;
};
using JsonPath = std::vector<JsonStep>;

// Says whether `key` occurring twice in the object at `path` is an error.
using RepeatRule = std::function<bool(const JsonPath& path, std::string_view key)>;

// Reads one JSON text strictly: a leading byte-order mark, a repeated key that `repeat_is_error`
// condemns, a NUL byte anywhere and anything but whitespace after the value are errors.
[[nodiscard]] Result<nlohmann::json> parse_strict_json(std::string_view text,
                                                       const RepeatRule& repeat_is_error);

// The same, with repeated keys looked for in objects nested up to `duplicate_check_depth`
// objects or lists deep (the outermost value is depth 1).
[[nodiscard]] Result<nlohmann::json>
parse_strict_json(std::string_view text,
                  std::size_t duplicate_check_depth = std::numeric_limits<std::size_t>::max());

} // namespace merrowtalk::support
