/*
 * Passes the whole text to the atomic file helper, asking for the flushed durability.
 */
#include "desktop_updates/settings_file.hpp"

#include "support/atomic_file.hpp"

namespace merrowtalk::updates {

Status write_settings_file(const std::filesystem::path& target, std::string_view text) {
    return support::replace_file(target, text, support::Durability::flushed);
}

} // namespace merrowtalk::updates
