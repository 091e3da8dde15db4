#pragma once

#include "net/http_head.hpp"
#include "support/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merrowtalk::net {

// What goes back for one request. Content-Length, "Connection: close" where due and
// "X-Content-Type-Options: nosniff" are added by the server.
class Answer {
public:
    Answer() = default;
    explicit Answer(int code) : status(code) {}
    // Moved, never copied: the body may be large.
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    Answer(Answer&&) = default;
    Answer& operator=(Answer&&) = default;
    ~Answer() = default;

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;

    void add_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
    // A body the answer holds; `offset`/`length` narrow it to a part.
    void set_body(std::vector<std::uint8_t> bytes);
    void set_body(std::vector<std::uint8_t> bytes, std::size_t offset, std::size_t length);
    // A part of bytes that others hold too (a cache, other answers): kept alive while the answer
    // goes out, never copied.
    void set_shared_body(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::size_t offset,
                         std::size_t length);
    // A body in memory that outlives the server (static data); nothing is copied.
    void set_static_body(std::span<const std::uint8_t> bytes) {
        held_.reset();
        body_ = bytes;
    }
    std::span<const std::uint8_t> body() const { return body_; }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> held_;
    std::span<const std::uint8_t> body_;
};

// An HTTP/1.1 server for GET-like requests on one thread of its own. It never waits on one
// client: every read and write is asynchronous, each request head must arrive whole within
// `head_deadline` of the connection's opening or of the previous answer (so an idle or
// trickling client is dropped however often it sends a byte), and each answer must be taken
// within `answer_deadline`, its client taking some of it at least every `stall_deadline`.
//
// Once `max_connections` are open, a new connection is still always served: it makes room by
// closing a connection that has not yet sent a whole request, else one lingering after its last
// answer, else one kept alive for its next request or being answered; of each kind the one that
// has gone longest without progress (a wait counts from its start, an answer from the last bytes
// its client took). So an answer whose client has stopped taking it goes before the connections
// of a page that is loading, and one still being taken goes last. An answer given up is reset,
// so that what its client never took does not wait on in the kernel.
//
// Request bodies are not read: a request that announces one is answered and its connection then
// closed, and one whose lengths disagree, or that has both a length and a transfer coding, is
// refused.
class Server {
public:
    // Runs on the server's thread, one request at a time. An answer to HEAD loses its body.
    using Handler = std::function<Answer(const RequestHead&)>;

    struct Limits {
        std::size_t max_connections = 128;
        std::chrono::milliseconds head_deadline{10'000};
        std::chrono::milliseconds answer_deadline{30'000};
        // An answer whose client takes none of its bytes for this long is given up.
        std::chrono::milliseconds stall_deadline{5'000};
        // How long a closing connection reads on after its last answer, so that unread request
        // bytes do not turn the close into a reset that destroys the answer in flight.
        std::chrono::milliseconds linger{2'000};
    };

    explicit Server(Handler handler);
    Server(Handler handler, Limits limits);
    // Stops serving, joins the thread and closes every socket.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on the numeric `address` at `port` (0: any free port), without sharing the port
    // with another listener; answers the port. Only before start().
    [[nodiscard]] Result<std::uint16_t> listen(std::string_view address, std::uint16_t port);
    // Serves every address listened on, from the server's own thread, named `thread_name` (at
    // most 15 bytes).
    void start(std::string_view thread_name = "http-server");

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What the server makes of the bytes a connection has received so far, apart from any socket:
// the answer to the first request in them.
struct Served {
    Answer answer;
    // How many bytes of the input the request took: its head only, as bodies are not read.
    std::size_t taken = 0;
    // A HEAD request: the answer goes without its body.
    bool head_only = false;
    // The connection carries no further request after this answer.
    bool close_after = false;
};

// The answer to the request at the start of `input`, or none while its head is incomplete. A
// whole head goes to `handler` (what it throws becomes a 500); one that cannot be served gets its
// error and ends the connection.
std::optional<Served> serve_next(std::string_view input, const Server::Handler& handler);

// The status line and header fields that go before `answer`'s body, with the blank line after
// them.
std::string answer_head(const Answer& answer, bool close_after);

// An answer with a short plain-text body.
Answer text_answer(int status, std::string_view text);

// The standard reason phrase of `status` ("Not Found"), or "Unknown".
std::string_view reason_phrase(int status);

} // namespace merrowtalk::net
