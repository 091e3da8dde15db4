// An asset fetch on the page's kept-alive connection, without and with another local program
// attacking the asset server: opening connections as fast as it can, holding answers of a large
// asset that it never reads, or asking for one byte of that asset at a time, pipelined.
#include "context/asset_table.hpp"
#include "plugins/asset_server.hpp"
#include "support/asset_floods.hpp"
#include "support/connection_flood.hpp"
#include "support/large_text.hpp"
#include "unit/context/asset_test_table.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <httplib.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t large_size = 4u << 20;

enum Attack : int { none = 0, connections = 1, stalled_readers = 2, ranges = 3 };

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
    std::shared_ptr<const merrowtalk::context::AssetTable> shared(&table.table(),
                                                                  [](const auto*) {});
    merrowtalk::plugins::AssetServerPlugin server("localhost", 0);
    if (!server.start_serving(shared, {}) || !server.serving()) {
        state.SkipWithError("the server did not start");
        return;
    }
    const std::uint16_t port = server.bound_port();
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    const httplib::Headers headers{{"Accept-Encoding", "gzip, deflate, br"}};
    // The page's connection is made before any flood, as a page that has loaded keeps it.
    if (auto first = client.Get("/app.js", headers); !first || first->status != 200) {
        state.SkipWithError("the first fetch failed");
        return;
    }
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
    double worst = 0;
    long retried = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto res = client.Get("/app.js", headers);
        // A browser sends a request again on a new connection when the server has closed the
        // kept one under it, before any answer came; so does this page, and the time counts.
        if (!res && (res.error() == httplib::Error::Read || res.error() == httplib::Error::Write)) {
            ++retried;
            res = client.Get("/app.js", headers);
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
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
    state.counters["retried"] = static_cast<double>(retried);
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

} // namespace
