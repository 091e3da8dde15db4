#pragma once

#include "support/thread.hpp"

#include <chrono>
#include <condition_variable>
#include <curl/curl.h>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace merrowtalk::net {

// One thread that drives many curl transfers event by event through one multi handle: each
// transfer advances as its own server sends, so a slow or stalled server holds only its own
// transfer. Everything that touches a transfer runs on this thread, as a posted job or from one
// of the callbacks below.
class CurlLoop {
public:
    using Finished = std::function<void(CURLcode)>;

    // Starts the thread, named `thread_name` (at most 15 bytes). `after_pass` runs on it after
    // every pass over the transfers, and passes come at least every `max_wait` (for deadlines and
    // clean-up).
    CurlLoop(std::string_view thread_name, std::chrono::milliseconds max_wait,
             std::function<void()> after_pass);
    // Stops the thread (see stop()).
    ~CurlLoop();
    CurlLoop(const CurlLoop&) = delete;
    CurlLoop& operator=(const CurlLoop&) = delete;

    // Runs `job` on the loop's thread after the jobs posted before it. False, and the job dropped
    // unrun, once the loop has stopped. Any thread.
    bool post(std::function<void()> job);
    // Runs `last` on the loop's thread after every job posted so far, then ends the thread and
    // joins it; later jobs are refused. Idempotent; never from the loop's own thread.
    void stop(std::function<void()> last = {});

    // Loop thread only. Hands `easy` to curl; `finished` runs once curl is done with it (it is
    // then no longer attached). False when curl refused it.
    bool attach(CURL* easy, Finished finished);
    // Loop thread only. Takes `easy` back from curl unfinished; its `finished` never runs.
    void detach(CURL* easy);
    bool on_loop_thread() const { return thread_.is_current(); }

private:
    void run();
    void run_jobs(std::unique_lock<std::mutex>& lock);
    void read_finished();

    std::chrono::milliseconds max_wait_;
    std::function<void()> after_pass_;
    struct MultiDeleter {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::map<CURL*, Finished> attached_;

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    support::Thread thread_;
};

} // namespace merrowtalk::net
