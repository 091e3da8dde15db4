#pragma once

#include "net/connection_rules.hpp"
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

// Called once, from any thread, when what an answer waits for has come.
using Wake = std::function<void()>;

// Bytes of an answer's body that are ready to go, and what keeps them alive until they have.
struct BodyPiece {
    std::shared_ptr<const void> keep;
    std::span<const std::uint8_t> bytes;
};

// A body made while it goes out (an asset decoded as its client takes it). Used on the server's
// thread only; the server drops it once the answer is out or given up.
class BodySource {
public:
    BodySource() = default;
    virtual ~BodySource() = default;
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;

    enum class Outcome { ready, waiting, failed };
    struct Next {
        Outcome outcome = Outcome::failed;
        BodyPiece piece;
    };
    // Bytes from `offset` of the body on that are ready now, as many as are at hand in one piece.
    // When none are: `waiting`, and `wake` is called once some are or the body has failed. A body
    // that fails midway gets its connection reset: a cut answer must not pass for a whole one.
    virtual Next next(std::uint64_t offset, Wake wake) = 0;
};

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

    // Kept while a request waits, dropped when it stops waiting; dropping it unsubscribes.
    using Subscription = std::shared_ptr<void>;
    // The request cannot be answered yet: `subscribe` is called with a wake, and the request is
    // served again once the wake is called (within the answer's deadline).
    static Answer later(std::function<Subscription(Wake)> subscribe);
    bool is_later() const { return static_cast<bool>(subscribe_); }
    Subscription subscribe(Wake wake) const { return subscribe_(std::move(wake)); }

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
        source_.reset();
        body_ = bytes;
        size_ = bytes.size();
    }
    // A body of `size` bytes that `source` makes as it goes out.
    void set_stream_body(std::shared_ptr<BodySource> source, std::uint64_t size);

    // The body's length, announced before any of it goes.
    std::uint64_t body_size() const { return size_; }
    // Its bytes from `offset` on, as `BodySource::next` gives them.
    BodySource::Next next(std::uint64_t offset, Wake wake) const;
    // The body in memory; empty for a body made as it goes.
    std::span<const std::uint8_t> body() const { return body_; }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> held_;
    std::span<const std::uint8_t> body_;
    std::shared_ptr<BodySource> source_;
    std::uint64_t size_ = 0;
    std::function<Subscription(Wake)> subscribe_;
};

// An HTTP/1.1 server for GET-like requests on one thread of its own. It never waits on one
// client: every read and write is asynchronous, and when to give a connection up, and which one
// at the cap, follow `connection_rules.hpp`: a request head must arrive whole in time, an answer
// must be taken in time with its client taking some of it every so often, and a new connection is
// always let in by giving up the most expendable one.
//
// A connection given up, or closed, while its client has not taken all it was sent is reset, so
// that nothing it never took waits on in the kernel; with each connection's send buffer bounded,
// what the kernel holds for the server's answers is bounded by the connection cap.
//
// Request bodies are not read: a request that announces one is answered and its connection then
// closed, and one whose lengths disagree, or that has both a length and a transfer coding, is
// refused.
class Server {
public:
    // Runs on the server's thread, one request at a time. An answer to HEAD loses its body.
    using Handler = std::function<Answer(const RequestHead&)>;

    struct Limits : ConnectionLimits {
        // The kernel's send buffer of each connection (which the kernel doubles for its books).
        int send_buffer = 128 * 1024;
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
