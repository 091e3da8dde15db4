/*
 * Watches the desktop session and passes lock and sleep changes to apply_environment. One watch
 * per application feeds its readings into the shared DesktopConditions, and the unlock and wake-up
 * callbacks ask that state whether the session is still locked. The same readings drive the log
 * lines about sources the desktop lacks. watch_session_events sets up the shared state before
 * installing the watch, and unwatch_session_events takes the watch out again.
 */
#include "mox_overlay/platform/session_watcher.hpp"

#include "mox_overlay/lifecycle.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace merrowtalk::mox {
namespace {

using shell::DesktopSource;
using shell::SourceState;

// The installed watch. It is taken out whole to be removed, so it is removed once.
struct SessionWatchSlot {
    std::mutex mutex;
    std::unique_ptr<shell::DesktopSessionWatch> watch;
};

// The application's one T, registered on first use.
template <class T>
std::shared_ptr<T> shared_state(const shell::AppHandle& app) {
    if (auto found = app.try_state<T>()) {
        return found;
    }
    (void)app.manage(std::make_shared<T>());
    // Looked up again instead of returning the new object, so the caller gets the instance the
    // application really holds.
    return app.try_state<T>();
}

// What has been said of the sources this desktop lacks. Main thread.
struct MissingSourceLines {
    // The start-up line (or its silence) has been settled.
    bool started = false;
    // Indexed by shell::index_of and empty until say_missing_later logs that source; the start-up
    // line does not set it.
    std::array<std::optional<std::chrono::steady_clock::time_point>, shell::desktop_sources.size()>
        said_at{};
};

// "A", "A и B", "A, B и C".
std::string listed(const std::vector<std::string_view>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += i + 1 == items.size() ? " и " : ", ";
        }
        text += items[i];
    }
    return text;
}

// Once every source the desktop should have has answered: one line for those it lacks.
void say_missing_at_start(const DesktopConditions& conditions, MissingSourceLines& lines) {
    std::vector<std::string_view> phrases;
    std::vector<std::string> details;
    for (const DesktopSource source : shell::desktop_sources) {
        if (!expected_desktop_source(source)) {
            continue;
        }
        const shell::SourceReading reading = conditions.reading(source);
        if (reading.state == SourceState::pending) {
            // Leaving started false makes the next reading of an expected source try again, so the
            // line waits for the slowest of them.
            return;
        }
        if (reading.state == SourceState::absent) {
            phrases.push_back(watched_condition_phrase(source));
            // Sources that fail for the same reason share one detail: two absent sources with
            // equal details give two phrases and one reason.
            if (std::find(details.begin(), details.end(), reading.detail) == details.end()) {
                details.push_back(reading.detail);
            }
        }
    }
    // Set even when nothing is missing, so a later loss is reported by say_missing_later.
    lines.started = true;
    if (phrases.empty()) {
        return;
    }
    std::string why;
    for (const auto& detail : details) {
        why += why.empty() ? detail : "; " + detail;
    }
    support::log_line(support::LogTopic::mox, "Наблюдение за {} недоступно: {}", listed(phrases),
                      why);
}

// A source that goes away later is said on its own, at most once a second.
void say_missing_later(DesktopSource source, const shell::SourceReading& reading,
                       MissingSourceLines& lines) {
    auto& said_at = lines.said_at.at(shell::index_of(source));
    const auto now = std::chrono::steady_clock::now();
    // A skipped line is dropped, not postponed, and does not move said_at, so a source that keeps
    // coming and going cannot hold back its own next line.
    if (said_at && now - *said_at < std::chrono::seconds(1)) {
        return;
    }
    said_at = now;
    support::log_line(support::LogTopic::mox, "Наблюдение за {} недоступно: {}",
                      watched_condition_phrase(source), reading.detail);
}

// Picks the two sources that locked() asks. Unreadable counts as on there, so such a source keeps
// the session locked.
bool keeps_lock_unconfirmed(DesktopSource source, const shell::SourceReading& reading) {
    return (source == DesktopSource::session_lock || source == DesktopSource::screensaver) &&
           reading.state == SourceState::unreadable;
}

shell::DesktopSessionEvents events_for(const shell::AppHandle& app,
                                       const std::shared_ptr<DesktopConditions>& conditions) {
    shell::DesktopSessionEvents events;
    // Each call makes fresh lines, so a newly installed watch settles its start-up line anew. The
    // shared pointer lets the callback change them although its captures are constant.
    events.reading = [conditions, lines = std::make_shared<MissingSourceLines>()](
                         DesktopSource source, const shell::SourceReading& reading) {
        // Stored first, because say_missing_at_start reads this source back from conditions. The
        // previous reading lets the code below log a change of state and not each repeat of it.
        const shell::SourceReading previous = conditions->update(source, reading);
        // A lock its source said and cannot confirm now: said once, until the source answers.
        if (keeps_lock_unconfirmed(source, reading) && !keeps_lock_unconfirmed(source, previous)) {
            support::log_line(support::LogTopic::mox,
                              "Маскот остаётся скрытым, пока источник блокировки не ответит: {}",
                              reading.detail);
        }
        // The remaining sources may be absent on a normal desktop; their readings are stored above
        // but their absence is not logged.
        if (!expected_desktop_source(source)) {
            return;
        }
        if (!lines->started) {
            say_missing_at_start(*conditions, *lines);
        } else if (reading.state == SourceState::absent && previous.state != SourceState::absent) {
            say_missing_later(source, reading, *lines);
        }
    };
    // The application is reached weakly: the watch lives in its state.
    const shell::WeakAppHandle weak = app.downgrade();
    events.locked = [weak] {
        if (const auto live = weak.lock()) {
            // The lock signal is taken at its word, without waiting for a reading to confirm it.
            apply_environment(*live, true, std::nullopt, std::nullopt);
        }
    };
    // Whether the session is still locked after an unlock or a wake-up is the readings' word,
    // not the signal's.
    events.unlocked = [weak, conditions] {
        if (const auto live = weak.lock()) {
            apply_environment(*live, conditions->locked(), std::nullopt, std::nullopt);
        }
    };
    events.sleep = [weak, conditions](bool going) {
        if (const auto live = weak.lock()) {
            if (going) {
                apply_environment(*live, std::nullopt, true, std::nullopt);
            } else {
                // The end of sleep and the current lock state go in one call: with the screensaver
                // still on after a wake-up, this passes locked as true and sleeping as false.
                apply_environment(*live, conditions->locked(), false, std::nullopt);
            }
        }
    };
    return events;
}

} // namespace

