/*
 * Runs the automatic update check as a chain of timed passes rather than a thread that sleeps.
 * run_auto_check_loop starts the chain, and each run_pass looks at the state, checks if
 * auto_check_due says so, and has schedule_pass arm the next timer. The start time travels along
 * the chain as an argument. The chain ends when the service or application is gone or a stop is
 * requested, since no further pass is armed then.
 */
#include "desktop_updates/auto_check.hpp"

#include "desktop_updates/update_check.hpp"
#include "desktop_updates/update_service.hpp"

namespace merrowtalk::updates {
namespace {

constexpr std::uint64_t first_check_delay = 30;

void schedule_pass(const std::shared_ptr<DesktopUpdateService>& service,
                   std::uint64_t loop_started_at);

void run_pass(const std::weak_ptr<DesktopUpdateService>& weak, std::uint64_t loop_started_at) {
    auto service = weak.lock();
    if (!service || service->stop_token().stop_requested()) {
        return;
    }
    struct Seen {
        bool auto_check;
        std::optional<std::uint64_t> next_at;
        UpdatePhase phase;
    };
    // Copies the three values out, so the decision and the check itself run outside the with_state
    // callback.
    Seen seen = service->with_state([](ServiceState& state) {
        return Seen{state.auto_check, state.next_automatic_check_at, state.snapshot.state};
    });
    if (auto_check_due(seen.auto_check, seen.next_at, seen.phase, service->now_seconds(),
                       loop_started_at)) {
        (void)run_update_check(service, false);
    }
    // Armed only after run_update_check has returned, so two passes never wait on the timer at
    // once.
    schedule_pass(service, loop_started_at);
}

void schedule_pass(const std::shared_ptr<DesktopUpdateService>& service,
                   std::uint64_t loop_started_at) {
    if (service->stop_token().stop_requested()) {
        return;
    }
    auto app = service->app();
    if (!app) {
        return;
    }
    // The timer gets a weak pointer, since a shared one would keep the service alive from pass to
    // pass.
    std::weak_ptr<DesktopUpdateService> weak = service;
    (void)app->async_runtime().run_after(
        service->options().auto_check_poll,
        [weak, loop_started_at] { run_pass(weak, loop_started_at); });
}

} // namespace

bool auto_check_due(bool auto_check, std::optional<std::uint64_t> next_automatic_check_at,
                    UpdatePhase phase, std::uint64_t now, std::uint64_t loop_started_at) {
    if (!auto_check) {
        return false;
    }
    if (phase == UpdatePhase::downloading || phase == UpdatePhase::ready ||
        phase == UpdatePhase::installing) {
        return false;
    }
    if (next_automatic_check_at) {
        return now >= *next_automatic_check_at;
    }
    // The first comparison keeps the unsigned subtraction from wrapping if the clock was set back.
    // With a start at 1000, 1029 is too early and 1030 is due.
    return now > loop_started_at && now - loop_started_at >= first_check_delay;
}

void run_auto_check_loop(const std::shared_ptr<DesktopUpdateService>& service) {
    auto app = service->app();
    if (!app) {
        return;
    }
    std::weak_ptr<DesktopUpdateService> weak = service;
    app->async_runtime().spawn([weak] {
        if (auto started = weak.lock()) {
            schedule_pass(started, started->now_seconds());
        }
    });
}

} // namespace merrowtalk::updates
