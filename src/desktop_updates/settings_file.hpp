#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <string_view>

namespace merrowtalk::updates {

// Puts `text` in place of `target` whole: a new sibling "<stem>.<uuid>.tmp" is created (it must
// not exist yet), written, flushed to the device and renamed over `target`. On failure the
// sibling is removed and `target` is left as it was; a settings file that could not be read at
// start is never written over.
[[nodiscard]] Status write_settings_file(const std::filesystem::path& target,
                                         std::string_view text);

} // namespace merrowtalk::updates
