#include "plugins/opener.hpp"

#include <algorithm>

namespace merrowtalk::plugins {

bool is_web_address(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos) {
        return false;
    }
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https") {
        return false;
    }
    auto rest = url.substr(colon + 3);
    bool has_host = !rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#';
    bool clean =
        std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x21 || c == 0x7f; });
    return has_host && clean;
}

Status Opener::open_url(const shell::AppHandle& app, const std::string& url) const {
    if (!is_web_address(url)) {
        return make_error("only web addresses can be opened");
    }
    return app.open_with_system(url);
}

Status OpenerPlugin::start(const shell::AppHandle& app) {
    app.manage(std::make_shared<Opener>());
    return {};
}

} // namespace merrowtalk::plugins
