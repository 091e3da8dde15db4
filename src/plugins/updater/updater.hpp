#pragma once

#include "net/https_client.hpp"
#include "support/result.hpp"
#include "support/semver.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace merrowtalk::shell {
class AppHandle;
}

namespace merrowtalk::plugins::updater {

// The "updater" plug-in settings of the configuration.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey; // Base64 of a minisign public-key file
    bool require_signed_version = true;
    std::string install_mode = "basicUi";

    [[nodiscard]] static Result<UpdaterConfig> from_json(const nlohmann::ordered_json& settings);
};

// Decides whether a release is offered: given the running version and the release's.
using VersionRule =
    std::function<bool(const support::SemVer& current, const support::SemVer& release)>;
// Adjusts the HTTP client settings of every request the updater and its records make.
using HttpClientHook = std::function<net::HttpClientSettings(net::HttpClientSettings)>;
// Runs once, just before an installer is started.
using BeforeExitHook = std::function<void()>;

// A newer release that a check found, with everything its download and install need.
struct UpdateRecord {
    std::string current_version;
    std::string version; // canonical: major.minor.patch[-pre][+build]
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string target;
    std::string download_url;
    std::string signature;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::seconds timeout{0}; // of the download
    std::string pubkey;
    bool require_signed_version = true;
    std::string install_mode;
    net::TransportSettings transport;
    std::shared_ptr<const HttpClientHook> http_client_hook;
    std::shared_ptr<const BeforeExitHook> before_exit;

    // The client settings of a request made for this record, after the hook.
    net::HttpClientSettings client_settings() const;
};

class Updater {
public:
    // Fetches the manifest, asks the version rule and picks the installer of the target. Answers
    // an update record, nothing (no newer release, or status 204), or an error. Endpoints are
    // tried in order until one answers.
    [[nodiscard]] Result<std::optional<UpdateRecord>> check(const std::stop_token& stop = {}) const;

    const std::vector<std::string>& endpoints() const { return endpoints_; }
    const std::string& target() const { return target_; }
    std::chrono::seconds timeout() const { return timeout_; }

private:
    friend class UpdaterBuilder;
    Updater() = default;

    UpdaterConfig config_;
    support::SemVer current_version_;
    std::string target_;
    std::vector<std::string> endpoints_;
    std::chrono::seconds timeout_{0};
    std::shared_ptr<const VersionRule> version_rule_;
    std::shared_ptr<const HttpClientHook> http_client_hook_;
    std::shared_ptr<const BeforeExitHook> before_exit_;
    net::TransportSettings transport_;
};

class UpdaterBuilder {
public:
    UpdaterBuilder(UpdaterConfig config, support::SemVer current_version);
    // Starts from the application's "updater" settings and its package version.
    [[nodiscard]] static Result<UpdaterBuilder> for_app(const shell::AppHandle& app);

    UpdaterBuilder& target(std::string target);
    // Replaces the endpoint list; every endpoint must be an absolute "https" URL.
    [[nodiscard]] Status endpoints(std::vector<std::string> endpoints);
    UpdaterBuilder& timeout(std::chrono::seconds timeout);
    UpdaterBuilder& version_rule(std::shared_ptr<const VersionRule> rule);
    UpdaterBuilder& http_client_hook(std::shared_ptr<const HttpClientHook> hook);
    UpdaterBuilder& before_exit(std::shared_ptr<const BeforeExitHook> hook);
    UpdaterBuilder& transport(net::TransportSettings transport);

    // Needs at least one endpoint and a target.
    [[nodiscard]] Result<Updater> build() const;

private:
    UpdaterConfig config_;
    support::SemVer current_version_;
    std::string target_;
    std::chrono::seconds timeout_{30};
    std::shared_ptr<const VersionRule> version_rule_;
    std::shared_ptr<const HttpClientHook> http_client_hook_;
    std::shared_ptr<const BeforeExitHook> before_exit_;
    net::TransportSettings transport_;
};

} // namespace merrowtalk::plugins::updater
