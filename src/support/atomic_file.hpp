#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <string_view>

namespace merrowtalk::support {

enum class Durability { closed, flushed };

// Writes `bytes` whole into `temporary` (a sibling of `target`), optionally flushes it to disk,
// then renames it over `target`. On any failure the temporary file is removed and the target is
// left as it was.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                    std::string_view bytes, Durability durability);

} // namespace merrowtalk::support
