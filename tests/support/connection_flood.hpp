#pragma once

// Another local program that floods a loopback port with connections.

#include "support/raw_http.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace merrowtalk::testing {

// Opens connections to the asset server as fast as it can, on both loopback addresses, each held
// open until a few hundred newer ones are: a local program that floods the port.
class ConnectionFlood {
public:
    explicit ConnectionFlood(std::uint16_t port) {
        for (int i = 0; i < 4; ++i) {
            threads_.emplace_back([this, port, family = i % 2 == 0 ? AF_INET : AF_INET6] {
                std::deque<std::unique_ptr<RawSocket>> open;
                while (!stop_) {
                    auto socket = std::make_unique<RawSocket>(family, port);
                    if (socket->ok()) {
                        ++connections_;
                        open.push_back(std::move(socket));
                    }
                    while (open.size() > 150) {
                        open.pop_front();
                    }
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
