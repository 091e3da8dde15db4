#pragma once

#include "net/header_text.hpp"
#include "net/transport.hpp"
#include "support/expected.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merrowtalk::net {

enum class RedirectPolicy {
    limited, // up to 10 redirects, HTTPS only
    none,    // a redirect answer is returned as it is
};

struct HttpClientSettings {
    // The whole request, from connecting to the last byte; zero means no limit.
    std::chrono::milliseconds timeout{0};
    RedirectPolicy redirects = RedirectPolicy::limited;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user_agent;
    TransportSettings transport;
};

struct HttpResponse {
    long status = 0;
    // "Content-Length" when it is an unsigned decimal of at most 64 bits.
    std::optional<std::uint64_t> content_length;
    // Empty when the status is outside 200 to 299 or a chunk sink took the body.
    std::string body;
};

// Takes each chunk of a successful answer's body, with the announced length; false stops the
// transfer with an error.
using ChunkSink =
    std::function<bool(std::string_view chunk, std::optional<std::uint64_t> content_length)>;

struct HttpGetOptions {
    ChunkSink sink; // when unset, the body is gathered into HttpResponse::body
    // A successful answer whose "Content-Length" announces more than this fails before its body
    // is read, and one whose body grows past it fails at that chunk; zero means no limit.
    std::uint64_t max_body = 0;
    std::stop_token stop; // a requested stop ends the transfer with an error
};

// Why a request failed.
enum class HttpFailure {
    client,      // the HTTP client could not be built or configured
    transport,   // connecting, TLS, sending or reading failed, or the body ended early
    timed_out,   // the request's time-out expired
    too_large,   // the body announced or passed the limit
    stopped,     // a stop was requested
    sink_refused // the chunk sink asked to stop
};

struct HttpError {
    HttpFailure kind;
    std::string text; // for people; callers decide by `kind`
};

using HttpResult = support::Expected<HttpResponse, HttpError>;

// One line of an answer's head as curl hands it over (its line end included): a status line
// ("HTTP/" in any case first), which starts a new answer (after an interim answer or a
// redirect), the line that ends the head (one that starts with a line end), or any other line.
enum class HeadLine { status, end, field };

// Reads one line of an answer's head: a status line forgets the announced length, a
// "Content-Length" field sets it (to none when its value is no length).
HeadLine read_head_line(std::string_view line, std::optional<std::uint64_t>& content_length);

// Whether a successful answer is refused before its body: it announced more than `max_body`
// bytes (zero means no limit).
bool announced_too_large(long status, std::optional<std::uint64_t> content_length,
                         std::uint64_t max_body);

// GET over HTTPS only, with certificate and host-name verification always on. A status outside
// 200 to 299 ends the transfer before its body and is answered as a response; transport
// failures, time-outs, truncated bodies, oversized bodies and stops are errors.
[[nodiscard]] HttpResult https_get(const std::string& url, const HttpClientSettings& settings,
                                   const HttpGetOptions& options = {});

} // namespace merrowtalk::net
