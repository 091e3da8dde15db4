#pragma once

#include "shell/app.hpp"
#include "support/result.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::plugins {

// How far the program goes for a page's notifications. A desktop server shows a line of title
// and a few lines of body; a page may send any number of calls, and the server may hang.
struct NotificationLimits {
    // The longest a page's call waits for its answer, counted from when the page made it (a call
    // for several notifications has this in all). The server's capabilities, asked for anyone,
    // are waited for this long from when they are asked.
    std::chrono::milliseconds timeout{3000};
    // Notifications handed to the server and not yet answered.
    std::size_t max_in_flight = 8;
    // Notifications (and permission questions) waiting for their turn; more are refused at once.
    std::size_t max_waiting = 512;
    // Texts are cut to these many bytes, at a character's start, before any markup escaping.
    std::size_t max_title_bytes = 256;
    std::size_t max_body_bytes = 4096;
    // How long the server's capabilities are taken as known (a failed call forgets them).
    std::chrono::milliseconds capabilities_lifetime{30'000};
};

// One notification as the page asked for it.
struct NotificationRequest {
    std::string title;
    std::string body;
};

// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

// The page's notifications on their way to the desktop's notification server, on the main thread
// only. Nothing here waits: the server is asked through the shell, which answers within the time
// it is given, and a page's calls queue here, bounded, behind the ones the server has not
// answered yet. A call's time-out runs from when the page made it, wherever the call is: the
// server gets what is left of it, and a call whose time ran out while it waited is answered with
// the time-out's error and never sent. Waiting calls are looked at whenever the server answers
// one, which it does within its own call's time, so no call waits longer than its time-out and
// one answer. When the server fails a call outright (absent, gone) the calls waiting behind it
// fail with it; when it lets one run out of time, so do the waiting ones with no more time left
// than it had.
class NotificationQueue : public std::enable_shared_from_this<NotificationQueue> {
public:
    using Done = std::function<void(Status)>;
    using CapabilitiesDone = std::function<void(Result<std::vector<std::string>>)>;
    using Clock = std::chrono::steady_clock;
    // Tells the time: the steady clock's, or a test's.
    using Now = std::function<Clock::time_point()>;

    NotificationQueue(shell::WeakAppHandle app, NotificationLimits limits, Now now = Clock::now);

    // The server's capabilities; asks it when they are not known. Main thread.
    void capabilities(CapabilitiesDone done);
    // Shows `list` in order; `done` runs once: when all were shown, or at the first failure (the
    // rest are then not shown). Main thread.
    void show(std::vector<NotificationRequest> list, Done done);

    const NotificationLimits& limits() const { return limits_; }

private:
    struct Job {
        Done done;
        std::size_t remaining = 0;
        bool ended = false;
        // When the page made the call, plus the time-out.
        Clock::time_point deadline;

        void finish(const Status& status);
    };
    struct Item {
        std::shared_ptr<Job> job;
        NotificationRequest request;
    };

    void ask_capabilities();
    void on_capabilities(Result<std::vector<std::string>> answer);
    void pump();
    void on_shown(const std::shared_ptr<Job>& job, Clock::time_point sent, const Status& status);
    void fail_waiting(const std::string& error);
    // Answers the waiting calls whose deadline is at or before `limit`, with the time-out's error.
    void expire_waiting(Clock::time_point limit);
    std::string timeout_error() const;
    shell::NotificationContent content_of(const NotificationRequest& request, bool markup);
    bool capabilities_known() const;

    shell::WeakAppHandle app_;
    NotificationLimits limits_;
    Now now_;
    std::optional<std::vector<std::string>> capabilities_;
    Clock::time_point capabilities_since_;
    bool asking_ = false;
    std::vector<CapabilitiesDone> capability_waiters_;
    std::deque<Item> waiting_;
    std::size_t in_flight_ = 0;
    bool cut_reported_ = false;
};

} // namespace merrowtalk::plugins
