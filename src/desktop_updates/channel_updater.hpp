#pragma once

#include "plugins/updater/updater.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"
#include "support/semver.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace merrowtalk::updates {

class DesktopUpdateService;

// "https://<update_host>/updates/<channel>.json"; "invalidChannel" for any channel but "stable"
// and "preview".
[[nodiscard]] Result<std::string> channel_endpoint(std::string_view channel,
                                                   std::string_view update_host);

// An updater bound to the channel's one manifest. Errors: "invalidChannel", "invalidEndpoint",
// "updaterUnavailable".
[[nodiscard]] Result<plugins::updater::Updater>
build_channel_updater(const DesktopUpdateService& service, std::string_view channel);

// The updater's version rule: the release ranks above the running version (build metadata
// ignored).
bool version_is_greater(const support::SemVer& running, const support::SemVer& release);

// The updater's HTTP-client hook: no redirect is ever followed.
net::HttpClientSettings disable_redirects(net::HttpClientSettings settings);

// The updater's before-exit hook: marks the program as quitting, then shuts the overlay down.
void before_install_exit(const shell::AppHandle& app,
                         const std::shared_ptr<std::atomic<bool>>& quitting,
                         const std::function<void(const shell::AppHandle&)>& shutdown_overlay);

// True when both texts are semantic versions and the candidate ranks above the current one.
bool is_newer_version(std::string_view current, std::string_view candidate);

} // namespace merrowtalk::updates
