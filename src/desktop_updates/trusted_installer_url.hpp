#pragma once

#include <string>
#include <string_view>

namespace merrowtalk::updates {

// "Merrowtalk_<version>" and this platform's installer suffix, such as "_x86_64-setup.run".
std::string installer_file_name(std::string_view version);

// The only path an installer may lie at: "/downloads/" and its file name.
std::string installer_path(std::string_view version);

// True only for "https://<update_host><installer_path(version)>": no port but the default, no
// user name or password, no query, no fragment.
bool is_trusted_installer_url(std::string_view url, std::string_view version,
                              std::string_view update_host);

} // namespace merrowtalk::updates
