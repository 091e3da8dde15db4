/*
 * Runs an HTTP listener on one background thread, which the constructor starts once the socket
 * listens and the destructor stops and joins. Each pass of its poll loop accepts connections,
 * reads request heads, drops peers that are gone and drips when the time has come. The client list
 * belongs to that thread until the join, so it needs no lock; the stop flag and the request count
 * are used across threads while it runs, and are atomic.
 */
#pragma once

// A plain HTTP server on 127.0.0.1 that never finishes an answer: to every request it sends a
// status line and then one more header line every `interval`, as a hostile or broken server that
// keeps a client's stall timer from ever running out.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace merrowtalk::testing {

class DripServer {
public:
    explicit DripServer(std::chrono::milliseconds interval) : interval_(interval) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The port stays 0 here, so the system picks a free one; getsockname reads it back into
        // the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    // Joins before closing: the thread still polls these descriptors, and a closed number could be
    // reused under it.
    ~DripServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (const auto& client : clients_) {
            ::close(client.fd);
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }

    DripServer(const DripServer&) = delete;
    DripServer& operator=(const DripServer&) = delete;

    // 0 when the server could not listen.
    std::uint16_t port() const { return port_; }
    // Requests whose answer has begun to drip.
    int requests() const { return requests_.load(); }

private:
    struct Client {
        int fd;
        std::string head;
        bool answering = false;
        int lines = 0;
    };

    void run() {
        auto next_drip = std::chrono::steady_clock::now() + interval_;
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const auto& client : clients_) {
                fds.push_back({client.fd, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 20);
            if ((fds[0].revents & POLLIN) != 0) {
                // The listener is non-blocking, so this takes every waiting connection and ends
                // when accept4 answers -1.
                for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                    clients_.push_back({fd, {}});
                }
            }
            // Goes by the size of fds, not of clients_: connections accepted just above have no
            // poll entry yet and wait for the next pass. Entry 0 is the listener, so entry i
            // belongs to client i - 1.
            for (std::size_t i = 1; i < fds.size(); ++i) {
                Client& client = clients_[i - 1];
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) {
                    ::close(client.fd);
                    // Only marked here; erasing now would shift the indices that tie fds to
                    // clients_.
                    client.fd = -1;
                    continue;
                }
                client.head.append(buffer, static_cast<std::size_t>(n));
                // Searches all bytes so far, as the blank line may be split between two reads. A
                // connection is answered and counted once, whatever it sends later.
                if (!client.answering && client.head.find("\r\n\r\n") != std::string::npos) {
                    client.answering = true;
                    ++requests_;
                    send_text(client, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n");
                }
            }
            std::erase_if(clients_, [](const Client& client) { return client.fd < 0; });
            if (std::chrono::steady_clock::now() >= next_drip) {
                // Steps from the planned time, not from now, so small delays do not add up. The
                // schedule is common to all clients: one that asks just before a drip gets its
                // first line at once.
                next_drip += interval_;
                for (auto& client : clients_) {
                    if (client.answering) {
                        send_text(client, "X-Drip: " + std::to_string(++client.lines) + "\r\n");
                    }
                }
            }
        }
    }

    // Never blocks and raises no SIGPIPE when the peer is gone; a dead peer is found by the next
    // recv instead.
    static void send_text(const Client& client, const std::string& text) {
        (void)::send(client.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    std::chrono::milliseconds interval_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::vector<Client> clients_;
    std::thread thread_;
};

} // namespace merrowtalk::testing
