/*
 * Builds the one path an installer for a given version may have, and accepts a URL only when its
 * parsed parts match that path and the configured host exactly.
 */
#include "desktop_updates/trusted_installer_url.hpp"

#include "desktop_updates/installer_platform.hpp"
#include "plugins/updater/url.hpp"

namespace merrowtalk::updates {

std::string installer_file_name(std::string_view version) {
    return "Merrowtalk_" + std::string(version) + std::string(this_platform.installer_suffix);
}

std::string installer_path(std::string_view version) {
    return "/downloads/" + installer_file_name(version);
}

bool is_trusted_installer_url(std::string_view url, std::string_view version,
                              std::string_view update_host) {
    auto parsed = plugins::updater::parse_url(url);
    if (!parsed) {
        return false;
    }
    // An empty update_host refuses every URL, so a missing setting cannot match a URL whose host
    // is also empty.
    return parsed->scheme == "https" && !update_host.empty() && parsed->host == update_host &&
           !parsed->port && parsed->user.empty() && !parsed->password && !parsed->query &&
           !parsed->fragment && parsed->path == installer_path(version);
}

} // namespace merrowtalk::updates
