#pragma once

#include "context/access_records.hpp"
#include "net/transport.hpp"
#include "plugins/http/request.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace merrowtalk::net {
class CookieJar;
}

namespace merrowtalk::plugins::http {

struct ResponseHead {
    long status = 0;
    std::string status_text;
    std::string url;
    HeaderList headers;
};

struct BodyChunk {
    std::string data;
    bool done = false; // nothing follows this chunk
};

struct ClientSettings {
    // Where cookies are kept between runs; empty keeps them in memory only.
    std::filesystem::path cookie_file;
    // The trusted authorities and connect-to mappings (tests); empty in the program.
    net::TransportSettings transport;
    std::size_t max_requests = 16;
    std::uint64_t max_response_body = 32u << 20;
    std::size_t max_request_body = 16u << 20;
    std::size_t max_chunk = 64u << 10;
    // Received and not yet read by the page; beyond it the transfer waits for the page.
    std::size_t max_buffered = 1u << 20;
    std::chrono::milliseconds default_connect_timeout{30'000};
    // A request whose server sends nothing for this long fails.
    std::chrono::milliseconds stall_timeout{60'000};
    // A request that has not had its whole response this long after it was sent fails, however
    // steadily its server drips.
    std::chrono::milliseconds request_deadline{300'000};
    // A request or response that nobody touched for this long is dropped.
    std::chrono::milliseconds idle_lifetime{300'000};
    // How often deadlines and idle requests are looked at.
    std::chrono::milliseconds tick{250};
    // The cookie file is written at most once in this time, however often the cookies change.
    std::chrono::milliseconds cookie_save_interval{1000};
};

// The page's HTTP client: requests by id, each checked against its call's scope before it is
// sent and at every redirect, with certificate checks always on, cookies shared between
// requests and kept in the cookie file (mode 0600). One thread of its own drives every transfer
// event by event, so a slow server holds only its own request. Every method is callable from any
// thread and returns at once; the answers of `send` and `read_body` come through their callbacks,
// on the client's thread (or on the caller's when they can be given at once). A callback must
// not wait.
class HttpClient {
public:
    using HeadAnswer = std::function<void(Result<ResponseHead>)>;
    using ChunkAnswer = std::function<void(Result<BodyChunk>)>;

    explicit HttpClient(ClientSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Checks the request and registers it; answers its id. Nothing is sent yet.
    [[nodiscard]] Result<std::uint64_t> create(const RequestSpec& spec,
                                               const context::CommandScope& scope);
    // Sends the request; `done` gets the head of its final response (after redirects).
    void send(std::uint64_t id, HeadAnswer done);
    // `done` gets the next part of the response body; the request is gone once a chunk says it
    // is done.
    void read_body(std::uint64_t id, ChunkAnswer done);
    // Cancels the request or the reading of its body; a waiting send or read fails.
    [[nodiscard]] Status cancel(std::uint64_t id);

    // Writes the lasting cookies to the cookie file.
    [[nodiscard]] Status save_cookies();
    // Cancels everything, stops the client's thread and saves the cookies. Idempotent.
    void shutdown();

    std::size_t in_flight() const;

private:
    struct Transfer;
    class Driver;

    std::shared_ptr<Transfer> find(std::uint64_t id);
    void forget(const Transfer& transfer);

    ClientSettings settings_;
    std::unique_ptr<net::CookieJar> jar_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
    std::uint64_t next_id_ = 1;
    bool shut_down_ = false;
    // Declared last: its thread stops first, while everything it uses still exists.
    std::unique_ptr<Driver> driver_;
};

} // namespace merrowtalk::plugins::http
