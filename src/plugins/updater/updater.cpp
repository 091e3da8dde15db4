/*
 * Reads the updater's settings, builds an Updater from them and asks the update endpoints whether
 * a newer release exists. Control runs from the settings to the builder, whose setters override
 * single values, then to an Updater that holds its own copies, and finally to a check. A
 * successful check yields a self-contained record with the download URL, the signature, the public
 * key and the network settings. The manifest request and the client settings made from a record
 * pass through the same optional hook.
 */
#include "plugins/updater/updater.hpp"

#include "context/app_context.hpp"
#include "plugins/updater/manifest.hpp"
#include "plugins/updater/url.hpp"
#include "shell/app.hpp"

namespace merrowtalk::plugins::updater {
namespace {

// A manifest is a few hundred bytes; anything near this is not one.
constexpr std::size_t max_manifest_bytes = 1024 * 1024;

// Both a null pointer and an empty function mean that there is no hook, and the settings then come
// back unchanged.
net::HttpClientSettings apply_hook(const std::shared_ptr<const HttpClientHook>& hook,
                                   net::HttpClientSettings settings) {
    return hook && *hook ? (*hook)(std::move(settings)) : settings;
}

std::string user_agent(const std::string& version) {
    return "merrowtalk-updater/" + version;
}

} // namespace

// Only "pubkey" is required; the other keys may be absent, and their fields then keep the values a
// fresh UpdaterConfig has. A key that is present with the wrong type is an error, null included.
Result<UpdaterConfig> UpdaterConfig::from_json(const nlohmann::ordered_json& settings) {
    if (!settings.is_object()) {
        return make_error("the updater settings are not an object");
    }
    UpdaterConfig config;
    if (auto it = settings.find("endpoints"); it != settings.end()) {
        if (!it->is_array()) {
            return make_error("\"endpoints\" is not a list");
        }
        for (const auto& endpoint : *it) {
            if (!endpoint.is_string()) {
                return make_error("an endpoint is not a string");
            }
            config.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string()) {
        return make_error("\"pubkey\" is missing or not a string");
    }
    config.pubkey = pubkey->get<std::string>();
    if (auto it = settings.find("requireSignedVersion"); it != settings.end()) {
        if (!it->is_boolean()) {
            return make_error("\"requireSignedVersion\" is not a boolean");
        }
        config.require_signed_version = it->get<bool>();
    }
    if (auto windows = settings.find("windows"); windows != settings.end()) {
        if (!windows->is_object()) {
            return make_error("\"windows\" is not an object");
        }
        if (auto mode = windows->find("installMode"); mode != windows->end()) {
            if (!mode->is_string()) {
                return make_error("\"installMode\" is not a string");
            }
            config.install_mode = mode->get<std::string>();
        }
    }
    return config;
}

// Works from the record alone, so the Updater that made it need not exist any more.
net::HttpClientSettings UpdateRecord::client_settings() const {
    net::HttpClientSettings settings;
    settings.timeout = timeout;
    settings.headers = headers;
    settings.user_agent = user_agent(current_version);
    settings.transport = transport;
    // The hook runs last and receives the finished settings, so what it returns is final. A field
    // set after this call would override the hook.
    return apply_hook(http_client_hook, std::move(settings));
}

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config, support::SemVer current_version)
    : config_(std::move(config)), current_version_(std::move(current_version)) {}

// The running version comes from the application's package data and the rest from its "updater"
// plugin settings. Their absence is an error, not an empty configuration.
Result<UpdaterBuilder> UpdaterBuilder::for_app(const shell::AppHandle& app) {
    const auto& context = app.context();
    auto settings = context.config.plugins.find("updater");
    if (settings == context.config.plugins.end()) {
        return make_error("the application has no updater settings");
    }
    auto config = UpdaterConfig::from_json(*settings);
    if (!config) {
        return make_error(config.error());
    }
    return UpdaterBuilder(std::move(*config), context.package.version);
}

UpdaterBuilder& UpdaterBuilder::target(std::string target) {
    target_ = std::move(target);
    return *this;
}

// Every URL is checked before the list is replaced, so one bad entry leaves the earlier endpoints
// in force. An empty list is accepted here and refused later by `build`.
Status UpdaterBuilder::endpoints(std::vector<std::string> endpoints) {
    for (const auto& endpoint : endpoints) {
        auto url = parse_url(endpoint);
        if (!url || url->scheme != "https") {
            return make_error("an update endpoint must be an https URL: " + endpoint);
        }
    }
    config_.endpoints = std::move(endpoints);
    return {};
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::seconds timeout) {
    timeout_ = timeout;
    return *this;
}

// With no rule, or an empty one, `check` falls back to semantic version precedence.
UpdaterBuilder& UpdaterBuilder::version_rule(std::shared_ptr<const VersionRule> rule) {
    version_rule_ = std::move(rule);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::http_client_hook(std::shared_ptr<const HttpClientHook> hook) {
    http_client_hook_ = std::move(hook);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::before_exit(std::shared_ptr<const BeforeExitHook> hook) {
    before_exit_ = std::move(hook);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::transport(net::TransportSettings transport) {
    transport_ = std::move(transport);
    return *this;
}

// Copies the values instead of moving them, so the builder can be changed and built again without
// affecting an Updater already made. The shared hooks and the version rule are the exception: both
// sides point to the same objects.
Result<Updater> UpdaterBuilder::build() const {
    if (config_.endpoints.empty()) {
        return make_error("no update endpoint is set");
    }
    if (target_.empty()) {
        return make_error("no update target is set");
    }
    Updater updater;
    updater.config_ = config_;
    updater.current_version_ = current_version_;
    updater.target_ = target_;
    updater.endpoints_ = config_.endpoints;
    updater.timeout_ = timeout_;
    updater.version_rule_ = version_rule_;
    updater.http_client_hook_ = http_client_hook_;
    updater.before_exit_ = before_exit_;
    updater.transport_ = transport_;
    return updater;
}

// There are three outcomes: a record for a newer release, an empty optional when there is nothing
// to install, and an error. Endpoints are tried in order, and only a failed request or an
// unsuccessful status moves on to the next.
Result<std::optional<UpdateRecord>> Updater::check(const std::stop_token& stop) const {
    net::HttpClientSettings base;
    base.timeout = timeout_;
    base.headers = {{"Accept", "application/json"}};
    base.user_agent = user_agent(current_version_.to_string());
    base.transport = transport_;
    net::HttpClientSettings settings = apply_hook(http_client_hook_, std::move(base));

    net::HttpGetOptions options;
    options.max_body = max_manifest_bytes;
    options.stop = stop;

    // Each failure overwrites this text, so the caller sees the error of the last endpoint tried.
    std::string last_error = "no update endpoint answered";
    for (const auto& endpoint : endpoints_) {
        auto response = net::https_get(endpoint, settings, options);
        if (!response) {
            last_error = response.error().text;
            // A requested stop makes the remaining endpoints pointless, so the loop ends and the
            // failed request's error is returned.
            if (stop.stop_requested()) {
                break;
            }
            continue;
        }
        // 204 is the server's way to say that there is no update. It must be handled before the
        // range test below, which would let it through to the parser with no body.
        if (response->status == 204) {
            return std::optional<UpdateRecord>{};
        }
        if (response->status < 200 || response->status > 299) {
            last_error =
                "the manifest request failed with status " + std::to_string(response->status);
            continue;
        }
        auto manifest = parse_manifest(response->body);
        // A manifest that arrives but cannot be read ends the check; later endpoints are not
        // asked.
        if (!manifest) {
            return make_error(manifest.error());
        }
        // A version rule replaces the comparison entirely, so it may also accept an equal or older
        // version. Without one, 1.2.0 offered to a running 1.2.0 compares as 0 and is no update.
        bool newer = version_rule_ && *version_rule_
                         ? (*version_rule_)(current_version_, manifest->version)
                         : support::compare_precedence(manifest->version, current_version_) > 0;
        if (!newer) {
            return std::optional<UpdateRecord>{};
        }
        // Looked up only after the version test, so a manifest without an installer for this
        // target is an error only when its release would be offered.
        auto release = manifest->release_for(target_);
        if (!release) {
            return make_error(release.error());
        }
        // The record takes along what the later download and signature check need: where to fetch,
        // what to verify against, and whether the signed version is mandatory.
        UpdateRecord record;
        record.current_version = current_version_.to_string();
        record.version = manifest->version.to_string();
        record.notes = manifest->notes;
        record.pub_date = manifest->pub_date;
        record.target = target_;
        // The URL and the signature come from the same manifest entry and must stay together,
        // since the signature belongs to that one installer.
        record.download_url = release->url;
        record.signature = release->signature;
        record.timeout = timeout_;
        record.pubkey = config_.pubkey;
        record.require_signed_version = config_.require_signed_version;
        record.install_mode = config_.install_mode;
        record.transport = transport_;
        record.http_client_hook = http_client_hook_;
        record.before_exit = before_exit_;
        return std::optional<UpdateRecord>(std::move(record));
    }
    // Reached when no endpoint gave a usable answer or when a stop cut the loop short.
    return make_error(last_error);
}

} // namespace merrowtalk::plugins::updater
