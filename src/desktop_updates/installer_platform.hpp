#pragma once

#include <array>
#include <string_view>

namespace merrowtalk::updates {

// What the update host offers one platform: the manifest's "platforms" key and the end of the
// installer's file name after "Merrowtalk_<version>". The host serves one manifest for all of
// them.
struct InstallerPlatform {
    std::string_view target;
    std::string_view installer_suffix;
};

inline constexpr std::array<InstallerPlatform, 2> installer_platforms{{
    {"windows-x86_64", "_x64-setup.exe"},
    {"linux-x86_64", "_x86_64-setup.run"},
}};

#if defined(_WIN32)
inline constexpr const InstallerPlatform& this_platform = installer_platforms[0];
#else
inline constexpr const InstallerPlatform& this_platform = installer_platforms[1];
#endif

} // namespace merrowtalk::updates
