#pragma once

#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "net/transport.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace merrowtalk::app {

using BackendFactory = std::function<std::unique_ptr<shell::Backend>()>;
using ContextBuilder = std::function<Result<context::AppContext>()>;

// What a build of the program sets beyond its configuration. The program sets nothing; test builds
// reach a local update host under the update host's name and trust that host's authority.
struct RunOptions {
    net::TransportSettings update_transport;
};

// The program: prepares the environment, builds the context, registers the plug-ins and runs the
// event loop. Never returns: the process ends with the loop's exit code.
[[noreturn]] void run(context::AssetTable assets, const BackendFactory& make_backend,
                      RunOptions options = {});

// Runs `build` on a thread of its own with an 8 MiB stack and joins it at once. Ends the process
// with code 101 when the thread cannot be made or the build fails.
context::AppContext build_context_on_thread(ContextBuilder build);

// The run callback: marks the program as quitting on the exit request and the final exit, and
// shuts the overlay down on the final exit.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event,
                  const std::shared_ptr<std::atomic<bool>>& quitting);

} // namespace merrowtalk::app
