#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <string_view>

namespace merrowtalk::support {

enum class Durability { closed, flushed };

// Writes `bytes` whole into a new temporary sibling of `target` ("<stem>.<uuid>.tmp", created
// exclusively, readable by the user alone), optionally flushes it to disk, then renames it over
// `target`. On any failure the temporary file is removed and the target is left as it was. A
// target found unreadable during this run is never written over (see keeps_unreadable).
Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                    Durability durability);

// Removes what interrupted writes of `target` left in its folder: the temporary siblings that
// replace_file makes, and "<name>.tmp" of earlier versions. Meant for the start, before the
// file's writer runs.
void remove_stale_temporaries(const std::filesystem::path& target);

} // namespace merrowtalk::support
