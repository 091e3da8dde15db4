#pragma once

// Another local program that floods a loopback port with connections.

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <deque>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace merrowtalk::testing {

// Opens connections to the asset server as fast as it can, on both loopback addresses, each held
// open until a few hundred newer ones are: a local program that floods the port.
class ConnectionFlood {
public:
    explicit ConnectionFlood(std::uint16_t port) {
        for (int i = 0; i < 4; ++i) {
            threads_.emplace_back([this, port, family = i % 2 == 0 ? AF_INET : AF_INET6] {
                std::deque<int> open;
                while (!stop_) {
                    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (fd < 0) {
                        continue;
                    }
                    int rc = -1;
                    if (family == AF_INET) {
                        sockaddr_in a{};
                        a.sin_family = AF_INET;
                        a.sin_port = htons(port);
                        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                    } else {
                        sockaddr_in6 a{};
                        a.sin6_family = AF_INET6;
                        a.sin6_port = htons(port);
                        a.sin6_addr = in6addr_loopback;
                        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                    }
                    if (rc == 0) {
                        ++connections_;
                        open.push_back(fd);
                    } else {
                        ::close(fd);
                    }
                    while (open.size() > 150) {
                        ::close(open.front());
                        open.pop_front();
                    }
                }
                for (const int fd : open) {
                    ::close(fd);
                }
            });
        }
    }
    ~ConnectionFlood() { stop(); }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    void stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    long connections() const { return connections_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> connections_{0};
    std::vector<std::thread> threads_;
};

} // namespace merrowtalk::testing
