#pragma once

// A plain HTTP server on 127.0.0.1 that answers with exactly the bytes a test chose, well formed
// or not: one connection at a time, it reads the request (its head and a body of the announced
// length), writes the next of its answers (an empty "200 OK" once they are used up) and closes
// the connection.

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace merrowtalk::testing {

class AnswerServer {
public:
    // Listens on `port` when it is free, else on any port. The server closes each connection
    // first, which leaves the connection's port waiting a while: a program that makes many
    // servers one after the other keeps to one port rather than use up the others.
    explicit AnswerServer(std::vector<std::string> answers, std::uint16_t port = 0)
        : answers_(std::move(answers)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) {
            return;
        }
        const int reuse = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        if ((port == 0 || !bind_to(port)) && !bind_to(0)) {
            return;
        }
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~AnswerServer() {
        stopping_ = true;
        if (listener_ >= 0) {
            ::shutdown(listener_, SHUT_RDWR);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }

    AnswerServer(const AnswerServer&) = delete;
    AnswerServer& operator=(const AnswerServer&) = delete;

    // 0 when the server could not listen.
    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Connections answered (or begun) so far.
    std::size_t served() const {
        std::lock_guard lock(mutex_);
        return served_;
    }

private:
    bool bind_to(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    static constexpr std::string_view last_answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

    void serve() {
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                answer = served_ < answers_.size() ? answers_[served_] : std::string(last_answer);
                ++served_;
            }
            if (read_request(connection)) {
                write_all(connection, answer);
            }
            ::shutdown(connection, SHUT_RDWR);
            ::close(connection);
        }
    }

    // Reads up to the end of the request; false when the client went away or took too long.
    static bool read_request(int connection) {
        std::string request;
        std::size_t needed = std::string::npos;
        char buffer[4096];
        while (needed == std::string::npos || request.size() < needed) {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, 2000) <= 0) {
                return false;
            }
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return false;
            }
            request.append(buffer, static_cast<std::size_t>(got));
            const std::size_t head_end = request.find("\r\n\r\n");
            if (needed == std::string::npos && head_end != std::string::npos) {
                needed = head_end + 4;
                std::string head = request.substr(0, head_end);
                for (char& c : head) {
                    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                }
                const std::size_t field = head.find("\r\ncontent-length:");
                if (field != std::string::npos) {
                    needed += std::strtoull(head.c_str() + field + 17, nullptr, 10);
                }
            }
        }
        return true;
    }

    static void write_all(int connection, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    std::vector<std::string> answers_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::size_t served_ = 0;
    std::thread thread_;
};

} // namespace merrowtalk::testing
