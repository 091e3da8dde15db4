/*
 * Carries requests from the send call to the last body chunk on one loop thread. start_send opens
 * the first hop, begin_hop hands its easy handle to the loop, and hop_finished either follows a
 * redirect into another hop or settles the request as complete or failed. serve passes the head
 * and then body pieces to waiting callers; after_pass repeats that between the loop's passes and
 * applies the time limits. Cookie changes gather in the transfer across its hops and are committed
 * with the final response, and a second thread then writes them to disk.
 */
#include "plugins/http/transfer_engine.hpp"

#include "net/cookie_jar.hpp"
#include "net/header_text.hpp"
#include "plugins/url_scope.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

#include <fmt/format.h>

namespace merrowtalk::plugins::http {

// Members declared before loop_ are built first, so a pass that runs while this body is still
// executing finds them ready. The saver exists only when there is a cookie file; stop copes with
// its absence through joinable.
HttpClient::Driver::Driver(HttpClient& client)
    : client_(client), loop_("http-client", client.settings_.tick, [this] { after_pass(); }) {
    if (!client.settings_.cookie_file.empty()) {
        saver_ = support::start_thread(
            "http-cookies", [this] { save_when_asked(); }, support::LogTopic::http);
    }
}

// The loop ends before the saver, because transfers on the loop are what ask for a save. The
// destructor calls this again, and the joinable test then skips the saver already joined.
void HttpClient::Driver::stop() {
    loop_.stop([this] {
        for (const auto& t : std::exchange(running_, {})) {
            abort(t, "the HTTP client has stopped");
        }
    });
    {
        std::lock_guard lock(save_mutex_);
        save_stop_ = true;
    }
    save_wake_.notify_all();
    if (saver_.joinable()) {
        saver_.join();
    }
}

// The phase moves one way, from created through sending to response, so a second send of the same
// id is refused. The deadline is fixed once, before the first hop, and therefore covers redirects
// and body together.
void HttpClient::Driver::start_send(const std::shared_ptr<Transfer>& t, HeadAnswer done) {
    t->touched = Clock::now();
    if (t->cancelled.load()) {
        done(make_error("the request was cancelled"));
        return;
    }
    if (t->phase != Transfer::Phase::created) {
        done(make_error("request " + std::to_string(t->id) + " was already sent"));
        return;
    }
    t->phase = Transfer::Phase::sending;
    t->head_waiter = std::move(done);
    t->deadline = t->touched + client_.settings_.request_deadline;
    t->redirects_left = t->spec.max_redirections;
    begin_hop(t);
}

void HttpClient::Driver::read(const std::shared_ptr<Transfer>& t, ChunkAnswer done) {
    t->touched = Clock::now();
    if (t->cancelled.load() || t->forgotten) {
        done(make_error("unknown request id " + std::to_string(t->id)));
        return;
    }
    if (t->phase != Transfer::Phase::response) {
        done(make_error("request " + std::to_string(t->id) + " has no response to read yet"));
        return;
    }
    t->chunk_waiters.push_back(std::move(done));
    serve(t);
}

// Leaves the client's map alone: reap_idle, for one, erases the id before it calls this. Waiters
// are moved out of the transfer before they run, so none is answered twice.
void HttpClient::Driver::abort(const std::shared_ptr<Transfer>& t, const std::string& why) {
    detach(t);
    t->forgotten = true;
    if (auto waiter = std::exchange(t->head_waiter, nullptr)) {
        waiter(make_error(why));
    }
    for (auto& waiter : std::exchange(t->chunk_waiters, {})) {
        waiter(make_error(why));
    }
}

void HttpClient::Driver::begin_hop(const std::shared_ptr<Transfer>& t) {
    const context::Url& target = t->target.parts;
    // The changes of earlier hops are passed along because the shared jar does not hold them
    // before the commit; without them the next hop would miss a cookie that the redirect has just
    // set.
    t->hop_cookies = client_.jar_->for_hop(
        net::HopRequest{target.host, target.path, target.scheme == "https", t->target.text.size()},
        &t->cookie_changes);
    if (Status s = t->configure(); !s) {
        fail_head(t, s.error());
        return;
    }
    if (!loop_.attach(t->easy.get(), [this, t](CURLcode code) { hop_finished(t, code); })) {
        fail_head(t, "cannot start the request");
        return;
    }
    t->attached = true;
    running_.push_back(t);
}

void HttpClient::Driver::detach(const std::shared_ptr<Transfer>& t) {
    if (t->attached) {
        t->attached = false;
        loop_.detach(t->easy.get());
    }
    std::erase(running_, t);
}

void HttpClient::Driver::hop_finished(const std::shared_ptr<Transfer>& t, CURLcode code) {
    t->attached = false;
    std::erase(running_, t);
    if (t->cancelled.load()) {
        return; // its cancellation answers the callers
    }
    if (t->redirect_pending) {
        follow_redirect(t);
        return;
    }
    if (!t->headers_complete) {
        fail_head(t, code != CURLE_OK ? t->failure_text(code) : "request failed: no answer");
        return;
    }
    if (code == CURLE_OK && !t->too_large && !t->headers_too_large) {
        // The hop's cookies are read out of the easy handle, so this has to come before the reset
        // below. With the handle gone, take_cookies would return without a commit.
        take_cookies(*t);
        t->complete = true;
    } else {
        t->failure = t->failure_text(code);
    }
    t->easy.reset();
    serve(t);
}

void HttpClient::Driver::follow_redirect(const std::shared_ptr<Transfer>& t) {
    if (t->redirects_left == 0) {
        fail_head(t, "request failed: too many redirects");
        return;
    }
    --t->redirects_left;
    auto next = parse_target(*t->location, t->target.handle.get());
    if (!next) {
        fail_head(t, "request failed: the redirect is not a valid address: " + next.error());
        return;
    }
    if (!url_in_scope(next->parts, t->scope)) {
        fail_head(t, "request failed: redirect to a URL outside the scope: " + next->text);
        return;
    }
    // What this hop set goes on with the request, and into the shared jar only with the final
    // response: a later hop may still be refused.
    client_.jar_->take_hop(t->easy.get(), t->hop_cookies, t->cookie_changes);
    const long status = t->status;
    // A POST answered with 302 goes on as a GET without body or content type. A PUT answered with
    // 302, or a request answered with 307 or 308, keeps its method and body.
    if ((status == 303 && t->method != "HEAD") ||
        ((status == 301 || status == 302) && t->method == "POST")) {
        t->method = "GET";
        t->body.reset();
        std::erase_if(t->page_headers, [](const auto& header) {
            return net::iequals(header.first, "content-type");
        });
    }
    // Credentials the page gave for one origin stay with it.
    if (!same_origin(t->target.parts, next->parts)) {
        std::erase_if(t->page_headers, [](const auto& header) {
            return net::iequals(header.first, "authorization") ||
                   net::iequals(header.first, "cookie");
        });
    }
    t->target = std::move(next.value());
    begin_hop(t);
}

void HttpClient::Driver::fail_head(const std::shared_ptr<Transfer>& t, const std::string& text) {
    detach(t);
    client_.forget(*t);
    t->forgotten = true;
    if (auto waiter = std::exchange(t->head_waiter, nullptr)) {
        waiter(make_error(text));
    }
}

// Once the head has been delivered, the failure can reach the caller only through a read: serve
// gives it to one that is waiting, otherwise it stays in failure until the next read.
void HttpClient::Driver::expire(const std::shared_ptr<Transfer>& t, const std::string& text) {
    if (t->phase == Transfer::Phase::sending) {
        fail_head(t, text);
        return;
    }
    detach(t);
    t->failure = text;
    serve(t);
}

void HttpClient::Driver::serve(const std::shared_ptr<Transfer>& t) {
    if (t->phase == Transfer::Phase::sending && t->headers_complete && !t->redirect_pending &&
        t->head_waiter) {
        t->phase = Transfer::Phase::response;
        t->touched = Clock::now();
        std::exchange(t->head_waiter, nullptr)(t->head());
    }
    serve_chunks(t);
    if (!t->attached) {
        return;
    }
    // Two thresholds keep the pause from flapping. With max_buffered at 256 and max_chunk at 64,
    // reading stops at 256 buffered bytes and resumes when fewer than 64 are left, not at 255.
    if (!t->paused && t->buffer.size() >= client_.settings_.max_buffered) {
        // Between passes, so that curl holds nothing back: the body waits in the socket.
        t->paused = curl_easy_pause(t->easy.get(), CURLPAUSE_RECV) == CURLE_OK;
    } else if (t->paused && t->buffer.size() < client_.settings_.max_chunk) {
        t->paused = false;
        curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
    }
}

void HttpClient::Driver::serve_chunks(const std::shared_ptr<Transfer>& t) {
    while (!t->chunk_waiters.empty()) {
        auto chunk = next_chunk(*t);
        if (!chunk) {
            return;
        }
        auto waiter = std::move(t->chunk_waiters.front());
        t->chunk_waiters.pop_front();
        t->touched = Clock::now();
        waiter(std::move(*chunk));
    }
}

std::optional<Result<BodyChunk>> HttpClient::Driver::next_chunk(Transfer& t) {
    if (t.forgotten) {
        return Result<BodyChunk>(make_error("unknown request id " + std::to_string(t.id)));
    }
    if (t.failure) {
        client_.forget(t);
        t.forgotten = true;
        return Result<BodyChunk>(make_error(*t.failure));
    }
    if (t.buffer.empty() && !t.complete) {
        return std::nullopt;
    }
    BodyChunk chunk;
    const std::size_t take = std::min(t.buffer.size(), client_.settings_.max_chunk);
    chunk.data = t.buffer.substr(0, take);
    t.buffer.erase(0, take);
    chunk.done = t.complete && t.buffer.empty();
    if (chunk.done) {
        client_.forget(t);
        t.forgotten = true;
    }
    return Result<BodyChunk>(std::move(chunk));
}

void HttpClient::Driver::after_pass() {
    const auto now = Clock::now();
    const ClientSettings& settings = client_.settings_;
    for (const auto& t : std::vector<std::shared_ptr<Transfer>>(running_)) {
        serve(t);
        if (!t->attached) {
            continue;
        }
        const std::uint64_t progress = t->header_bytes + t->received;
        // A paused transfer counts as progressing, so a slow page does not trip the stall timeout.
        // The overall deadline still runs during the pause.
        if (t->paused || progress != t->progress_seen) {
            t->progress_seen = progress;
            t->last_progress = now;
        }
        if (now > t->deadline) {
            expire(t, fmt::format("request failed: no whole answer within {:g} s",
                                  static_cast<double>(settings.request_deadline.count()) / 1000.0));
        } else if (now - t->last_progress > settings.stall_timeout) {
            expire(t, "request failed: the server stopped answering");
        }
    }
    if (now - last_reap_ >= settings.tick) {
        last_reap_ = now;
        reap_idle(now);
    }
}

void HttpClient::Driver::reap_idle(Clock::time_point now) {
    std::vector<std::shared_ptr<Transfer>> idle;
    {
        std::lock_guard lock(client_.mutex_);
        for (auto it = client_.transfers_.begin(); it != client_.transfers_.end();) {
            const auto& t = it->second;
            if (!t->head_waiter && t->chunk_waiters.empty() &&
                now - t->touched > client_.settings_.idle_lifetime) {
                t->cancelled = true;
                idle.push_back(t);
                it = client_.transfers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& t : idle) {
        abort(t, "the request was dropped: nobody used it for too long");
    }
}

void HttpClient::Driver::take_cookies(Transfer& t) {
    if (!t.easy) {
        return;
    }
    client_.jar_->take_hop(t.easy.get(), t.hop_cookies, t.cookie_changes);
    if (!client_.jar_->commit(t.cookie_changes)) {
        return;
    }
    if (!client_.settings_.cookie_file.empty()) {
        {
            std::lock_guard lock(save_mutex_);
            save_wanted_ = true;
        }
        save_wake_.notify_one();
    }
}

// With an interval of 5 s and changes at 0, 1 and 3 s, the first is written at once and the other
// two together at about 5 s. A stop ends the wait between writes early; a new change does not.
void HttpClient::Driver::save_when_asked() {
    const auto stopping = [this] { return save_stop_; };
    std::unique_lock lock(save_mutex_);
    while (true) {
        save_wake_.wait(lock, [this] { return save_wanted_ || save_stop_; });
        if (save_stop_) {
            return; // the client saves once more as it stops
        }
        // Cleared before the write, with the lock still held, so a change that arrives while the
        // file is being written sets it again and gets a later write.
        save_wanted_ = false;
        lock.unlock();
        if (Status saved = client_.save_cookies(); !saved) {
            support::log_line(support::LogTopic::http, "cookies not saved: {}", saved.error());
        }
        lock.lock();
        // Changes that come meanwhile are written together, once the time is up.
        if (save_wake_.wait_for(lock, client_.settings_.cookie_save_interval, stopping)) {
            return;
        }
    }
}

} // namespace merrowtalk::plugins::http
