// A program on the shell for the integration tests: the probe bundle in window "main", own
// commands answered by an echo handler, an event sent back when a session begins, and the
// notification plug-in.
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "plugins/asset_server.hpp"
#include "plugins/notification.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"

#include <cstdio>
#include <string>

namespace merrowtalk::assets {
context::AssetTable integration_assets();
}

using namespace merrowtalk;

int main(int argc, char** argv) {
    std::string url = "http://localhost:44548/";
    if (argc > 1) {
        url += argv[1];
    }
    auto ctx = context::build_app_context(assets::integration_assets());
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().c_str());
        return 101;
    }
    shell::Builder builder;
    builder.plugin(std::make_unique<plugins::AssetServerPlugin>("localhost", 44548));
    builder.plugin(std::make_unique<plugins::NotificationPlugin>());
    builder.invoke_handler([](const shell::AppHandle& app, shell::Invoke invoke) {
        invoke.responder.resolve(
            nlohmann::json{{"command", invoke.command}, {"window", invoke.window.label()}});
        if (invoke.command == "mox_begin_session") {
            (void)app.emit_to(invoke.window.label(), "test://ping",
                              nlohmann::json{{"from", "native"}});
        }
    });
    builder.setup([url](const shell::AppHandle& app) -> Status {
        auto window = app.create_window(
            shell::WindowAttributes{.label = "main", .url = url, .title = "probe"});
        return window ? Status{} : Status(make_error(window.error()));
    });
    auto app = builder.build(std::make_shared<context::AppContext>(std::move(ctx.value())),
                             shell::gtk::create_backend());
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 101;
    }
    return app->run([](const shell::AppHandle&, const shell::RunEvent&) {});
}
