/*
 * Checks the updater settings once, at start-up: start finds their entry, has UpdaterConfig parse
 * it and passes a parse error on, while the parsed settings themselves are dropped.
 */
#include "plugins/updater/updater_plugin.hpp"

#include "context/app_context.hpp"
#include "plugins/updater/updater.hpp"

namespace merrowtalk::plugins::updater {
namespace {

class UpdaterPlugin final : public shell::Plugin {
public:
    std::string name() const override { return "updater"; }

    Status start(const shell::AppHandle& app) override {
        const auto& plugins = app.context().config.plugins;
        auto settings = plugins.find("updater");
        // A missing entry fails like a bad one, so the configuration must name "updater" wherever
        // this plug-in is used.
        if (settings == plugins.end()) {
            return make_error("updater: the configuration has no updater settings");
        }
        auto config = UpdaterConfig::from_json(*settings);
        if (!config) {
            return make_error("updater: " + config.error());
        }
        return {};
    }
};

} // namespace

std::unique_ptr<shell::Plugin> make_updater_plugin() {
    return std::make_unique<UpdaterPlugin>();
}

} // namespace merrowtalk::plugins::updater
