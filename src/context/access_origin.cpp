#include "context/access_origin.hpp"

#include <algorithm>

namespace merrowtalk::context {

namespace {

constexpr std::string_view kLocalhostSuffix = ".localhost";

bool is_local_url(const Url& url, const OriginRules& rules) {
    // The shell's own asset address. Its front-end is a folder served under that same address,
    // so the front-end base comparison adds nothing beyond this.
    if (url.scheme == rules.asset_scheme && url.host == rules.asset_host) {
        return true;
    }
    // "<asset scheme>://<custom scheme>.localhost" for a scheme registered with the shell.
    if (url.scheme == rules.asset_scheme && url.host.size() >= 10 &&
        url.host.ends_with(kLocalhostSuffix)) {
        const std::string_view name =
            std::string_view(url.host).substr(0, url.host.size() - kLocalhostSuffix.size());
        return std::find(rules.custom_schemes.begin(), rules.custom_schemes.end(), name) !=
               rules.custom_schemes.end();
    }
    return false;
}

} // namespace

Origin classify_origin(std::string_view origin) {
    static const OriginRules rules;
    return classify_origin(origin, rules);
}

Origin classify_origin(std::string_view origin, const OriginRules& rules) {
    Origin out;
    out.url = parse_url(origin);
    if (!out.url) {
        return out;
    }
    if (is_local_url(*out.url, rules)) {
        out.kind = Origin::Kind::local;
    }
    static const Url asset_server = *parse_url(kAssetServerOrigin);
    out.asset_server = out.url->scheme == asset_server.scheme &&
                       out.url->host == asset_server.host && out.url->port == asset_server.port;
    return out;
}

} // namespace merrowtalk::context
