#pragma once

#include "context/app_config.hpp"
#include "context/asset_table.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::context {

// Placeholders a page may carry; each occurrence is replaced by a fresh nonce when served.
inline constexpr std::string_view script_nonce_placeholder = "__MERROWTALK_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__MERROWTALK_STYLE_NONCE__";

// The key of the asset that answers a request path (without its query): the path's own key,
// then with ".html", then with "/index.html", then "/index.html". Fails with
// "asset not found: " + path only when even "/index.html" is absent. Pure table lookups.
[[nodiscard]] Result<std::string> resolve_asset_key(const AssetTable& table,
                                                    std::string_view request_path);

// The table key a request path names: one trailing "/" removed, percent-decoded (invalid
// escapes stay as they are, invalid UTF-8 becomes U+FFFD), empty as "index.html", and the
// components joined by "/" after a leading "/" (empty and "." components dropped).
std::string asset_key_for_path(std::string_view request_path);

struct ServedPage {
    std::string content_security_policy;
    std::vector<std::uint8_t> body; // the page with its nonce placeholders replaced
};

// Fills the page's nonce placeholders and builds its policy from the configured directives:
// "script-src" gets "'self'" (unless present), the nonces and the script hashes after its own
// sources; "style-src" the same with the style nonces and style hashes. A directive that is
// missing is added at the end when it gets something.
ServedPage build_page_policy(const std::vector<CspDirective>& configured,
                             std::span<const ScriptHash> hashes, std::vector<std::uint8_t> page);

// The policy directives as one header value: "name src src; name src".
std::string csp_header_value(const std::vector<CspDirective>& directives);

// MIME type by the key's extension; text types carry "; charset=utf-8".
std::string_view content_type_for(std::string_view key);

} // namespace merrowtalk::context
