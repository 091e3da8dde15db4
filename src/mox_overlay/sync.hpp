#pragma once

#include "mox_overlay/engine.hpp"
#include "mox_overlay/snapshot.hpp"
#include "support/result.hpp"

#include <optional>

namespace merrowtalk::shell {
class AppHandle;
class Window;
} // namespace merrowtalk::shell

namespace merrowtalk::mox {

// What one sync run takes from the Engine in a single locked step.
struct SyncRun {
    OverlaySnapshot snapshot;
    bool emit = false;            // the revision differs from the last one handled
    bool needs_placement = false; // taken and cleared
    std::optional<ReadyAcknowledgement> acknowledgement;
};

// Runs the due expiries, builds the snapshot, decides the emission and records its revision as
// handled, takes the needs-placement flag and copies the ready acknowledgement.
[[nodiscard]] SyncRun take_sync_run(EngineState& state, std::uint64_t now);

// Shows the overlay window without giving it the keyboard focus.
[[nodiscard]] Status show_window_no_activate(const shell::Window& window);

// Brings the overlay window and both pages up to date with the Engine. Main thread only; does
// nothing once the overlay is disabled.
void sync_overlay(const shell::AppHandle& app);

} // namespace merrowtalk::mox
