#pragma once

#include "app/command_bodies.hpp"
#include "app/command_table.hpp"
#include "shell/app.hpp"

#include <memory>

namespace merrowtalk::app {

// Hands an own command to its row. Answers false, leaving `invoke` untouched, when the name is
// none of the table's. A handled call is answered exactly once: at once, or from a task on the
// application's worker pool for the rows that run there. Called on the main thread.
bool dispatch_command(const shell::AppHandle& app, shell::Invoke& invoke,
                      const CommandBodies& bodies = program_bodies());

// The shell's handler for own commands; rejects a name it does not know.
void invoke_handler(const shell::AppHandle& app, shell::Invoke invoke);

// The same with other bodies (tests, benchmarks).
shell::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandBodies> bodies);

} // namespace merrowtalk::app
