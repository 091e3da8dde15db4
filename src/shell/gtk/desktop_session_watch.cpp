#include "shell/gtk/desktop_session_watch.hpp"

#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/session_sources/lock_feed.hpp"
#include "shell/gtk/session_sources/session_source.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace merrowtalk::shell::gtk {
namespace {

// Least time between two hand-overs of the watch's state to the program, so that a flood of
// signals costs one hand-over per interval; a change that hides the mascot goes at once.
constexpr gint64 delivery_interval_us = 100'000;

// Combines the services that feed one condition: one that is on or cannot be read wins, then
// one that reads off; the condition is absent only when every service is.
SourceReading merge(const std::map<std::string, SourceReading>& parts) {
    SourceReading best{SourceState::absent, ""};
    auto rank = [](SourceState state) {
        switch (state) {
        case SourceState::on:
            return 4;
        case SourceState::unreadable:
            return 3;
        case SourceState::off:
            return 2;
        case SourceState::pending:
            return 1;
        case SourceState::absent:
            return 0;
        }
        return 0;
    };
    std::string absent_detail;
    for (const auto& [name, reading] : parts) {
        if (reading.state == SourceState::absent) {
            absent_detail += absent_detail.empty() ? reading.detail : "; " + reading.detail;
        }
        if (rank(reading.state) > rank(best.state)) {
            best = reading;
        }
    }
    if (best.state == SourceState::absent) {
        best.detail = absent_detail;
    }
    return best;
}

// The sources of every condition, and the merge of what they say, handed to the program.
class GtkSessionWatch final : public DesktopSessionWatch, private SessionSink {
public:
    explicit GtkSessionWatch(DesktopSessionEvents events) : events_(std::move(events)) {}

    ~GtkSessionWatch() override {
        startup_.reset();
        delivery_.reset();
        // Each source ends its subscriptions: none calls back any more. The lock feed, which
        // calls the lock sources, goes after them.
        sources_.clear();
        lock_.reset();
    }
    GtkSessionWatch(const GtkSessionWatch&) = delete;
    GtkSessionWatch& operator=(const GtkSessionWatch&) = delete;

    // Subscribes everything; what is missing is reported from the first turn of the loop.
    void start(GObjectPtr<GDBusConnection> system, const std::string& system_error,
               GObjectPtr<GDBusConnection> session, const std::string& session_error) {
        // Held while the watch runs, as the sources' subscriptions live on them.
        system_ = std::move(system);
        session_ = std::move(session);
        lock_ = std::make_unique<LockFeed>(static_cast<SessionSink&>(*this));
        if (system_) {
            sources_.push_back(logind_source(*this, *lock_, system_.get()));
        } else {
            sources_.push_back(
                absent_source(*this, {{DesktopSource::session_lock, "bus", system_error},
                                      {DesktopSource::sleep, "bus", system_error}}));
        }
        if (session_) {
            for (auto& saver : screensaver_sources(*this, *lock_, session_.get())) {
                sources_.push_back(std::move(saver));
            }
            sources_.push_back(notification_server_source(*this, session_.get()));
            sources_.push_back(xfconf_source(*this, session_.get()));
        } else {
            sources_.push_back(absent_source(
                *this, {{DesktopSource::screensaver, "bus", session_error},
                        {DesktopSource::notification_inhibition, "bus", session_error},
                        {DesktopSource::do_not_disturb, "xfconf", session_error}}));
        }
        sources_.push_back(gnome_banners_source(*this));
        sources_.push_back(fullscreen_window_source(*this));
        startup_ = add_idle("merrowtalk: desktop-session readings", [this] {
            guarded("desktop-session start", [&] {
                for (const auto& source : sources_) {
                    source->first_readings();
                }
            });
        });
    }

    // Whether any source can be watched at all.
    bool anything() const {
        for (const auto& source : sources_) {
            if (source->reachable()) {
                return true;
            }
        }
        return false;
    }

private:
    // What the sources say is gathered here and handed over later, in one delivery: a burst of
    // signals ends in its last state, passed on once.

