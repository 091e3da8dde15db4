// An asset fetch on the page's kept-alive connection, without and with another local program
// opening connections to the asset server as fast as it can.
#include "context/asset_table.hpp"
#include "plugins/asset_server.hpp"
#include "support/connection_flood.hpp"
#include "unit/context/asset_test_table.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <httplib.h>
#include <memory>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Argument 1 floods the server while the page fetches; 0 leaves it alone. The page fetches a
// small script every 20 ms on the connection it keeps, as a page loading its assets one after
// another; each fetch is timed alone, and the worst is counted.
void BM_AssetFetchDuringAConnectionFlood(benchmark::State& state) {
    static merrowtalk::testing::OwnedAssetTable table{
        std::map<std::string, std::string>{{"/index.html", "<p>x</p>"},
                                           {"/app.js", std::string(2000, 'a')}},
        11};
    std::shared_ptr<const merrowtalk::context::AssetTable> shared(&table.table(),
                                                                  [](const auto*) {});
    merrowtalk::plugins::AssetServerPlugin server("localhost", 0);
    if (!server.start_serving(shared, {}) || !server.serving()) {
        state.SkipWithError("the server did not start");
        return;
    }
    httplib::Client client("127.0.0.1", server.bound_port());
    client.set_keep_alive(true);
    const httplib::Headers headers{{"Accept-Encoding", "gzip, deflate, br"}};
    // The page's connection is made before any flood, as a page that has loaded keeps it.
    if (auto first = client.Get("/app.js", headers); !first || first->status != 200) {
        state.SkipWithError("the first fetch failed");
        return;
    }
    std::optional<merrowtalk::testing::ConnectionFlood> flood;
    const auto began = Clock::now();
    if (state.range(0) == 1) {
        flood.emplace(server.bound_port());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    double worst = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto res = client.Get("/app.js", headers);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (!res || res->status != 200) {
            state.SkipWithError("a fetch failed");
            break;
        }
        state.SetIterationTime(took);
        worst = std::max(worst, took);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (flood) {
        flood->stop();
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        state.counters["flood_per_s"] = static_cast<double>(flood->connections()) / seconds;
    }
    state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_AssetFetchDuringAConnectionFlood)
    ->ArgName("flood")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
