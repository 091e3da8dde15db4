#pragma once

#include "net/curl_loop.hpp"
#include "plugins/http/transfer.hpp"
#include "support/thread.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace merrowtalk::plugins::http {

// The client's thread and everything done on it: the transfers that curl drives, the answers to
// the callers that wait for them, the shared cookie jar's changes, and a thread that writes the
// cookie file when the jar has changed (at most once per `cookie_save_interval`), so that no
// transfer waits for the disk.
class HttpClient::Driver {
public:
    explicit Driver(HttpClient& client);

    ~Driver() { stop(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Runs `job` on the client's thread; false once it has stopped.
    bool post(std::function<void()> job) { return loop_.post(std::move(job)); }

    // Ends the thread after the jobs posted so far, and the cookie writer with it.
    void stop();

    void start_send(const std::shared_ptr<Transfer>& t, HeadAnswer done);

    void read(const std::shared_ptr<Transfer>& t, ChunkAnswer done);

    // Ends the transfer at once and answers whoever waits for it with `why`.
    void abort(const std::shared_ptr<Transfer>& t, const std::string& why);

private:
    void begin_hop(const std::shared_ptr<Transfer>& t);

    void detach(const std::shared_ptr<Transfer>& t);

    void hop_finished(const std::shared_ptr<Transfer>& t, CURLcode code);

    void follow_redirect(const std::shared_ptr<Transfer>& t);

    // A failure before the response's head: the caller of send learns it, and the id goes.
    void fail_head(const std::shared_ptr<Transfer>& t, const std::string& text);

    // A running transfer that its server holds up too long.
    void expire(const std::shared_ptr<Transfer>& t, const std::string& text);

    // Gives the waiting callers what there is for them.
    void serve(const std::shared_ptr<Transfer>& t);

    void serve_chunks(const std::shared_ptr<Transfer>& t);

    // The answer for the next read, or none while it must wait.
    std::optional<Result<BodyChunk>> next_chunk(Transfer& t);

    void after_pass();

    // Requests and responses that nobody has touched for long are dropped.
    void reap_idle(Clock::time_point now);

    // The final response was taken: what the request's hops did to their jars goes into the
    // shared one.
    void take_cookies(Transfer& t);

    void save_when_asked();

    HttpClient& client_;
    // The transfers that curl holds now.
    std::vector<std::shared_ptr<Transfer>> running_;
    Clock::time_point last_reap_ = Clock::now();
    std::mutex save_mutex_;
    std::condition_variable save_wake_;
    bool save_wanted_ = false;
    bool save_stop_ = false;
    support::Thread saver_;
    // Declared last: its thread ends before anything above goes.
    net::CurlLoop loop_;
};

} // namespace merrowtalk::plugins::http
