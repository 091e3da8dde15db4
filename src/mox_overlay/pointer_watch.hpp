#pragma once

#include "mox_overlay/engine.hpp"
#include "support/result.hpp"
#include "support/thread.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace merrowtalk::shell {
class AppHandle;
}

namespace merrowtalk::mox {

// What the pointer-watch thread reaches outside the Engine. None of it waits for the event loop:
// the thread is joined from the main thread.
class PointerWatchEnvironment {
public:
    virtual ~PointerWatchEnvironment() = default;
    virtual Result<bool> left_button_down() = 0;
    virtual bool overlay_window_exists() = 0;
    // Wall-clock milliseconds since 1970; 0 before.
    virtual std::uint64_t now_millis() = 0;
    virtual void poll_desktop_activity() = 0;
    // Queues the sync on the main thread.
    virtual void queue_sync() = 0;
    // Queues saving the overlay window's place on the main thread.
    virtual void queue_save_position() = 0;
};

struct PointerWatchTimings {
    std::chrono::milliseconds shown_wait{25};
    std::chrono::milliseconds hidden_wait{1000};
    std::uint64_t poll_period_ms = 1000;
};

// What the thread keeps between passes.
struct PointerWatchMemory {
    std::uint64_t last_poll = 0;
};

// One pass: ends a drag whose button is up (an unreadable button counts as up, so no drag
// outlives the pointer), polls the desktop at most once per period, runs the due expiries and
// queues a sync only when they changed something. Answers how long to wait for the next pass.
[[nodiscard]] std::chrono::milliseconds pointer_watch_pass(Engine& engine,
                                                           PointerWatchEnvironment& environment,
                                                           PointerWatchMemory& memory,
                                                           const PointerWatchTimings& timings);

// The pointer-watch thread, owned: it runs passes while the Engine is enabled and is joined by
// stop() or at the latest by the destructor.
class PointerWatcher {
public:
    PointerWatcher(std::shared_ptr<Engine> engine,
                   std::unique_ptr<PointerWatchEnvironment> environment,
                   PointerWatchTimings timings = {});
    ~PointerWatcher();
    PointerWatcher(const PointerWatcher&) = delete;
    PointerWatcher& operator=(const PointerWatcher&) = delete;

    // Ends the thread's loop, wakes it from its wait and joins it. Idempotent; main thread.
    void stop();

    pthread_t native_handle() const { return thread_.native_handle(); }

private:
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<std::atomic<bool>> stopping_;
    support::Thread thread_;
};

// Starts the program's pointer-watch thread once, kept in the application's state.
void start_pointer_watch(const shell::AppHandle& app);

// Stops and joins it, if it runs.
void stop_pointer_watch(const shell::AppHandle& app);

// The job the thread queues when a drag ends: the overlay window takes its regions' shape again
// and its place is saved (a failure is dropped).
void save_position_task(const shell::AppHandle& app);

} // namespace merrowtalk::mox
