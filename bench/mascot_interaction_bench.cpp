#include "app/dispatch.hpp"
#include "app/handlers.hpp"
#include "mox_overlay/engine.hpp"
#include "mox_overlay/pointer_watch.hpp"
#include "support/test_app.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <vector>

namespace merrowtalk::mox {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* epoch = "3f0c6a52-8f7e-4d0b-9a51-2b7c4e1d9f00";

// CPU time a thread has used so far.
std::chrono::nanoseconds thread_cpu(pthread_t thread) {
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &used) != 0) {
        return {};
    }
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// A headless application whose mascot is shown: its window exists and the Engine says so, so the
// pointer-watch thread passes every 25 ms.
struct ShownMascot {
    ShownMascot() {
        create_engine(app.handle(), app::chat_window_hooks());
        shell::WindowAttributes attributes;
        attributes.label = "mox-overlay";
        attributes.url = "http://localhost:44548/mox-overlay.html";
        window.emplace(app.handle().create_window(attributes).value());
        auto engine = engine_of(app.handle());
        engine->set_shown(true);
        auto state = engine->lock();
        state->model.reset_session(epoch);
        state->placed_position = WindowPlacement{100, 100, 1.0};
        state->applied_position = state->placed_position;
    }

    testing::TestApp app;
    std::optional<shell::Window> window;
};

// The program's pointer-watch thread with the mascot shown, against a thread that does nothing
// but sleep 25 ms at a time, over the same stretch: CPU milliseconds per minute of each. The goal
// is a ratio within 1.5.
void BM_PointerWatchThreadCpu(benchmark::State& state) {
    const auto stretch = std::chrono::seconds(state.range(0));
    ShownMascot mascot;
    double watch_ms = 0;
    double idle_ms = 0;
    for (auto _ : state) {
        // Side by side, so that both meet the same load on the machine.
        std::atomic<bool> stop{false};
        std::thread idle([&] {
            while (!stop.load()) {
                std::this_thread::sleep_for(25ms);
            }
        });
        start_pointer_watch(mascot.app.handle());
        const auto watcher = mascot.app.handle().try_state<PointerWatcher>();
        const auto watch_start = thread_cpu(watcher->native_handle());
        const auto idle_start = thread_cpu(idle.native_handle());
        std::this_thread::sleep_for(stretch);
        const auto watch_used = thread_cpu(watcher->native_handle()) - watch_start;
        const auto idle_used = thread_cpu(idle.native_handle()) - idle_start;
        watcher->stop();
        stop = true;
        idle.join();

        const double per_minute = 60.0 / static_cast<double>(stretch.count()) / 1e6;
        watch_ms = static_cast<double>(watch_used.count()) * per_minute;
        idle_ms = static_cast<double>(idle_used.count()) * per_minute;
    }
    state.counters["watch_cpu_ms_per_min"] = watch_ms;
    state.counters["sleep_cpu_ms_per_min"] = idle_ms;
    state.counters["ratio"] = idle_ms > 0 ? watch_ms / idle_ms : 0;
}
BENCHMARK(BM_PointerWatchThreadCpu)
    ->Arg(20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The overlay page's largest mox_hit_regions call through the program's dispatcher: the decoding
// of 8,192 regions, their check, storing them, and the window's new input shape. Two lists take
// turns, so that every call changes the shape.
void BM_HitRegions8192(benchmark::State& state) {
    ShownMascot mascot;
    json lists[2];
    for (int turn = 0; turn < 2; ++turn) {
        json regions = json::array();
        // 64 columns by 128 rows.
        for (int i = 0; i < 8192; ++i) {
            const int column = i % 64;
            const int row = i / 64;
            const double x = column * 9.0 + turn;
            const double y = row * 4.5;
            regions.push_back(json{{"x", x}, {"y", y}, {"width", 8.5}, {"height", 4}});
        }
        lists[turn] = json{{"epoch", epoch}, {"regions", std::move(regions)}};
    }
    auto native = mascot.app.backend().window("mox-overlay");
    std::vector<shell::Invoke> invokes;
    for (const json& list : lists) {
        invokes.push_back(
            shell::Invoke{*mascot.window, "mox-overlay", "mox_hit_regions", list, {}});
    }
    std::size_t turn = 0;
    for (auto _ : state) {
        shell::Invoke& invoke = invokes[turn];
        invoke.responder = shell::Responder([&](bool ok, const std::string& text) {
            if (!ok) {
                state.SkipWithError(text.c_str());
            }
        });
        benchmark::DoNotOptimize(app::dispatch_command(mascot.app.handle(), invoke));
        turn ^= 1;
        state.PauseTiming();
        native->shapes.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 8192);
}
BENCHMARK(BM_HitRegions8192)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace merrowtalk::mox
