// An asset fetch on the page's kept-alive connection, without and with another local program
// attacking the asset server: opening connections as fast as it can, holding answers of a large
// asset that it never reads, asking for one byte of that asset at a time, pipelined, or making
// the server decode a bundle of the real chat's size again and again.
#include "context/asset_table.hpp"
#include "plugins/asset_server.hpp"
#include "support/asset_floods.hpp"
#include "support/connection_flood.hpp"
#include "support/large_text.hpp"
#include "unit/context/asset_test_table.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t large_size = 4u << 20;

enum Attack : int { none = 0, connections = 1, stalled_readers = 2, ranges = 3 };

const httplib::Headers page_headers{{"Accept-Encoding", "gzip, deflate, br"}};

// The asset server on `table`, and the page's connection to it, made and kept by a first fetch
// of "/app.js" before any attack, as a page that has loaded keeps it.
struct Page {
    explicit Page(const merrowtalk::testing::OwnedAssetTable& table) {
        const std::shared_ptr<const merrowtalk::context::AssetTable> shared(&table.table(),
                                                                            [](const auto*) {});
        if (!server.start_serving(shared, {}) || !server.serving()) {
            return;
        }
        client = std::make_unique<httplib::Client>("127.0.0.1", server.bound_port());
        client->set_keep_alive(true);
        auto first = client->Get("/app.js", page_headers);
        ready = first && first->status == 200;
    }

    std::uint16_t port() const { return server.bound_port(); }

    // Fetches "/app.js" every 20 ms, each fetch one iteration timed alone; answers the worst, and
    // counts the fetches tried again.
    double fetch_every_20ms(benchmark::State& state) {
        double worst = 0;
        for (auto _ : state) {
            const auto start = Clock::now();
            auto res = client->Get("/app.js", page_headers);
            // A browser sends a request again on a new connection when the server has closed
            // the kept one under it, before any answer came; so does this page, and the time
            // counts.
            if (!res &&
                (res.error() == httplib::Error::Read || res.error() == httplib::Error::Write)) {
                ++retried;
                res = client->Get("/app.js", page_headers);
            }
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            if (!res || res->status != 200) {
                const std::string why =
                    res ? "status " + std::to_string(res->status) : httplib::to_string(res.error());
                state.SkipWithError(("a fetch failed: " + why).c_str());
                break;
            }
            state.SetIterationTime(took);
            worst = std::max(worst, took);
            ++fetches;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return worst;
    }

    merrowtalk::plugins::AssetServerPlugin server{"localhost", 0};
    std::unique_ptr<httplib::Client> client;
    bool ready = false;
    long fetches = 0;
    long retried = 0;
};

// The argument picks the attack (0: none). The page fetches a small script every 20 ms on the
// connection it keeps, as a page loading its assets one after another; each fetch is timed
// alone, and the worst is counted, with the growth of the process's memory meanwhile.
void BM_AssetFetchDuringAFlood(benchmark::State& state) {
    static merrowtalk::testing::OwnedAssetTable table{
        std::map<std::string, std::string>{
            {"/index.html", "<p>x</p>"},
            {"/app.js", std::string(2000, 'a')},
            {"/large.bin", merrowtalk::testing::large_text(large_size)}},
        9};
    Page page(table);
    if (!page.ready) {
        state.SkipWithError("the server did not start, or its first fetch failed");
        return;
    }
    const std::uint16_t port = page.port();
    const long memory_before = merrowtalk::testing::resident_memory_kib().value_or(0);
    merrowtalk::testing::PeakMemory peak;
    std::optional<merrowtalk::testing::ConnectionFlood> flood;
    std::optional<merrowtalk::testing::StalledReaders> readers;
    std::optional<merrowtalk::testing::RangeFlood> range_flood;
    const auto began = Clock::now();
    switch (state.range(0)) {
    case connections:
        flood.emplace(port);
        break;
    case stalled_readers:
        readers.emplace(port, "/large.bin", 130);
        break;
    case ranges:
        range_flood.emplace(port, "/large.bin", large_size, 100);
        break;
    default:
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double worst = page.fetch_every_20ms(state);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (flood) {
        flood->stop();
        state.counters["flood_per_s"] = static_cast<double>(flood->connections()) / seconds;
    }
    if (readers) {
        readers->stop();
        state.counters["readers_opened"] = static_cast<double>(readers->opened());
    }
    if (range_flood) {
        range_flood->stop();
        state.counters["ranges_per_s"] = static_cast<double>(range_flood->answers()) / seconds;
    }
    state.counters["worst_ms"] = worst * 1000;
    state.counters["retried"] = static_cast<double>(page.retried);
    state.counters["memory_growth_mib"] = static_cast<double>(peak.stop() - memory_before) / 1024;
}
BENCHMARK(BM_AssetFetchDuringAFlood)
    ->ArgName("attack")
    ->Arg(none)
    ->Arg(connections)
    ->Arg(stalled_readers)
    ->Arg(ranges)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The server's own threads' CPU time so far, in seconds: the one that answers and those that
// decode (the attackers' threads, in this process too, are left out).
double server_cpu_seconds() {
    double ticks = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || (name != "asset-server" && name != "asset-decode")) {
            continue;
        }
        std::ifstream stat(task.path() / "stat");
        std::string text;
        std::getline(stat, text);
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> words;
        for (std::string word; fields >> word;) {
            words.push_back(word);
        }
        if (words.size() > 12) {
            ticks += std::stod(words[11]) + std::stod(words[12]);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The page's fetch of a small asset with Brotli (every 20 ms on the connection it keeps) without
// (argument 0) and with (1) 16 connections that walk over twelve 4 MiB scripts and an 8 MiB style
// sheet, asking for one byte of each and then for the whole without Brotli: more decoding than
// the cache holds, asked for as fast as it is answered. Counted: the page's worst fetch, and the
// server's CPU time per page fetch.
void BM_AssetFetchDuringADecodeThrash(benchmark::State& state) {
    static const auto files = [] {
        std::map<std::string, std::string> f{{"/index.html", "<p>x</p>"},
                                             {"/app.js", std::string(2000, 'a')}};
        for (int n = 1; n <= 12; ++n) {
            f["/large/script-" + std::to_string(n) + ".js"] =
                merrowtalk::testing::large_text(large_size);
        }
        f["/large/style.css"] = merrowtalk::testing::large_text(2 * large_size);
        return f;
    }();
    static merrowtalk::testing::OwnedAssetTable table{files, 5};
    Page page(table);
    if (!page.ready) {
        state.SkipWithError("the server did not start, or its first fetch failed");
        return;
    }
    std::vector<std::pair<std::string, std::size_t>> large;
    for (const auto& [key, content] : files) {
        if (key.starts_with("/large/")) {
            large.emplace_back(key, content.size());
        }
    }
    std::optional<merrowtalk::testing::DecodeThrash> thrash;
    if (state.range(0) == 1) {
        thrash.emplace(page.port(), large, 16);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double cpu_before = server_cpu_seconds();
    const double worst = page.fetch_every_20ms(state);
    const double cpu = server_cpu_seconds() - cpu_before;
    if (thrash) {
        thrash->stop();
        state.counters["thrash_answers"] = static_cast<double>(thrash->answers());
    }
    state.counters["worst_ms"] = worst * 1000;
    state.counters["retried"] = static_cast<double>(page.retried);
    state.counters["server_cpu_ms_per_fetch"] =
        page.fetches > 0 ? cpu * 1000 / static_cast<double>(page.fetches) : 0;
}
BENCHMARK(BM_AssetFetchDuringADecodeThrash)
    ->ArgName("thrash")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
