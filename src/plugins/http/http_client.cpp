/*
 * Keeps a table of HTTP requests by id and hands the work on each to a driver. Creating a request
 * checks it against the limits and the caller's scope and stores it; sending, reading and
 * cancelling find it by id and post a task to the driver. The table and the shut-down flag share
 * one mutex, which is released before anything is posted. Shutting down empties the table, aborts
 * what was in it, stops the driver and then saves the cookies.
 */
#include "plugins/http/http_client.hpp"

#include "net/cookie_jar.hpp"
#include "plugins/http/transfer_engine.hpp"
#include "plugins/url_scope.hpp"
#include "support/log.hpp"

namespace merrowtalk::plugins::http {

HttpClient::HttpClient(ClientSettings settings)
    : settings_(std::move(settings)), jar_(std::make_unique<net::CookieJar>()) {
    if (!settings_.cookie_file.empty()) {
        if (Status loaded = jar_->load(settings_.cookie_file); !loaded) {
            support::log_line(support::LogTopic::http, "cookies not restored: {}", loaded.error());
        }
    }
    // Created last because it receives this object, whose settings and jar are ready by now.
    // Cookies that fail to load are logged and do not prevent this.
    driver_ = std::make_unique<Driver>(*this);
}

HttpClient::~HttpClient() {
    shutdown();
}

std::size_t HttpClient::in_flight() const {
    std::lock_guard lock(mutex_);
    return transfers_.size();
}

// Returns a share of the transfer, so it stays alive for the caller even if another thread removes
// it from the table.
std::shared_ptr<HttpClient::Transfer> HttpClient::find(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(id);
    return it == transfers_.end() ? nullptr : it->second;
}

void HttpClient::forget(const Transfer& transfer) {
    // Declared before the lock so that it is destroyed after it: if this was the last share, the
    // transfer's destructor runs without the mutex held.
    std::shared_ptr<Transfer> dropped;
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(transfer.id);
    if (it != transfers_.end() && it->second.get() == &transfer) {
        dropped = std::move(it->second);
        transfers_.erase(it);
    }
}

Result<std::uint64_t> HttpClient::create(const RequestSpec& spec,
                                         const context::CommandScope& scope) {
    if (Status checked = check_request(spec, settings_.max_request_body); !checked) {
        return make_error(checked.error());
    }
    auto target = parse_target(spec.url, nullptr);
    if (!target) {
        return make_error(target.error());
    }
    if (!url_in_scope(target->parts, scope)) {
        return make_error("url not allowed by the scope: " + spec.url);
    }

    auto transfer = std::make_shared<Transfer>();
    transfer->spec = spec;
    transfer->scope = scope;
    // Points into this client, which must therefore outlive the transfer.
    transfer->settings = &settings_;
    transfer->target = std::move(target.value());
    transfer->method = standard_method(spec.method);
    transfer->body = spec.body;
    transfer->page_headers = spec.headers;

    std::lock_guard lock(mutex_);
    // Tested under the same lock as the insertion, so no transfer can enter the table after
    // shutdown() has emptied it.
    if (shut_down_) {
        return make_error("the HTTP client has stopped");
    }
    // Requests created but not yet sent count as well, as they hold a place from here until
    // removed.
    if (transfers_.size() >= settings_.max_requests) {
        return make_error("too many requests in flight (at most " +
                          std::to_string(settings_.max_requests) + ")");
    }
    transfer->id = next_id_++;
    transfers_.emplace(transfer->id, transfer);
    return transfer->id;
}

void HttpClient::send(std::uint64_t id, HeadAnswer done) {
    auto t = find(id);
    if (!t) {
        done(make_error("unknown request id " + std::to_string(id)));
        return;
    }
    // Shared between the task and this function: if the callback were moved into the task, nothing
    // would be left to answer with when post() refuses it.
    auto answer = std::make_shared<HeadAnswer>(std::move(done));
    if (!driver_->post([this, t, answer] { driver_->start_send(t, std::move(*answer)); })) {
        (*answer)(make_error("the HTTP client has stopped"));
    }
}

void HttpClient::read_body(std::uint64_t id, ChunkAnswer done) {
    auto t = find(id);
    if (!t) {
        done(make_error("unknown request id " + std::to_string(id)));
        return;
    }
    auto answer = std::make_shared<ChunkAnswer>(std::move(done));
    if (!driver_->post([this, t, answer] { driver_->read(t, std::move(*answer)); })) {
        (*answer)(make_error("the HTTP client has stopped"));
    }
}

Status HttpClient::cancel(std::uint64_t id) {
    std::shared_ptr<Transfer> t;
    {
        std::lock_guard lock(mutex_);
        auto it = transfers_.find(id);
        if (it == transfers_.end()) {
            return make_error("unknown request id " + std::to_string(id));
        }
        // Taken out at once, so a second cancel, or a later send or read, finds the id unknown.
        t = std::move(it->second);
        transfers_.erase(it);
    }
    // Set before posting, so the mark is there even when the driver no longer takes the abort
    // task.
    t->cancelled = true;
    (void)driver_->post([this, t] { driver_->abort(t, "the request was cancelled"); });
    return {};
}

void HttpClient::shutdown() {
    std::map<std::uint64_t, std::shared_ptr<Transfer>> dropped;
    {
        std::lock_guard lock(mutex_);
        // Makes repeated calls harmless, such as the destructor's after an explicit shutdown.
        if (shut_down_) {
            return;
        }
        shut_down_ = true;
        dropped.swap(transfers_);
    }
    for (auto& [id, t] : dropped) {
        t->cancelled = true;
        (void)driver_->post([this, t = t] { driver_->abort(t, "the request was cancelled"); });
    }
    // Comes after the aborts are posted, and before the cookies are saved.
    driver_->stop();
    if (Status saved = save_cookies(); !saved) {
        support::log_line(support::LogTopic::http, "cookies not saved: {}", saved.error());
    }
}

Status HttpClient::save_cookies() {
    if (settings_.cookie_file.empty()) {
        return {};
    }
    return jar_->save(settings_.cookie_file);
}

} // namespace merrowtalk::plugins::http
