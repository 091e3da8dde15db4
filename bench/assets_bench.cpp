/*
 * Compares ways of finding and delivering bundled assets. The first pair looks up the same keys in
 * the perfect hash map and in a std::unordered_map. The rest deliver one large script: over
 * loopback as its Brotli stream or as identity, and by reading and decoding a compressed file
 * without a server. Fixtures are built once, outside the timed loops, and use fixed seeds, so a
 * pair works on identical data.
 */
#include "context/asset_table.hpp"
#include "context/perfect_hash_builder.hpp"
#include "plugins/asset_server.hpp"
#include "unit/context/asset_test_table.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <iterator>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using merrowtalk::context::AssetEntry;
using merrowtalk::context::PerfectHashMap;

// 227 keys shaped like the chat bundle's.
std::vector<std::string> bundle_keys() {
    std::vector<std::string> keys;
    std::mt19937_64 rng(11);
    const char* folders[] = {"/assets/", "/public/group-call/assets/", "/public/locales/", "/"};
    const char* extensions[] = {".js", ".js.map", ".woff2", ".png", ".mp3", ".json"};
    for (int i = 0; keys.size() < 227; ++i) {
        // A 64-bit value can print as up to 16 hex digits; the buffer holds 8 and the terminator,
        // so snprintf keeps the leading 8.
        char hash[9];
        std::snprintf(hash, sizeof hash, "%08llx", static_cast<unsigned long long>(rng()));
        // Folder and extension cycle separately: i = 5 gives "/public/group-call/assets/index-",
        // the hash, then ".json".
        keys.push_back(std::string(folders[i % 4]) + "index-" + hash + extensions[i % 6]);
    }
    return keys;
}

// The views in `hashed` point into the strings of `keys`, so `keys` must stay unchanged while the
// fixture lives, and a copied fixture would still refer to the original's strings.
struct LookupFixture {
    std::vector<std::string> keys = bundle_keys();
    std::vector<AssetEntry> entries;
    PerfectHashMap<AssetEntry> map;
    std::unordered_map<std::string_view, std::size_t> hashed;

    LookupFixture() {
        auto layout = merrowtalk::context::build_perfect_hash(keys);
        // Entries go in the order the layout asks for, not in key order: if `order` starts with 5,
        // the first entry is keys[5]. The map relies on that placement, so `entries` must be
        // complete before the map is set.
        for (const std::size_t index : layout->order) {
            entries.push_back(AssetEntry{keys[index], {}});
        }
        map = {layout->hash_key, layout->displacements, entries};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            hashed.emplace(keys[i], i);
        }
    }
};

const LookupFixture& lookup_fixture() {
    static const LookupFixture fixture;
    return fixture;
}

void BM_PerfectHashLookup(benchmark::State& state) {
    const auto& f = lookup_fixture();
    for (auto _ : state) {
        for (const auto& key : f.keys) {
            // Handing the result to DoNotOptimize stops the compiler from dropping a lookup whose
            // answer nobody uses.
            benchmark::DoNotOptimize(f.map.find(key));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.keys.size()));
}
BENCHMARK(BM_PerfectHashLookup);

void BM_UnorderedMapLookup(benchmark::State& state) {
    const auto& f = lookup_fixture();
    for (auto _ : state) {
        for (const auto& key : f.keys) {
            benchmark::DoNotOptimize(f.hashed.find(key));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.keys.size()));
}
BENCHMARK(BM_UnorderedMapLookup);

// A 350 KB script, compressed the way the generator compresses files of that size.
std::string large_script() {
    std::mt19937 rng(3);
    std::string text;
    // The size is tested before each append, so the text ends on a whole line. The longest line is
    // 36 bytes, which puts the result at most 35 bytes over 350,000.
    while (text.size() < 350'000) {
        text += "function f" + std::to_string(rng() % 5000) + "(a,b){return a+b*" +
                std::to_string(rng() % 977) + "}\n";
    }
    return text;
}

struct ScriptFixture {
    // Must stay declared before `table`, whose initializer reads it; members are initialized in
    // declaration order.
    std::string script = large_script();
    merrowtalk::testing::OwnedAssetTable table{
        std::map<std::string, std::string>{{"/index.html", "<p>x</p>"},
                                           {"/pdf.worker.min.js", script}},
        11};
};

ScriptFixture& script_fixture() {
    static ScriptFixture fixture;
    return fixture;
}

// Serves the script to a client that accepts Brotli (as WebKit does) when `brotli`, else to one
// that takes identity only. Bytes are counted as the script's decoded size in both, so the rates
// compare with BM_ReadAndDecodeScriptFile's.
void serve_script(benchmark::State& state, bool brotli) {
    auto& f = script_fixture();
    // The table outlives the server: the fixture is static.
    std::shared_ptr<const merrowtalk::context::AssetTable> table(&f.table.table(),
                                                                 [](const auto*) {});
    // Port 0 lets the system choose a free port, which the client then learns from bound_port().
    merrowtalk::plugins::AssetServerPlugin server("localhost", 0);
    if (!server.start_serving(table, {}) || !server.serving()) {
        state.SkipWithError("the server did not start");
        return;
    }
    httplib::Client client("127.0.0.1", server.bound_port());
    client.set_keep_alive(true);
    // The body has to stay as it was sent: if the client decoded it, the size check below would
    // see the script's size instead of the stream's, and the Brotli run would fail.
    client.set_decompress(false);
    const httplib::Headers headers{{"Accept-Encoding", brotli ? "gzip, deflate, br" : "identity"}};
    const std::size_t expected =
        brotli ? f.table.stream("/pdf.worker.min.js").size() : f.script.size();
    for (auto _ : state) {
        auto res = client.Get("/pdf.worker.min.js", headers);
        // Size and Content-Encoding together show that the intended form was served; a wrong form
        // would otherwise yield a plausible but meaningless time.
        if (!res || res->status != 200 || res->body.size() != expected ||
            res->has_header("Content-Encoding") != brotli) {
            state.SkipWithError("bad answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.script.size()));
}

void BM_ServeScriptOverLoopback(benchmark::State& state) {
    serve_script(state, true);
}
// Wall time is used because the server answers on a thread of its own, whose work the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_ServeScriptOverLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ServeScriptOverLoopbackDecoded(benchmark::State& state) {
    serve_script(state, false);
}
BENCHMARK(BM_ServeScriptOverLoopbackDecoded)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadAndDecodeScriptFile(benchmark::State& state) {
    auto& f = script_fixture();
    const auto path = std::filesystem::temp_directory_path() / "merrowtalk-bench-script.br";
    {
        const auto& stream = f.table.stream("/pdf.worker.min.js");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the loop opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()),
                   static_cast<std::streamsize>(stream.size()));
    }
    for (auto _ : state) {
        // Opening and reading are inside the loop on purpose, so each iteration pays for the file
        // access as well as the decoding.
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> compressed((std::istreambuf_iterator<char>(in)),
                                                   std::istreambuf_iterator<char>());
        auto decoded = merrowtalk::context::brotli_decompress(compressed);
        if (!decoded || decoded->size() != f.script.size()) {
            state.SkipWithError("bad stream");
            break;
        }
        benchmark::DoNotOptimize(decoded->data());
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.script.size()));
}
BENCHMARK(BM_ReadAndDecodeScriptFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
