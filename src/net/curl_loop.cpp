/*
 * Runs curl transfers on one thread around a multi handle. Other threads reach it by queueing jobs
 * under mutex_; each turn of run empties that queue, lets curl advance, delivers finished
 * transfers and sleeps until there is data, a timer or a wake. attached_ has no lock, so it may be
 * touched on the loop's thread only. stop sets its flag under the same mutex, and the thread
 * leaves once the queue is empty.
 */
#include "net/curl_loop.hpp"

#include "net/curl.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace merrowtalk::net {
namespace {

// No exception leaves the loop's thread: a job that throws is reported and the loop goes on.
template <class F>
void guarded(const char* what, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        support::log_line(support::LogTopic::http, "{} failed: {}", what, e.what());
    } catch (...) {
        support::log_line(support::LogTopic::http, "{} failed", what);
    }
}

// global_init has to come before the first handle; the constructor calls this before the thread
// exists.
CURLM* new_multi() {
    global_init();
    return curl_multi_init();
}

} // namespace

CurlLoop::CurlLoop(std::string_view thread_name, std::chrono::milliseconds max_wait,
                   std::function<void()> after_pass)
    : max_wait_(max_wait), after_pass_(std::move(after_pass)), multi_(new_multi()) {
    thread_ = support::start_thread(
        thread_name, [this] { run(); }, support::LogTopic::http);
}

CurlLoop::~CurlLoop() {
    stop();
}

bool CurlLoop::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !multi_) {
        return false;
    }
    jobs_.push_back(std::move(job));
    curl_multi_wakeup(multi_.get());
    return true;
}

void CurlLoop::stop(std::function<void()> last) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            if (last) {
                jobs_.push_back(std::move(last));
            }
            stopping_ = true;
            if (multi_) {
                curl_multi_wakeup(multi_.get());
            }
        }
    }
    if (thread_.joinable() && !on_loop_thread()) {
        thread_.join();
    }
}

bool CurlLoop::attach(CURL* easy, Finished finished) {
    if (!multi_ || curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
        return false;
    }
    attached_[easy] = std::move(finished);
    return true;
}

void CurlLoop::detach(CURL* easy) {
    auto it = attached_.find(easy);
    if (it == attached_.end()) {
        return;
    }
    curl_multi_remove_handle(multi_.get(), easy);
    // The callback may hold the last reference to the easy handle's owner.
    Finished dropped = std::move(it->second);
    // dropped outlives the erase, so the callback's destructor runs when the map is whole again
    // and may itself call detach.
    attached_.erase(it);
}

// Takes the lock held and returns it held, but lets go of it around each job, so a job can call
// post without deadlock.
void CurlLoop::run_jobs(std::unique_lock<std::mutex>& lock) {
    while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        guarded("an HTTP job", job);
        lock.lock();
    }
}

void CurlLoop::read_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // Both values are copied first: the message does not survive curl_multi_remove_handle.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi_.get(), easy);
        auto it = attached_.find(easy);
        if (it == attached_.end()) {
            continue;
        }
        // The entry is gone before the callback runs, so the callback may attach the same handle
        // again.
        Finished finished = std::move(it->second);
        attached_.erase(it);
        guarded("an HTTP transfer's end", [&] { finished(code); });
    }
}

void CurlLoop::run() {
    if (!multi_) {
        return;
    }
    std::unique_lock lock(mutex_);
    while (true) {
        run_jobs(lock);
        // Checked with the lock held and the queue empty: post refuses once the flag is set, so no
        // accepted job is left behind.
        if (stopping_) {
            break;
        }
        lock.unlock();
        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        read_finished();
        if (after_pass_) {
            guarded("an HTTP pass", after_pass_);
        }
        long wait = static_cast<long>(max_wait_.count());
        long curl_wait = -1;
        curl_multi_timeout(multi_.get(), &curl_wait);
        // curl gives -1 when it has no timer, and max_wait_ then stands alone. With max_wait_ at
        // 1000 ms, a curl timeout of 200 waits at most 200, and one of 0 does not wait.
        if (curl_wait >= 0) {
            wait = std::min(wait, curl_wait);
        }
        // A job posted meanwhile has woken the handle: the wait then ends at once.
        curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(std::max(wait, 0L)), nullptr);
        lock.lock();
    }
    lock.unlock();
    // Whatever curl still holds goes back unfinished; the owners drop it.
    while (!attached_.empty()) {
        detach(attached_.begin()->first);
    }
}

} // namespace merrowtalk::net
