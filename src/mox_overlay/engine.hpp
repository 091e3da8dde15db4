#pragma once

#include "mox_overlay/model/overlay_model.hpp"
#include "mox_overlay/region.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::shell {
class AppHandle;
}

namespace merrowtalk::mox {

// Where the overlay window's outer top-left corner is, in physical pixels, at a scale factor.
struct WindowPlacement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    double scale = 1.0;

    bool operator==(const WindowPlacement&) const = default;
};

// The overlay page's word that it rendered this epoch and revision.
struct ReadyAcknowledgement {
    std::string epoch;
    std::uint64_t revision = 0;

    bool operator==(const ReadyAcknowledgement&) const = default;
};

// Everything the Engine mutex guards: the model and the controller's window and pointer fields.
struct EngineState {
    OverlayModel model;
    std::optional<std::uint64_t> last_synced_revision;
    std::optional<WindowPlacement> applied_position;
    std::optional<WindowPlacement> placed_position;
    std::vector<Region> hit_regions;
    std::optional<ReadyAcknowledgement> ready_acknowledgement;
    // The shape last handed to the overlay window, so that an unchanged one is not sent again.
    std::optional<shell::WindowShape> window_shape;
    bool drag_pending = false;
    bool needs_placement = false;
    bool locked = false;
    bool sleeping = false;
    bool blocked = false;
    bool reset_placement = false;
    // When the environment line was last written, and whether a change waits to be written.
    std::optional<std::chrono::steady_clock::time_point> environment_said_at;
    bool environment_unsaid = false;
};

// How the overlay reaches the chat window, which belongs to the application: the application
// hands these over when it makes the overlay.
struct ChatWindowHooks {
    // The chat window exists, is visible and is not minimized.
    std::function<bool(const shell::AppHandle&)> visible;
    // Brings the chat window back from the tray, or makes it again.
    std::function<Status(const shell::AppHandle&)> show;
    // Captions the tray's items after the two windows' visibilities.
    std::function<void(const shell::AppHandle&, bool main_visible, bool overlay_visible)>
        caption_tray;
};

// The overlay's one shared object. Its mutex is the innermost lock of the program: a holder
// does memory work only (no window request, no emission, no request_sync).
class Engine {
public:
    // Holds the Engine mutex. If it is destroyed by an exception unwinding through its holder,
    // the mutex is marked and every later lock stops the process: the state may be half-changed.
    class Lock {
    public:
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock();

        EngineState* operator->() const { return &engine_->state_; }
        EngineState& operator*() const { return engine_->state_; }

        // Sleeps on the Engine's condition variable with the mutex released; woken by
        // request_sync, at shutdown or by the time-out.
        void wait_for(std::chrono::milliseconds timeout);

    private:
        friend class Engine;
        explicit Lock(Engine& engine);

        Engine* engine_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    Engine(OverlayModel model, ChatWindowHooks chat_window);

    [[nodiscard]] Lock lock();

    void wake_one() { condition_.notify_one(); }
    void wake_all() { condition_.notify_all(); }

    [[nodiscard]] bool enabled() const { return enabled_.load(); }
    // Clears the enabled flag for good; answers whether it was set.
    bool disable() { return enabled_.exchange(false); }

    // Set once when the Engine is made; read without the lock.
    [[nodiscard]] const ChatWindowHooks& chat_window() const { return chat_window_; }

    [[nodiscard]] bool shown() const { return shown_.load(); }
    // Answers the previous value.
    bool set_shown(bool value) { return shown_.exchange(value); }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool poisoned_ = false; // guarded by mutex_
    EngineState state_;
    const ChatWindowHooks chat_window_;
    std::atomic<bool> enabled_{true};
    std::atomic<bool> shown_{false};
};

// Builds the Engine around the initial model and registers it; a second call keeps the first.
void create_engine(const shell::AppHandle& app, ChatWindowHooks chat_window);

// The registered Engine. Asking before create_engine ran stops the process.
[[nodiscard]] std::shared_ptr<Engine> engine_of(const shell::AppHandle& app);

// Wakes the pointer-watch thread and runs the sync on the main thread: at once when called there
// (so a command's emission precedes its answer), else posted. Call with the Engine unlocked.
void request_sync(const shell::AppHandle& app);
// The same with the Engine in hand, for a thread that must not look it up.
void request_sync(const shell::AppHandle& app, Engine& engine);

// Records whether the main window is hidden to the tray and requests a sync either way.
void set_main_hidden_to_tray(const shell::AppHandle& app, bool hidden);

} // namespace merrowtalk::mox
