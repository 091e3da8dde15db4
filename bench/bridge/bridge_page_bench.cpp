// The page bridge in the real engine: one page run times blocks of `invoke` calls against blocks of
// loopback fetches of a tiny asset from the program's own server, alternating, and reports the
// medians. Each benchmark iteration is one run of the program; the counters are the runs' means.
#include "harness.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace merrowtalk::testing {
namespace {

std::optional<double> figure(const std::string& line, const std::string& key) {
    auto at = line.find(key + "=");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtod(line.c_str() + at + key.size() + 1, nullptr);
}

void BM_BridgeAgainstLoopbackFetch(benchmark::State& state) {
    double invoke_ms = 0;
    double fetch_ms = 0;
    double ratio = 0;
    for (auto _ : state) {
        ProgramRun run(under_xvfb({SHELL_HOST, "bench.html"}));
        auto line = run.wait_for("PROBE bench", std::chrono::seconds(120));
        if (!line || line->find("bench-failed") != std::string::npos) {
            state.SkipWithError(line ? line->c_str() : "no figures from the page");
            return;
        }
        auto invoke = figure(*line, "invoke-ms");
        auto fetch = figure(*line, "fetch-ms");
        auto r = figure(*line, "ratio");
        if (!invoke || !fetch || !r) {
            state.SkipWithError(line->c_str());
            return;
        }
        state.SetIterationTime(*invoke / 1000.0);
        invoke_ms += *invoke;
        fetch_ms += *fetch;
        ratio += *r;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["invoke_us"] = 1000.0 * invoke_ms / runs;
    state.counters["fetch_us"] = 1000.0 * fetch_ms / runs;
    state.counters["ratio"] = ratio / runs;
}
BENCHMARK(BM_BridgeAgainstLoopbackFetch)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace merrowtalk::testing

BENCHMARK_MAIN();
