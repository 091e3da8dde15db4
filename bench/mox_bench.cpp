/*
 * Times the overlay's in-memory message model and its snapshots while the number of held messages
 * doubles from 256 to 4096. Each benchmark fills a model with synthetic messages, repeats one
 * operation on it and reports the size, so that the library can fit the timings to linear growth.
 * Operations that empty the model get a fresh copy in each iteration, copied and destroyed with
 * the clock paused. Publishing and updating keep one model across iterations, so each pass has to
 * bring something new.
 */
#include "mox_overlay/model/message_intake.hpp"
#include "mox_overlay/model/overlay_model.hpp"
#include "mox_overlay/snapshot.hpp"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace merrowtalk::mox {
namespace {

constexpr const char* epoch = "3f0c6a52-8f7e-4d0b-9a51-2b7c4e1d9f00";

// Different n give different event ids, and equal arguments rebuild the same message. For example
// room 3 and n 20 give "$event20:example.org" from "Sender 3", since 20 % 17 is 3.
Message bench_message(std::size_t room, std::size_t n) {
    return Message{"!room" + std::to_string(room) + ":example.org",
                   "$event" + std::to_string(n) + ":example.org",
                   "Room number " + std::to_string(room),
                   "Sender " + std::to_string(n % 17),
                   n + 1,
                   "A message body of ordinary length, sent with full text on."};
}

// A session announcing with full text, holding `count` messages spread over `rooms` rooms.
OverlayModel filled_model(std::size_t count, std::size_t rooms) {
    OverlayModel model = new_overlay_model();
    model.reset_session(epoch);
    model.preferences.kind = "mox";
    model.preferences.announce = true;
    model.preferences.full_text = true;
    model.main_hidden_to_tray = true;
    // Messages go round the rooms in turn, so `rooms` must not be zero; with one room they all
    // land in it.
    for (std::size_t i = 0; i < count; ++i) {
        publish_message(model, epoch, bench_message(i % rooms, i), 0);
    }
    return model;
}

// Callers take back() of the result, so the model must hold at least one message.
std::vector<Target> all_targets(const OverlayModel& model) {
    return collect_all_targets(model.room_queue);
}

// One new message into a model that holds `n` messages: the eviction of the oldest keeps the
// size steady (at 4096 the cap itself evicts).
void BM_PublishIntoModel(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    OverlayModel model = filled_model(n, max_rooms);
    model.set_pinned(all_targets(model).back());
    // The filling used 0 to n - 1, so counting on from n never repeats an event id.
    std::size_t next = n;
    for (auto _ : state) {
        publish_message(model, epoch, bench_message(next % max_rooms, next), 0);
        // This removal is part of the timed work. The count is above n here, so there is an oldest
        // message to dereference.
        if (model.retained_count() > n) {
            model.remove_target(target_of(*model.oldest_message()));
        }
        ++next;
    }
    state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
}
BENCHMARK(BM_PublishIntoModel)->RangeMultiplier(2)->Range(256, 4096)->Complexity(benchmark::oN);

void BM_ReconcileRemovingEveryTarget(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const OverlayModel full = filled_model(n, max_rooms);
    // The list is collected once and fits every copy, because `full` itself never changes.
    const std::vector<Target> targets = all_targets(full);
    for (auto _ : state) {
        state.PauseTiming();
        OverlayModel model = full;
        state.ResumeTiming();
        benchmark::DoNotOptimize(reconcile_messages(model, epoch, targets, {}));
        state.PauseTiming();
        // Emptying the model here frees what is left of it off the clock; left to the end of the
        // scope, that would be timed.
        model = OverlayModel{};
        state.ResumeTiming();
    }
    state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
}
BENCHMARK(BM_ReconcileRemovingEveryTarget)
    ->RangeMultiplier(2)
    ->Range(256, 4096)
    ->Complexity(benchmark::oN);

void BM_ReconcileUpdatingEveryMessage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    OverlayModel model = filled_model(n, max_rooms);
    std::vector<Message> updates;
    for (std::size_t i = 0; i < n; ++i) {
        // The same arguments as in filled_model, so each update names a message that the model
        // already holds.
        updates.push_back(bench_message(i % max_rooms, i));
    }
    bool renamed = false;
    for (auto _ : state) {
        state.PauseTiming();
        // The reconcile call takes the batch by move, so each pass needs its own copy.
        std::vector<Message> batch = updates;
        // The name alternates, "Renamed" first and "Sender" next, so every pass differs from what
        // the previous one stored.
        renamed = !renamed;
        for (Message& update : batch) {
            update.sender_name = renamed ? "Renamed" : "Sender";
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(reconcile_messages(model, epoch, {}, std::move(batch)));
    }
    state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
}
BENCHMARK(BM_ReconcileUpdatingEveryMessage)
    ->RangeMultiplier(2)
    ->Range(256, 4096)
    ->Complexity(benchmark::oN);

// Dismissing the newest message of a room of `n` removes the whole room.
void BM_DismissInFullRoom(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const OverlayModel full = filled_model(n, 1);
    const Target newest = all_targets(full).back();
    for (auto _ : state) {
        state.PauseTiming();
        OverlayModel model = full;
        state.ResumeTiming();
        model.dismiss_target(newest);
        benchmark::DoNotOptimize(model.room_queue.empty());
        state.PauseTiming();
        model = OverlayModel{};
        state.ResumeTiming();
    }
    state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
}
BENCHMARK(BM_DismissInFullRoom)->RangeMultiplier(2)->Range(256, 4096)->Complexity(benchmark::oN);

void BM_SnapshotBuild(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const OverlayModel model = filled_model(n, max_rooms);
    for (auto _ : state) {
        // The snapshot is destroyed at the end of each pass, so the timing covers building and
        // freeing it.
        OverlaySnapshot snapshot = build_snapshot(model, 1);
        benchmark::DoNotOptimize(snapshot.targets.data());
    }
    state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
}
BENCHMARK(BM_SnapshotBuild)->RangeMultiplier(2)->Range(256, 4096)->Complexity(benchmark::oN);

void BM_SnapshotWrite(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // Built once before the loop, which leaves only the writing of the text to be timed.
    const OverlaySnapshot snapshot = build_snapshot(filled_model(n, max_rooms), 1);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string json = snapshot_json(snapshot);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
}
BENCHMARK(BM_SnapshotWrite)->RangeMultiplier(2)->Range(256, 4096)->Complexity(benchmark::oN);

} // namespace
} // namespace merrowtalk::mox
