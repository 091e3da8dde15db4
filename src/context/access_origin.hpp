#pragma once

#include "context/patterns.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::context {

// The local asset server both windows load their pages from.
inline constexpr std::string_view kAssetServerOrigin = "http://localhost:44548";

// What the shell tells the access check about where its pages come from.
struct OriginRules {
    // The shell's own asset address, "merrowtalk://localhost".
    std::string asset_scheme = "merrowtalk";
    std::string asset_host = "localhost";
    // Custom schemes registered with the shell under which pages may load, as
    // "<asset scheme>://<name>.localhost". The page bridge serves no page, so none.
    std::vector<std::string> custom_schemes;
};

// The classified origin of a command call.
struct Origin {
    enum class Kind { local, remote };

    Kind kind = Kind::remote;
    // Absent when the origin text is not a URL (such as "null"); such an origin matches no
    // remote pattern.
    std::optional<Url> url;
    // The local asset server's origin: remote by its URL, yet admitted by local grants too.
    bool asset_server = false;

    bool is_local() const { return kind == Kind::local; }
};

// Classifies the engine's "Origin" of a call (any URL; path, query and fragment are kept for the
// patterns).
[[nodiscard]] Origin classify_origin(std::string_view origin);
[[nodiscard]] Origin classify_origin(std::string_view origin, const OriginRules& rules);

} // namespace merrowtalk::context