    void set(DesktopSource source, const std::string& part, SourceReading reading) override {
        auto& parts = parts_.at(index_of(source));
        parts[part] = std::move(reading);
        merged_.at(index_of(source)) = merge(parts);
        schedule_delivery(false);
    }

    void locked() override {
        lock_event_ = true;
        schedule_delivery(true);
    }
    void unlocked() override {
        lock_event_ = false;
        schedule_delivery(false);
    }
    void slept(bool going) override {
        sleep_event_ = going;
        schedule_delivery(going);
    }

    // `hides`: the change takes the mascot off the screen, which must not wait for the interval.
    void schedule_delivery(bool hides) {
        const gint64 since = g_get_monotonic_time() - delivered_at_;
        const bool prompt = (hides && !hidden_by_delivery_) || since >= delivery_interval_us;
        if (delivery_ && (delivery_prompt_ || !prompt)) {
            return;
        }
        delivery_prompt_ = prompt;
        auto deliver = [this] { this->deliver(); };
        if (prompt) {
            delivery_ = add_idle("merrowtalk: desktop-session delivery", deliver);
        } else {
            const auto wait_ms = static_cast<guint>((delivery_interval_us - since + 999) / 1000);
            delivery_ = add_timeout("merrowtalk: desktop-session delivery", wait_ms, deliver,
                                    G_PRIORITY_DEFAULT_IDLE);
        }
    }

    void deliver() {
        // Dropped when this returns: the source is the one running now.
        const GSourcePtr running = std::move(delivery_);
        delivered_at_ = g_get_monotonic_time();
        for (const DesktopSource source : desktop_sources) {
            const auto& merged = merged_.at(index_of(source));
            auto& reported = reported_.at(index_of(source));
            if (!merged || (reported && *reported == *merged)) {
                continue;
            }
            reported = merged;
            if (events_.reading) {
                events_.reading(source, *merged);
            }
        }
        if (const auto going = std::exchange(sleep_event_, std::nullopt)) {
            hidden_by_delivery_ = *going;
            if (events_.sleep) {
                events_.sleep(*going);
            }
        }
        if (const auto lock = std::exchange(lock_event_, std::nullopt)) {
            hidden_by_delivery_ = *lock;
            if (*lock && events_.locked) {
                events_.locked();
            } else if (!*lock && events_.unlocked) {
                events_.unlocked();
            }
        }
    }

    DesktopSessionEvents events_;
    GObjectPtr<GDBusConnection> system_;
    GObjectPtr<GDBusConnection> session_;
    // What the lock sources said of the lock; it outlives their links.
    std::unique_ptr<LockFeed> lock_;
    std::vector<std::unique_ptr<SessionSource>> sources_;

    std::array<std::map<std::string, SourceReading>, desktop_sources.size()> parts_{};
    // What the parts say now, and what the program was last told.
    std::array<std::optional<SourceReading>, desktop_sources.size()> merged_{};
    std::array<std::optional<SourceReading>, desktop_sources.size()> reported_{};
    // The last lock and sleep events not handed over yet.
    std::optional<bool> lock_event_;
    std::optional<bool> sleep_event_;
    GSourcePtr delivery_;
    bool delivery_prompt_ = false;
    gint64 delivered_at_ = 0;
    // The last delivery took the mascot away (a lock or the machine going to sleep).
    bool hidden_by_delivery_ = false;
    // The first readings, on the main loop; dropped unrun when the watch goes first.
    GSourcePtr startup_;
};

} // namespace

Result<std::unique_ptr<DesktopSessionWatch>> watch_desktop_session(DesktopSessionEvents events) {
    GErrorSlot system_error;
    GObjectPtr<GDBusConnection> system(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, system_error.out()));
    GErrorSlot session_error;
    GObjectPtr<GDBusConnection> session(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, session_error.out()));
    auto watch = std::make_unique<GtkSessionWatch>(std::move(events));
    watch->start(std::move(system), "no system bus: " + system_error.text("unknown"),
                 std::move(session), "no session bus: " + session_error.text("unknown"));
    if (!watch->anything()) {
        return make_error("no system bus, no session bus, no desktop settings, no X display");
    }
    return std::unique_ptr<DesktopSessionWatch>(std::move(watch));
}

} // namespace merrowtalk::shell::gtk
