#pragma once

#include "desktop_updates/update_snapshot.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace merrowtalk::updates {

class DesktopUpdateService;

// Whether the automatic check should run now: automatic checks on, a phase that allows it, and
// either the scheduled time reached or, with none scheduled, 30 s gone since the loop started.
bool auto_check_due(bool auto_check, std::optional<std::uint64_t> next_automatic_check_at,
                    UpdatePhase phase, std::uint64_t now, std::uint64_t loop_started_at);

// Starts the automatic check on the application's run time: every poll interval (a second) it
// looks at the state and runs a check when one is due, waiting for it before the next pause.
// The loop holds the service only while it looks and checks, so it ends with the service (or
// when the service is closed) instead of keeping it and the application alive.
void run_auto_check_loop(const std::shared_ptr<DesktopUpdateService>& service);

} // namespace merrowtalk::updates
