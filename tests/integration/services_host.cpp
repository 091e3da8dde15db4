// A program on the shell for the integration tests of the program's services as a page meets
// them: the real GTK backend, the asset server with the probe bundle, the page's HTTP client, the
// notifications, the program's own command dispatcher and the update service. The page named by
// the first argument opens in window "main". The update host and the hosts that the HTTP client
// may reach are the test's own: MERROWTALK_TEST_CA names the certificate authority to trust and
// MERROWTALK_TEST_CONNECT_TO the curl connect-to mappings, separated by spaces.
#include "app/dispatch.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "desktop_updates/create_update_service.hpp"
#include "plugins/asset_server.hpp"
#include "plugins/http/http_plugin.hpp"
#include "plugins/notification.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace merrowtalk::assets {
context::AssetTable integration_assets();
}

using namespace merrowtalk;

namespace {

net::TransportSettings test_transport() {
    net::TransportSettings transport;
    if (const char* ca = std::getenv("MERROWTALK_TEST_CA")) {
        transport.ca_file = ca;
    }
    if (const char* mappings = std::getenv("MERROWTALK_TEST_CONNECT_TO")) {
        std::istringstream words(mappings);
        for (std::string mapping; words >> mapping;) {
            transport.connect_to.push_back(mapping);
        }
    }
    return transport;
}

} // namespace

int main(int argc, char** argv) {
    const std::string url = std::string("http://localhost:44548/") + (argc > 1 ? argv[1] : "");
    auto ctx = context::build_app_context(assets::integration_assets(), app::own_commands);
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().c_str());
        return 101;
    }
    const auto transport = test_transport();
    shell::Builder builder;
    builder.plugin(std::make_unique<plugins::AssetServerPlugin>("localhost", 44548));
    builder.plugin(std::make_unique<plugins::http::HttpPlugin>(transport));
    builder.plugin(std::make_unique<plugins::NotificationPlugin>());
    builder.invoke_handler(app::invoke_handler);
    builder.setup([url, transport](const shell::AppHandle& app) -> Status {
        updates::UpdateServiceOptions options;
        options.transport = transport;
        auto service = updates::create_update_service(
            app, std::make_shared<std::atomic<bool>>(false), options);
        if (!service) {
            return make_error(service.error());
        }
        auto window = app.create_window(
            shell::WindowAttributes{.label = "main", .url = url, .title = "services"});
        return window ? Status{} : Status(make_error(window.error()));
    });
    auto app = builder.build(std::make_shared<context::AppContext>(std::move(ctx.value())),
                             shell::gtk::create_backend());
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 101;
    }
    return app->run([](const shell::AppHandle& handle, const shell::RunEvent& event) {
        if (event.kind == shell::RunEventKind::exit) {
            if (auto service = handle.try_state<updates::DesktopUpdateService>()) {
                service->close();
            }
        }
    });
}
