/*
 * Builds the updater for one release channel and supplies the rules and hooks it runs with.
 * build_channel_updater turns the channel into a manifest address, then gives the builder the
 * version rule, the redirect setting and the exit hook defined further down. Failures of the steps
 * before and during the build come back as short error codes, not as the builder's own messages.
 */
#include "desktop_updates/channel_updater.hpp"

#include "context/app_context.hpp"
#include "desktop_updates/error_codes.hpp"
#include "desktop_updates/installer_platform.hpp"
#include "desktop_updates/update_service.hpp"
#include "plugins/updater/url.hpp"

namespace merrowtalk::updates {

// The comparison is exact, so "Stable" or an empty text is an invalid channel.
Result<std::string> channel_endpoint(std::string_view channel, std::string_view update_host) {
    const char* path = nullptr;
    if (channel == "preview") {
        path = "/updates/preview.json";
    } else if (channel == "stable") {
        path = "/updates/stable.json";
    } else {
        return make_error("invalidChannel");
    }
    return "https://" + std::string(update_host) + path;
}

Result<plugins::updater::Updater> build_channel_updater(const DesktopUpdateService& service,
                                                        std::string_view channel) {
    namespace up = plugins::updater;
    // Holding the pointer for the whole function keeps the reference taken from it valid.
    const auto live_app = service.app();
    if (!live_app) {
        return make_error(codes::updater_unavailable);
    }
    const shell::AppHandle& app = *live_app;
    auto endpoint = channel_endpoint(channel, app.context().config.update_host);
    if (!endpoint) {
        return make_error(endpoint.error());
    }
    if (!up::parse_url(*endpoint)) {
        return make_error("invalidEndpoint");
    }

    // Copied, because the hook owns its callback and may run long after this function has
    // returned.
    auto shutdown_overlay = service.options().shutdown_overlay;
    // The hook holds the application weakly, so an updater that is kept does not keep the
    // application alive. If the application is gone by then, the hook does nothing.
    auto hook = std::make_shared<const up::BeforeExitHook>(
        [weak = app.downgrade(), quitting = service.quitting(),
         shutdown_overlay = std::move(shutdown_overlay)] {
            if (auto hook_app = weak.lock()) {
                before_install_exit(*hook_app, quitting, shutdown_overlay);
            }
        });

    auto builder = up::UpdaterBuilder::for_app(app);
    if (!builder) {
        return make_error(codes::updater_unavailable);
    }
    builder->target(std::string(this_platform.target));
    if (!builder->endpoints({*endpoint})) {
        return make_error("invalidEndpoint");
    }
    builder->timeout(service.options().manifest_timeout)
        .version_rule(std::make_shared<const up::VersionRule>(&version_is_greater))
        .http_client_hook(std::make_shared<const up::HttpClientHook>(&disable_redirects))
        .before_exit(std::move(hook))
        .transport(service.options().transport);
    auto updater = builder->build();
    if (!updater) {
        return make_error(codes::updater_unavailable);
    }
    return std::move(*updater);
}

// The arguments are swapped for the comparison, so a positive result means the release ranks
// higher. Equal versions give 0 and thus false: running 1.2.0 accepts 1.2.1 but neither 1.2.0 nor
// 1.2.0-beta.
bool version_is_greater(const support::SemVer& running, const support::SemVer& release) {
    return support::compare_precedence(release, running) > 0;
}

// Changes only the redirect policy and passes the builder's other settings through.
net::HttpClientSettings disable_redirects(net::HttpClientSettings settings) {
    settings.redirects = net::RedirectPolicy::none;
    return settings;
}

void before_install_exit(const shell::AppHandle& app,
                         const std::shared_ptr<std::atomic<bool>>& quitting,
                         const std::function<void(const shell::AppHandle&)>& shutdown_overlay) {
    // The flag is set before the overlay goes down, so code that runs during the shutdown already
    // sees that the program is quitting. Both the flag and the callback may be absent.
    if (quitting) {
        (void)quitting->exchange(true, std::memory_order_seq_cst);
    }
    if (shutdown_overlay) {
        shutdown_overlay(app);
    }
}

// Works like version_is_greater but starts from text; if either text does not parse, the candidate
// does not count as newer.
bool is_newer_version(std::string_view current, std::string_view candidate) {
    auto current_version = support::SemVer::parse(current);
    auto candidate_version = support::SemVer::parse(candidate);
    if (!current_version || !candidate_version) {
        return false;
    }
    return support::compare_precedence(*candidate_version, *current_version) > 0;
}

} // namespace merrowtalk::updates
