#pragma once

#include "net/cookie_store.hpp"
#include "net/curl.hpp"
#include "plugins/http/http_client.hpp"
#include "plugins/http/target.hpp"

#include <atomic>
#include <chrono>
#include <deque>

namespace merrowtalk::plugins::http {

using Clock = std::chrono::steady_clock;

// One request of the client, from its creation to its last chunk: what the page asked for, the
// hop under way with its own easy handle, and the answer as it arrives.
struct HttpClient::Transfer {
    enum class Phase { created, sending, response };

    std::uint64_t id = 0;
    RequestSpec spec;
    context::CommandScope scope;
    const ClientSettings* settings = nullptr;
    // Set by the thread that cancels; everything else below belongs to the client's thread.
    std::atomic<bool> cancelled{false};

    Phase phase = Phase::created;
    Clock::time_point touched = Clock::now();
    Clock::time_point deadline;
    HeadAnswer head_waiter;
    std::deque<ChunkAnswer> chunk_waiters;

    // The request as it stands at the present hop.
    Target target;
    std::string method;
    std::optional<std::string> body;
    HeaderList page_headers;
    unsigned redirects_left = 0;
    net::EasyHandle easy; // one per hop
    bool attached = false;
    net::StringList header_list;
    net::StringList connect_to;
    // What the hop's own jar started with, and what the hops so far changed in theirs: that
    // reaches the shared jar only once the final response is taken, so a request refused at any
    // hop leaves the shared jar as it was.
    std::vector<net::CookieLine> hop_cookies;
    net::CookieChanges cookie_changes;

    // The answer of the present hop.
    long status = 0;
    std::string status_text;
    HeaderList headers;
    std::size_t header_bytes = 0;
    std::optional<std::string> location;
    bool headers_complete = false;
    bool redirect_pending = false;
    bool headers_too_large = false;
    std::string buffer;
    std::uint64_t received = 0;
    bool too_large = false;
    // Reading from the server waits until the page has read what is buffered.
    bool paused = false;
    std::uint64_t progress_seen = 0;
    Clock::time_point last_progress;
    char error_text[CURL_ERROR_SIZE] = {};

    // How it ended: the body whole, or a failure; neither while it runs.
    bool complete = false;
    std::optional<std::string> failure;
    // Its id is gone: every later read is answered as for an unknown id.
    bool forgotten = false;

    void reset_answer();

    // curl's callbacks for the answer's head and body; `user` is the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);

    // Points a fresh easy handle at the current target with the current method and body, and
    // with a cookie jar of its own that holds `hop_cookies`.
    Status configure();

    std::string failure_text(CURLcode result) const;

    ResponseHead head() const;
};

} // namespace merrowtalk::plugins::http
