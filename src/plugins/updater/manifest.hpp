#pragma once

#include "support/result.hpp"
#include "support/semver.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merrowtalk::plugins::updater {

struct PlatformRelease {
    std::string url;
    std::string signature;
};

// A channel manifest: "version" (leading "v"s dropped), optional "notes" and "pub_date", and the
// installer either per target under "platforms" or as top-level "url" and "signature".
struct ReleaseManifest {
    support::SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Present when the manifest lists its installers under "platforms".
    std::optional<std::vector<std::pair<std::string, PlatformRelease>>> platforms;
    std::optional<PlatformRelease> top_level;

    // The installer for `target`: the "platforms" entry when the manifest has that form, else
    // the top-level one.
    [[nodiscard]] Result<PlatformRelease> release_for(std::string_view target) const;
};

// Reads a manifest strictly: no byte-order mark, no repeated keys, the fields of their types,
// "pub_date" an RFC 3339 date-time, installer URLs absolute.
[[nodiscard]] Result<ReleaseManifest> parse_manifest(std::string_view text);

// True for an RFC 3339 date-time such as "2024-05-01T12:00:00Z" or "…T12:00:00.5+02:00".
bool is_rfc3339_date_time(std::string_view text);

} // namespace merrowtalk::plugins::updater
