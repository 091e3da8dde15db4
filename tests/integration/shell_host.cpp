// A program on the shell for the integration tests: the probe bundle in window "main" (or the
// page named by the first argument), own commands answered by an echo handler, an event sent back
// when a session begins, and the notification plug-in. With "--exit-while-a-worker-waits" it opens
// no window: a worker asks the main thread for the cursor while the loop ends, and prints what it
// was answered.
#include "app/command_table.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "plugins/asset_server.hpp"
#include "plugins/notification.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

// The bundle it serves: the probe bundle, or another that the build names.
#ifndef SHELL_HOST_ASSETS
#define SHELL_HOST_ASSETS integration_assets
#endif

namespace merrowtalk::assets {
context::AssetTable SHELL_HOST_ASSETS();
}

using namespace merrowtalk;

namespace {
struct NotAStandardException {};
} // namespace

int main(int argc, char** argv) {
    std::string url = "http://localhost:44548/";
    bool waiting_worker = argc > 1 && std::string_view(argv[1]) == "--exit-while-a-worker-waits";
    if (argc > 1 && !waiting_worker) {
        url += argv[1];
    }
    auto ctx = context::build_app_context(assets::SHELL_HOST_ASSETS(), app::own_commands);
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().c_str());
        return 101;
    }
    shell::Builder builder;
    builder.plugin(std::make_unique<plugins::AssetServerPlugin>("localhost", 44548));
    builder.plugin(std::make_unique<plugins::NotificationPlugin>());
    // A call that carries a "seq" is answered with it and with the order in which calls arrived;
    // one that carries "drop" is left unanswered, one that carries "throw" throws what is no
    // standard exception.
    auto arrivals = std::make_shared<std::uint64_t>(0);
    builder.invoke_handler([arrivals](const shell::AppHandle& app, shell::Invoke invoke) {
        if (invoke.args.contains("drop")) {
            return;
        }
        if (invoke.args.contains("throw")) {
            throw NotAStandardException{};
        }
        nlohmann::json answer{{"command", invoke.command}, {"window", invoke.window.label()}};
        if (auto seq = invoke.args.find("seq"); seq != invoke.args.end()) {
            answer["seq"] = *seq;
            answer["arrival"] = (*arrivals)++;
        }
        invoke.responder.resolve(answer);
        if (invoke.command == "mox_begin_session") {
            (void)app.emit_to(
                invoke.window.label(), "test://ping",
                nlohmann::json{{"from", "native"}, {"text", "Мокс \"ы\" \\ </script>"}});
        }
    });
    builder.setup([url, waiting_worker](const shell::AppHandle& app) -> Status {
        if (waiting_worker) {
            auto calling = std::make_shared<std::atomic<bool>>(false);
            app.async_runtime().spawn([app, calling] {
                *calling = true;
                auto answer = app.cursor_position();
                std::printf("WORKER answered: %s\n",
                            answer ? "a position" : answer.error().c_str());
                std::fflush(stdout);
            });
            // The loop is busy here, so the worker's call waits in its queue when the loop ends.
            while (!*calling) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            app.exit(0);
            return {};
        }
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
