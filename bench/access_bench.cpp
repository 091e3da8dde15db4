/*
 * Times the access check that a bridge call goes through, and the origin classification that feeds
 * it. The two grant benchmarks walk the same key list, read from one authority that is built on
 * first use and shared for the rest of the process; they differ in the window labels and the
 * origin they pass. Both classify their origin before the timed loop, so that cost shows up in its
 * own benchmark alone.
 */
#include "app/command_table.hpp"
#include "context/access_authority.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using merrowtalk::context::AccessAuthority;

// The first call builds the authority and later calls return the same object. The grant benchmarks
// reach it through granted_keys() before their loops start, so building is not timed. A
// configuration that cannot be built ends the process with its error, since there would be nothing
// to measure.
const AccessAuthority& authority() {
    static const AccessAuthority built = [] {
        merrowtalk::context::AppConfig config;
        config.update_host = "updates.example.org";
        auto result =
            merrowtalk::context::build_access_authority(config, merrowtalk::app::own_commands);
        if (!result) {
            std::cerr << result.error() << '\n';
            std::abort();
        }
        return std::move(result).value();
    }();
    return built;
}

std::vector<std::string> granted_keys() {
    std::vector<std::string> keys;
    for (const auto& entry : authority().grants()) {
        keys.push_back(entry.first);
    }
    return keys;
}

// One check per granted key from "main" at the asset server's origin, as the bridge makes it.
void BM_ResolveGrants_EveryKey(benchmark::State& state) {
    const std::vector<std::string> keys = granted_keys();
    const auto origin = merrowtalk::context::classify_origin("http://localhost:44548");
    for (auto _ : state) {
        for (const std::string& key : keys) {
            auto result = authority().resolve_grants(key, "main", "main", origin);
            benchmark::DoNotOptimize(result);
        }
    }
    // One iteration checks the whole key list, so the item rate is per single check.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_ResolveGrants_EveryKey);

// The same keys from a window that no grant names: every call is refused.
void BM_ResolveGrants_Refused(benchmark::State& state) {
    const std::vector<std::string> keys = granted_keys();
    const auto origin = merrowtalk::context::classify_origin("http://example.com");
    for (auto _ : state) {
        for (const std::string& key : keys) {
            auto result = authority().resolve_grants(key, "settings", "settings", origin);
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_ResolveGrants_Refused);

// Classification happens once per call too.
void BM_ClassifyOrigin(benchmark::State& state) {
    for (auto _ : state) {
        auto origin = merrowtalk::context::classify_origin("http://localhost:44548");
        benchmark::DoNotOptimize(origin);
    }
}
BENCHMARK(BM_ClassifyOrigin);

} // namespace