shell::SourceReading DesktopConditions::update(DesktopSource source, shell::SourceReading reading) {
    std::lock_guard lock(mutex_);
    // Storing the new reading and fetching the old one happen under one lock, so two updates of a
    // source cannot both see the same previous reading.
    return std::exchange(readings_.at(shell::index_of(source)), std::move(reading));
}

SourceState DesktopConditions::state(DesktopSource source) const {
    std::lock_guard lock(mutex_);
    return readings_.at(shell::index_of(source)).state;
}

shell::SourceReading DesktopConditions::reading(DesktopSource source) const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller holds no reference to guarded data.
    return readings_.at(shell::index_of(source));
}

// Takes no lock itself; locked() and blocked() call it with mutex_ held. Unreadable counts as on,
// while pending and absent do not.
bool DesktopConditions::counts(DesktopSource source) const {
    const SourceState state = readings_.at(shell::index_of(source)).state;
    return state == SourceState::on || state == SourceState::unreadable;
}

bool DesktopConditions::locked() const {
    std::lock_guard lock(mutex_);
    // Both sources are read under one lock. An unreadable session_lock with the screensaver off
    // still answers true.
    return counts(DesktopSource::session_lock) || counts(DesktopSource::screensaver);
}

bool DesktopConditions::blocked() const {
    std::lock_guard lock(mutex_);
    return counts(DesktopSource::notification_inhibition) ||
           counts(DesktopSource::do_not_disturb) || counts(DesktopSource::fullscreen_window);
}

bool DesktopConditions::watching() const {
    std::lock_guard lock(mutex_);
    return watching_;
}

void DesktopConditions::set_watching(bool value) {
    std::lock_guard lock(mutex_);
    watching_ = value;
}

bool expected_desktop_source(DesktopSource source) {
    switch (source) {
    case DesktopSource::session_lock:
    case DesktopSource::sleep:
    case DesktopSource::screensaver:
    case DesktopSource::notification_inhibition:
        return true;
    case DesktopSource::do_not_disturb:
    case DesktopSource::fullscreen_window:
        // These two can be missing without a log line, and the start-up line does not wait for
        // them.
        return false;
    }
    return false;
}

// The phrases are in the instrumental case because the log lines put them after "Наблюдение за".
std::string_view watched_condition_phrase(DesktopSource source) {
    switch (source) {
    case DesktopSource::session_lock:
        return "блокировкой сессии";
    case DesktopSource::screensaver:
        return "хранителем экрана";
    case DesktopSource::sleep:
        return "сном компьютера";
    case DesktopSource::notification_inhibition:
        return "паузой уведомлений";
    case DesktopSource::do_not_disturb:
        return "режимом «Не беспокоить»";
    case DesktopSource::fullscreen_window:
        return "полноэкранными окнами";
    }
    return "desktop-сессией";
}

Status watch_session_events(const shell::AppHandle& app) {
    const auto slot = shared_state<SessionWatchSlot>(app);
    const auto conditions = shared_state<DesktopConditions>(app);
    {
        std::lock_guard lock(slot->mutex);
        // A repeated call succeeds without installing a second watch or applying the environment
        // again.
        if (slot->watch) {
            return {};
        }
    }
    auto watch = app.watch_desktop_session(events_for(app, conditions));
    // On failure the slot stays empty and watching stays unset, so a later call can try again.
    if (!watch) {
        return make_error(watch.error());
    }
    {
        std::lock_guard lock(slot->mutex);
        slot->watch = std::move(watch.value());
    }
    conditions->set_watching(true);
    // A session that was locked before the watch began may send no lock signal, so the readings
    // received so far are applied once here.
    apply_environment(app, conditions->locked(), std::nullopt, std::nullopt);
    return {};
}

void unwatch_session_events(const shell::AppHandle& app) {
    // Only looks the slot up, so ending a watch that was never set up registers nothing.
    const auto slot = app.try_state<SessionWatchSlot>();
    if (!slot) {
        return;
    }
    std::unique_ptr<shell::DesktopSessionWatch> watch;
    {
        std::lock_guard lock(slot->mutex);
        // The move leaves the slot empty: a second call has nothing to end, and
        // watch_session_events can install a new watch.
        watch = std::move(slot->watch);
    }
    if (const auto conditions = app.try_state<DesktopConditions>()) {
        conditions->set_watching(false);
    }
    // Ended outside the slot's lock: ending it may run the backend's own clean-up.
    watch.reset();
}

bool query_session_locked(const shell::AppHandle& app) {
    const auto conditions = app.try_state<DesktopConditions>();
    // Answers false before any watch was set up. After unwatch_session_events the last readings
    // remain, so the answer is then the last known one.
    return conditions && conditions->locked();
}

} // namespace merrowtalk::mox
