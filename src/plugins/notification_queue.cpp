/*
 * Feeds page notifications to the desktop's server a few at a time and answers each call once.
 * `show` puts a call's notifications in `waiting_` under one shared Job, and `pump` sends from the
 * front while slots are free and the capabilities are known. Answers come back through
 * `on_capabilities` and `on_shown`, which either pump again or fail what waits. Callbacks may call
 * straight back into the queue, so state is settled and items are taken out before a callback
 * runs.
 */
#include "plugins/notification_queue.hpp"

#include "context/app_context.hpp"
#include "plugins/notification.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <utility>

namespace merrowtalk::plugins {

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    // `text[end]` is in range because the text is longer than `max_bytes`. For the bytes 61 C3 A9
    // and a limit of 2, `end` steps from 2, a continuation byte, to 1, and "a" is left.
    std::size_t end = max_bytes;
    // Back to the start of the character that would be split: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end));
}

void NotificationQueue::Job::finish(const Status& status) {
    if (ended) {
        return;
    }
    // Set before the callback runs, so a nested `finish` on the same job does nothing. Several
    // queued items and in-flight callbacks can share one job, and the first to end it decides the
    // answer.
    ended = true;
    if (done) {
        Done answer = std::move(done);
        done = nullptr;
        answer(status);
    }
}

NotificationQueue::NotificationQueue(shell::WeakAppHandle app, NotificationLimits limits, Now now)
    : app_(std::move(app)), limits_(limits), now_(std::move(now)) {}

bool NotificationQueue::capabilities_known() const {
    // The optional is tested first, since `capabilities_since_` means nothing until an answer has
    // been stored.
    return capabilities_ && now_() - capabilities_since_ < limits_.capabilities_lifetime;
}

std::string NotificationQueue::timeout_error() const {
    return "the notification server did not answer within " +
           std::to_string(limits_.timeout.count()) + " ms";
}

void NotificationQueue::capabilities(CapabilitiesDone done) {
    if (capabilities_known()) {
        done(*capabilities_);
        return;
    }
    // Calls whose time ran out make room first.
    expire_waiting(now_());
    // Questions and notifications share one bound: with a limit of 512, 500 notifications and 12
    // questions leave no room for another.
    if (capability_waiters_.size() + waiting_.size() >= limits_.max_waiting) {
        done(make_error("too many calls are waiting for the notification server"));
        return;
    }
    // Queued before asking, because `ask_capabilities` answers the waiters at once when the
    // application is gone.
    capability_waiters_.push_back(std::move(done));
    ask_capabilities();
}

void NotificationQueue::ask_capabilities() {
    // One question serves all waiters; its answer reaches whoever joined meanwhile.
    if (asking_) {
        return;
    }
    auto app = app_.lock();
    if (!app) {
        on_capabilities(make_error("the application is shutting down"));
        return;
    }
    asking_ = true;
    std::weak_ptr<NotificationQueue> weak = weak_from_this();
    app->notification_capabilities(limits_.timeout,
                                   [weak](Result<std::vector<std::string>> answer) {
                                       if (auto self = weak.lock()) {
                                           self->on_capabilities(std::move(answer));
                                       }
                                   });
}

void NotificationQueue::on_capabilities(Result<std::vector<std::string>> answer) {
    // Cleared, and the new answer stored, before the waiters run, so that a waiter which asks
    // again meets the current state.
    asking_ = false;
    if (answer) {
        capabilities_ = answer.value();
        capabilities_since_ = now_();
    } else {
        capabilities_.reset();
    }
    // The list is taken out first, since a waiter may add to `capability_waiters_` and would upset
    // the loop.
    auto waiters = std::exchange(capability_waiters_, {});
    for (auto& waiter : waiters) {
        waiter(answer);
    }
    if (!answer) {
        fail_waiting(answer.error());
        return;
    }
    pump();
}

void NotificationQueue::show(std::vector<NotificationRequest> list, Done done) {
    // Without items nothing would ever bring `remaining` to zero, so an empty list succeeds here.
    if (list.empty()) {
        done({});
        return;
    }
    const auto now = now_();
    expire_waiting(now);
    // The first test keeps the subtraction from wrapping below zero. With a limit of 512 and a
    // list of 10, 502 waiting calls pass and 503 do not; a list is taken whole or refused whole.
    if (list.size() > limits_.max_waiting ||
        waiting_.size() + capability_waiters_.size() > limits_.max_waiting - list.size()) {
        done(make_error("too many notifications are waiting for the notification server"));
        return;
    }
    auto job = std::make_shared<Job>();
    job->done = std::move(done);
    job->remaining = list.size();
    job->deadline = now + limits_.timeout;
    for (auto& request : list) {
        waiting_.push_back(Item{job, std::move(request)});
    }
    pump();
}

