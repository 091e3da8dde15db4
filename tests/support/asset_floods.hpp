#pragma once

// Other local programs that attack the asset server with requests rather than bare connections.

#include "support/raw_http.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace merrowtalk::testing {

// The resident memory of process `pid` (of this one by default) in KiB; none once it is gone.
inline std::optional<long> resident_memory_kib(pid_t pid = 0) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return std::nullopt;
}

// The highest resident memory of process `pid` (this one by default), sampled every 50 ms from
// when the object is made until `stop`.
class PeakMemory {
public:
    explicit PeakMemory(pid_t pid = 0)
        : thread_([this, pid] {
              while (!stop_) {
                  if (const auto kib = resident_memory_kib(pid)) {
                      peak_ = std::max(peak_.load(), *kib);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    ~PeakMemory() { stop(); }
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;

    long stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

// Keeps `count` connections open that each ask for `path` (decoded: no Brotli offered) with a
// tiny receive buffer and never read the answer, so that every answer stays in flight. One that
// the server gives up is opened again at once.
class StalledReaders {
public:
    StalledReaders(std::uint16_t port, std::string path, int count) {
        thread_ = std::thread([this, port, path = std::move(path), count] {
            const std::string request =
                "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
            std::vector<std::unique_ptr<RawSocket>> open(static_cast<std::size_t>(count));
            while (!stop_) {
                for (auto& socket : open) {
                    if (socket && !socket->peer_gone()) {
                        continue;
                    }
                    socket = std::make_unique<RawSocket>(AF_INET, port, 4096);
                    if (socket->ok() && socket->send_all(request)) {
                        ++opened_;
                    } else {
                        socket.reset();
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~StalledReaders() { stop(); }
    StalledReaders(const StalledReaders&) = delete;
    StalledReaders& operator=(const StalledReaders&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // How many connections were opened, the first `count` included.
    long opened() const { return opened_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::thread thread_;
};

// `count` connections that each send requests for one byte of `path` (of `size` bytes) in
// pipelined batches, as a client that offers Brotli, and read the answers before the next batch.
class RangeFlood {
public:
    RangeFlood(std::uint16_t port, std::string path, std::size_t size, int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, port, path, size, i] { run(port, path, size, i); });
        }
    }
    ~RangeFlood() { stop(); }
    RangeFlood(const RangeFlood&) = delete;
    RangeFlood& operator=(const RangeFlood&) = delete;

    void stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    long answers() const { return answers_.load(); }

private:
    static constexpr int batch = 16;

    void run(std::uint16_t port, const std::string& path, std::size_t size, int seed) {
        std::size_t position = static_cast<std::size_t>(seed) * 7919;
        std::unique_ptr<RawSocket> socket;
        while (!stop_) {
            if (!socket) {
                socket = std::make_unique<RawSocket>(AF_INET, port);
            }
            std::string requests;
            for (int k = 0; k < batch; ++k) {
                position = (position + 104729) % size;
                const std::string byte = std::to_string(position);
                requests += "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                            "\r\nAccept-Encoding: gzip, deflate, br\r\nRange: bytes=" + byte + "-" +
                            byte + "\r\n\r\n";
            }
            if (!socket->ok() || !socket->send_all(requests) || !read_answers(*socket)) {
                socket.reset();
            }
        }
    }

    // Reads until the batch's answers have all come; false when the connection ends first.
    bool read_answers(const RawSocket& socket) {
        std::string stream;
        int seen = 0;
        char buffer[16384];
        while (seen < batch && !stop_) {
            pollfd p{socket.fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            stream.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t at = stream.find("HTTP/1.1 "); at != std::string::npos;
                 at = stream.find("HTTP/1.1 ")) {
                ++seen;
                ++answers_;
                stream.erase(0, at + 9);
            }
        }
        return true;
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> answers_{0};
    std::vector<std::thread> threads_;
};

} // namespace merrowtalk::testing
