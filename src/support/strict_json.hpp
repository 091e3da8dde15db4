#pragma once

#include "support/result.hpp"

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

namespace merrowtalk::support {

// Reads one JSON text strictly: a leading byte-order mark, a key repeated within one object, a
// NUL byte anywhere and anything but whitespace after the value are errors. Repeated keys are looked for in objects
// nested up to `duplicate_check_depth` objects deep (the outermost object is depth 1).
[[nodiscard]] Result<nlohmann::json>
parse_strict_json(std::string_view text,
                  std::size_t duplicate_check_depth = std::numeric_limits<std::size_t>::max());

} // namespace merrowtalk::support
