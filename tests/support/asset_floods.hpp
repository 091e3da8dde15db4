#pragma once

// Other local programs that attack the asset server with requests rather than bare connections.

#include "support/raw_http.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace merrowtalk::testing {

// The resident memory of process `pid` (of this one by default) in KiB, all of it or the line of
// /proc/<pid>/status that `field` names ("RssAnon:": what the process itself allocated); none once
// it is gone.
inline std::optional<long> resident_memory_kib(pid_t pid = 0, std::string_view field = "VmRSS:") {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            return std::stol(line.substr(field.size()));
        }
    }
    return std::nullopt;
}

// The highest resident memory of process `pid` (this one by default), sampled every 50 ms from
// when the object is made until `stop`; all of it, or what `field` names.
class PeakMemory {
public:
    explicit PeakMemory(pid_t pid = 0, std::string_view field = "VmRSS:")
        : thread_([this, pid, field = std::string(field)] {
              while (!stop_) {
                  if (const auto kib = resident_memory_kib(pid, field)) {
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

// Client threads that run until stopped and count the answers they read.
class FloodThreads {
public:
    FloodThreads() = default;
    ~FloodThreads() { stop(); }
    FloodThreads(const FloodThreads&) = delete;
    FloodThreads& operator=(const FloodThreads&) = delete;

    // Stops and joins the threads; a subclass calls it first thing as it goes, before the members
    // its threads use.
    void stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    long answers() const { return answers_.load(); }

protected:
    // Runs `client(i)` on a thread of its own for each i below `count`.
    template <class Client>
    void start(int count, Client client) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([client, i] { client(i); });
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> answers_{0};

private:
    std::vector<std::thread> threads_;
};

// `count` connections that each send requests for one byte of `path` (of `size` bytes) in
// pipelined batches, as a client that offers Brotli, and read the answers before the next batch.
class RangeFlood : public FloodThreads {
public:
    RangeFlood(std::uint16_t port, std::string path, std::size_t size, int count) {
        start(count, [this, port, path, size](int i) { run(port, path, size, i); });
    }
    ~RangeFlood() { stop(); }
    RangeFlood(const RangeFlood&) = delete;
    RangeFlood& operator=(const RangeFlood&) = delete;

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
};

// How long a request takes, and a count of those that failed.
struct FetchTimes {
    long fetches = 0;
    long failed = 0;
    double worst_ms = 0;
};

// Reads one whole answer (head and a Content-Length body) from `socket`; false when the
// connection ends first or `limit` passes.
inline bool read_one_answer(const RawSocket& socket, std::chrono::milliseconds limit,
                            std::string* first_line = nullptr) {
    std::string head;
    char c = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    const auto wait = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{socket.fd(), POLLIN, 0};
        return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    };
    while (!head.ends_with("\r\n\r\n")) {
        if (!wait() || ::recv(socket.fd(), &c, 1, 0) != 1) {
            return false;
        }
        head += c;
    }
    if (first_line != nullptr) {
        *first_line = head.substr(0, head.find("\r\n"));
    }
    const std::size_t at = lower(head).find("\r\ncontent-length:");
    std::size_t left = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    char buffer[65536];
    while (left > 0) {
        if (!wait()) {
            return false;
        }
        const ssize_t n = ::recv(socket.fd(), buffer, std::min(left, sizeof buffer), 0);
        if (n <= 0) {
            return false;
        }
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// `count` connections that walk over `assets` (path and decoded size), each asking in turn for
// one byte of an asset at a place of its own and then for the whole asset without Brotli, and
// reading every answer: more decoding than any cache holds, asked for as fast as it is answered.
class DecodeThrash : public FloodThreads {
public:
    DecodeThrash(std::uint16_t port, std::vector<std::pair<std::string, std::size_t>> assets,
                 int count)
        : assets_(std::move(assets)) {
        start(count, [this, port](int i) { run(port, i); });
    }
    ~DecodeThrash() { stop(); }
    DecodeThrash(const DecodeThrash&) = delete;
    DecodeThrash& operator=(const DecodeThrash&) = delete;

private:
    void run(std::uint16_t port, int seed) {
        const std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
        std::unique_ptr<RawSocket> socket;
        std::size_t position = static_cast<std::size_t>(seed) * 7919;
        for (std::size_t k = static_cast<std::size_t>(seed); !stop_; ++k) {
            const auto& [path, size] = assets_[k % assets_.size()];
            position = (position + 1'048'573) % size;
            const std::string byte = std::to_string(position);
            for (const std::string& extra :
                 {"Range: bytes=" + byte + "-" + byte + "\r\n", std::string()}) {
                if (!socket) {
                    socket = std::make_unique<RawSocket>(AF_INET, port);
                }
                if (!socket->ok() ||
                    !socket->send_all("GET " + path + " HTTP/1.1\r\n" + host +
                                      "Accept-Encoding: gzip, deflate\r\n" + extra + "\r\n") ||
                    !read_one_answer(*socket, std::chrono::seconds(30))) {
                    socket.reset();
                    continue;
                }
                ++answers_;
            }
        }
    }

    std::vector<std::pair<std::string, std::size_t>> assets_;
};

// Fetches `path` with Brotli every `interval` on a fresh connection each time, as a page's new
// connections do, and times each fetch.
class FreshFetches {
public:
    FreshFetches(std::uint16_t port, std::string path, std::chrono::milliseconds interval)
        : thread_([this, port, path = std::move(path), interval] {
              const std::string request = "GET " + path +
                                          " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                          "\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n";
              while (!stop_) {
                  const auto began = std::chrono::steady_clock::now();
                  RawSocket socket(AF_INET, port);
                  std::string status;
                  const bool ok = socket.ok() && socket.send_all(request) &&
                                  read_one_answer(socket, std::chrono::seconds(10), &status) &&
                                  status.starts_with("HTTP/1.1 200");
                  const double took = std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - began)
                                          .count();
                  {
                      const std::lock_guard lock(mutex_);
                      ++times_.fetches;
                      times_.failed += ok ? 0 : 1;
                      times_.worst_ms = std::max(times_.worst_ms, took);
                  }
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    ~FreshFetches() { stop(); }
    FreshFetches(const FreshFetches&) = delete;
    FreshFetches& operator=(const FreshFetches&) = delete;

    FetchTimes stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        const std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    FetchTimes times_;
    std::thread thread_;
};

// `count` connections that each ask for `path` with Brotli through a tiny receive buffer and
// never read a byte of the answer; held open until the object goes.
class UnreadAnswers {
public:
    UnreadAnswers(std::uint16_t port, const std::string& path, int count) {
        const std::string request = "GET " + path +
                                    " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                    "\r\nAccept-Encoding: br\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<RawSocket>(AF_INET, port, 4096);
            if (socket->ok() && socket->send_all(request)) {
                sockets_.push_back(std::move(socket));
            }
        }
    }
    std::size_t sent() const { return sockets_.size(); }

private:
    std::vector<std::unique_ptr<RawSocket>> sockets_;
};

} // namespace merrowtalk::testing