void NotificationQueue::pump() {
    expire_waiting(now_());
    while (!waiting_.empty() && in_flight_ < limits_.max_in_flight) {
        if (!capabilities_known()) {
            // Items stay queued; `on_capabilities` pumps again or fails them.
            ask_capabilities();
            return;
        }
        auto app = app_.lock();
        if (!app) {
            fail_waiting("the application is shutting down");
            return;
        }
        // Taken off the queue before `finish` can run a callback that changes `waiting_`.
        Item item = std::move(waiting_.front());
        waiting_.pop_front();
        if (item.job->ended) {
            continue; // an earlier notification of the same call failed
        }
        const auto now = now_();
        if (item.job->deadline <= now) {
            item.job->finish(make_error(timeout_error()));
            continue;
        }
        // Rounded up, so that the server's time ends no earlier than the call's.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(item.job->deadline - now);
        const bool markup = std::find(capabilities_->begin(), capabilities_->end(),
                                      "body-markup") != capabilities_->end();
        // Counted before the call, so an answer that came within it would not take the unsigned
        // count below zero.
        ++in_flight_;
        std::weak_ptr<NotificationQueue> weak = weak_from_this();
        app->show_notification(content_of(item.request, markup), left,
                               [weak, job = item.job, now](const Status& status) {
                                   if (auto self = weak.lock()) {
                                       self->on_shown(job, now, status);
                                   } else {
                                       // With the queue gone, the page's call still gets its
                                       // answer from the job itself.
                                       job->finish(status);
                                   }
                               });
    }
}

void NotificationQueue::on_shown(const std::shared_ptr<Job>& job, Clock::time_point sent,
                                 const Status& status) {
    // The slot is freed first, or `pump` would still count it as taken.
    --in_flight_;
    if (status) {
        if (--job->remaining == 0) {
            job->finish({});
        }
        pump();
        return;
    }
    const auto now = now_();
    // A failure forgets the capabilities: the next notification asks whether a server is there.
    capabilities_.reset();
    if (now < job->deadline) {
        job->finish(status);
        // Whatever kept the server from answering keeps it from answering those behind.
        fail_waiting(status.error());
        return;
    }
    // The call ran out of time, after the server had `now - sent` for it: a waiting call with no
    // more time left than that would fare no better. Those with more still go in turn.
    job->finish(make_error(timeout_error()));
    // With a 3000 ms time-out, a call made at 0 and sent at 1000 fails at 3000 after 2000 ms with
    // the server. Waiting calls with deadlines up to 5000 end now; one made at 2500, due at 5500,
    // stays.
    expire_waiting(now + (now - sent));
    // The capabilities were just forgotten, so this asks for them again before sending what
    // remains.
    pump();
}

void NotificationQueue::expire_waiting(Clock::time_point limit) {
    // Calls join the queue in the order they were made, so their deadlines never go down along it.
    while (!waiting_.empty() &&
           (waiting_.front().job->ended || waiting_.front().job->deadline <= limit)) {
        Item item = std::move(waiting_.front());
        waiting_.pop_front();
        // Does nothing for a job that has already ended; such items are only cleared away.
        item.job->finish(make_error(timeout_error()));
    }
}

void NotificationQueue::fail_waiting(const std::string& error) {
    // Calls made from the callbacks below land in the emptied queue and do not fail with this
    // batch.
    auto dropped = std::exchange(waiting_, {});
    for (auto& item : dropped) {
        item.job->finish(make_error(error));
    }
}

shell::NotificationContent NotificationQueue::content_of(const NotificationRequest& request,
                                                         bool markup) {
    // Control characters go before the size is measured, so they use up none of the limit.
    // Escaping comes last, so a cut cannot split an entity; an escaped body may therefore exceed
    // `max_body_bytes`.
    std::string title = notification_text(request.title, true);
    std::string body = notification_text(request.body, false);
    if (title.size() > limits_.max_title_bytes || body.size() > limits_.max_body_bytes) {
        if (!cut_reported_) {
            cut_reported_ = true;
            support::log_line(support::LogTopic::notification,
                              "a page's notification was cut to {} bytes of title and {} of body "
                              "(said once)",
                              limits_.max_title_bytes, limits_.max_body_bytes);
        }
        title = cut_utf8(title, limits_.max_title_bytes);
        body = cut_utf8(body, limits_.max_body_bytes);
    }
    shell::NotificationContent content;
    if (auto app = app_.lock()) {
        content.app_name = app->context().config.product_name;
        content.desktop_entry = app->context().config.identifier;
    }
    content.summary = std::move(title);
    content.body = markup ? escape_markup(body) : std::move(body);
    return content;
}

} // namespace merrowtalk::plugins
