#pragma once

#include "context/app_config.hpp"
#include "context/own_commands.hpp"
#include "support/result.hpp"
#include "support/semver.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::context {

struct AssetTable;
class AccessAuthority;

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba; // width × height × 4 bytes, rows top to bottom
};

struct PackageIdentity {
    std::string name;
    support::SemVer version;
    std::string authors;
    std::string description;
    std::string build_package_name;
};

// Everything the shell needs to know before the first window exists. Read-only once built.
struct AppContext {
    AppConfig config;
    std::shared_ptr<const AssetTable> assets;
    std::optional<RgbaImage> default_window_icon;
    PackageIdentity package;
    std::shared_ptr<const AccessAuthority> authority;
};

// Builds the context around the embedded bundle, granting the program's own commands `own`.
// Fails only when a compiled-in value does not parse (the version, a pattern of the access
// tables).
Result<AppContext> build_app_context(AssetTable assets, OwnCommands own);

} // namespace merrowtalk::context
