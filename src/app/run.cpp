/*
 * Takes the program from its first environment change to process exit. The run function extends
 * the proxy bypass, builds the context on a large-stack thread, registers plug-ins and hooks, and
 * then hands control to the event loop. One shared atomic flag links the loop callback with the
 * set-up code, so both see when the program is ending. Failures before the loop go through fatal,
 * which logs and ends the process with code 101; the loop's own code is passed to std::exit.
 */
#include "app/run.hpp"

#include "app/dispatch.hpp"
#include "app/handlers.hpp"
#include "app/proxy.hpp"
#include "app/setup.hpp"
#include "desktop_updates/update_service.hpp"
#include "mox_overlay/labels.hpp"
#include "mox_overlay/lifecycle.hpp"
#include "plugins/asset_server.hpp"
#include "plugins/http/http_plugin.hpp"
#include "plugins/notification.hpp"
#include "plugins/opener.hpp"
#include "plugins/updater/updater_plugin.hpp"
#include "plugins/window_state.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace merrowtalk::app {
namespace {

// 8 * 1024 * 1024 bytes, the 8 MiB that the failure text in build_context_on_thread names; change
// both together.
constexpr std::size_t context_stack_bytes = 8'388'608;
constexpr std::uint16_t asset_server_port = 44548;

// std::_Exit runs no destructors and no atexit handlers, so the message has to be logged before
// it.
[[noreturn]] void fatal(const std::string& message) {
    support::log_line(support::LogTopic::shell, message);
    std::_Exit(101);
}

} // namespace

// The lambda may hold references to build and result because this function joins the thread before
// either goes out of scope. A failed build logs its error on the thread and leaves result empty,
// which is how the failure reaches the caller's side.
context::AppContext build_context_on_thread(ContextBuilder build) {
    std::optional<context::AppContext> result;
    try {
        support::Thread thread = support::start_thread(
            "app-context",
            [&build, &result] {
                auto built = build();
                if (!built) {
                    support::log_line(support::LogTopic::shell, "generated context: {}",
                                      built.error());
                    return;
                }
                result = std::move(built.value());
            },
            support::LogTopic::shell, context_stack_bytes);
        // The join also orders the thread's write to result before the read below, so no lock is
        // needed.
        thread.join();
    } catch (const std::system_error&) {
        fatal("unable to create thread with 8MiB stack");
    }
    if (!result) {
        fatal("the generated application context failed during its creation");
    }
    return std::move(*result);
}

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event,
                  const std::shared_ptr<std::atomic<bool>>& quitting) {
    if (event.kind == shell::RunEventKind::exit_requested ||
        event.kind == shell::RunEventKind::exit) {
        // Setting the flag twice does no harm: an exit request followed by the final exit leaves
        // it true.
        quitting->exchange(true);
    }
    if (event.kind == shell::RunEventKind::exit) {
        mox::disable_overlay(app);
        // A check still waiting on the network would hold the exit up.
        if (auto service = app.try_state<updates::DesktopUpdateService>()) {
            service->close();
        }
    }
}

void run(context::AssetTable assets, const BackendFactory& make_backend, RunOptions options) {
    // Changing the environment while another thread reads it is a data race, so this comes before
    // the context thread is started.
    if (auto failed = extend_proxy_bypass()) {
        fatal("failed to set the environment variable " + *failed);
    }

    auto ctx = std::make_shared<context::AppContext>(build_context_on_thread(
        [assets] { return context::build_app_context(assets, own_commands); }));

    shell::Builder builder;
    auto quitting = std::make_shared<std::atomic<bool>>(false);

    // The same port constant goes into SetupCapture below, which keeps the main window's URL and
    // the asset server in step.
    builder.plugin(std::make_unique<plugins::AssetServerPlugin>("localhost", asset_server_port));
    builder.plugin(std::make_unique<plugins::WindowStatePlugin>(
        std::vector<std::string>{std::string(mox::overlay_window_label)}));
    builder.plugin(std::make_unique<plugins::http::HttpPlugin>());
    builder.plugin(std::make_unique<plugins::NotificationPlugin>());
    builder.plugin(std::make_unique<plugins::OpenerPlugin>());
    builder.plugin(plugins::updater::make_updater_plugin());
    builder.invoke_handler(invoke_handler);
    builder.single_instance(on_second_start);

    SetupCapture capture{quitting, asset_server_port, std::move(options.update_transport)};
    builder.setup([capture](const shell::AppHandle& app) { return setup_app(app, capture); });

    auto app = builder.build(ctx, make_backend());
    if (!app) {
        fatal("error while building the application: " + app.error());
    }
    int code = app->run([quitting](const shell::AppHandle& handle, const shell::RunEvent& event) {
        on_run_event(handle, event, quitting);
    });
    // std::exit flushes C streams only after static destructors and atexit handlers, so pending
    // output is pushed out first.
    std::fflush(stdout);
    std::fflush(stderr);
    // std::exit does not unwind this stack frame: the destructors of builder, ctx and app do not
    // run here.
    std::exit(code);
}

} // namespace merrowtalk::app
