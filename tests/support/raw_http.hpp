#pragma once

// A bare HTTP/1.1 client over loopback sockets, for tests that must send exactly the bytes they
// choose (a missing or doubled Host, a request that never ends) and see the answer as it came.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace merrowtalk::testing {

class RawSocket {
public:
    // Connects to 127.0.0.1 (AF_INET) or ::1 (AF_INET6); check ok(). A `receive_buffer` above
    // zero sets the socket's receive buffer before it connects, so the window stays that small.
    RawSocket(int family, std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return;
        }
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        int rc = -1;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    ~RawSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send_all(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads what arrives until the peer closes or `timeout` passes.
    std::string read_until_closed(std::chrono::milliseconds timeout) const {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return out;
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // True once the peer has closed or reset the connection, even while bytes it sent before
    // are still unread.
    bool peer_gone() const {
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // True while the peer has neither closed nor reset the connection (nothing is consumed).
    bool peer_open() const {
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

private:
    int fd_ = -1;
};

struct RawAnswer {
    int status = 0;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string body;

    std::size_t count(const std::string& name) const { return headers.count(name); }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Splits `stream` into the answers it holds, each body delimited by its Content-Length (none
// for answers to HEAD: pass `head` for those).
inline std::vector<RawAnswer> parse_answers(std::string_view stream, bool head = false) {
    std::vector<RawAnswer> answers;
    while (!stream.empty()) {
        const std::size_t end = stream.find("\r\n\r\n");
        if (end == std::string_view::npos || stream.substr(0, 5) != "HTTP/") {
            break;
        }
        RawAnswer answer;
        std::string_view head_text = stream.substr(0, end);
        stream.remove_prefix(end + 4);
        const std::size_t line_end = head_text.find("\r\n");
        const std::string_view status_line = head_text.substr(0, line_end);
        if (status_line.size() >= 12) {
            answer.status = std::stoi(std::string(status_line.substr(9, 3)));
        }
        head_text.remove_prefix(line_end == std::string_view::npos ? head_text.size()
                                                                   : line_end + 2);
        while (!head_text.empty()) {
            const std::size_t next = head_text.find("\r\n");
            const std::string_view line = head_text.substr(0, next);
            const std::size_t colon = line.find(':');
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            answer.headers.emplace(lower(line.substr(0, colon)), std::string(value));
            head_text.remove_prefix(next == std::string_view::npos ? head_text.size() : next + 2);
        }
        std::size_t length = 0;
        if (!head && answer.count("content-length")) {
            length = std::stoul(answer.header("content-length"));
        }
        answer.body = std::string(stream.substr(0, length));
        stream.remove_prefix(std::min(length, stream.size()));
        answers.push_back(std::move(answer));
    }
    return answers;
}

// Sends `request` as it is and reads until the server closes; none when nothing parseable came.
inline std::optional<RawAnswer>
raw_exchange(int family, std::uint16_t port, std::string_view request,
             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    RawSocket socket(family, port);
    if (!socket.ok() || !socket.send_all(request)) {
        return std::nullopt;
    }
    auto answers =
        parse_answers(socket.read_until_closed(timeout), request.substr(0, 5) == "HEAD ");
    if (answers.empty()) {
        return std::nullopt;
    }
    return std::move(answers.front());
}

// A client that sends a request line and then one header byte at a time, never ending its
// request: the connection is held open for as long as the server keeps it.
class SlowClient {
public:
    SlowClient(int family, std::uint16_t port, std::chrono::milliseconds interval)
        : socket_(family, port) {
        if (!socket_.ok() || !socket_.send_all("GET / HTTP/1.1\r\n")) {
            return;
        }
        started_ = true;
        thread_ = std::thread([this, interval] {
            while (!stop_) {
                for (auto waited = std::chrono::milliseconds(0); waited < interval && !stop_;
                     waited += std::chrono::milliseconds(10)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (!stop_ && !socket_.send_all("X")) {
                    return;
                }
            }
        });
    }
    ~SlowClient() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    bool started() const { return started_; }
    bool held_open() const { return socket_.peer_open(); }

private:
    RawSocket socket_;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace merrowtalk::testing
