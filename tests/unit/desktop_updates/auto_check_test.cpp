#include "desktop_updates/auto_check.hpp"
#include "update_fixture.hpp"

namespace merrowtalk::updates::test {
namespace {

using testing::HttpsTestHost;

constexpr const char* preview_path = "/updates/preview.json";

struct DueCase {
    const char* what;
    bool auto_check;
    std::optional<std::uint64_t> next_at;
    UpdatePhase phase;
    std::uint64_t now;
    bool due;
};

TEST(AutoCheckDue, FollowsTheSwitchThePhaseAndTheSchedule) {
    const std::uint64_t t = start_time;
    const DueCase cases[] = {
        {"no schedule, 29 s after start", true, std::nullopt, UpdatePhase::idle, t + 29, false},
        {"no schedule, 30 s after start", true, std::nullopt, UpdatePhase::idle, t + 30, true},
        {"no schedule, clock went back", true, std::nullopt, UpdatePhase::idle, t - 100, false},
        {"scheduled time reached", true, t, UpdatePhase::up_to_date, t, true},
        {"scheduled time ahead", true, t + 1, UpdatePhase::available, t, false},
        {"switched off", false, t - 10, UpdatePhase::idle, t, false},
        {"downloading", true, t - 10, UpdatePhase::downloading, t, false},
        {"ready", true, t - 10, UpdatePhase::ready, t, false},
        {"installing", true, t - 10, UpdatePhase::installing, t, false},
        {"error goes on", true, t - 10, UpdatePhase::error, t, true},
        {"checking goes on", true, t - 10, UpdatePhase::checking, t, true},
        {"disabled goes on", true, t - 10, UpdatePhase::disabled, t, true},
        {"clock before 1970, due at 0", true, 0, UpdatePhase::idle, 0, true},
        {"clock before 1970", true, 5, UpdatePhase::idle, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auto_check_due(c.auto_check, c.next_at, c.phase, c.now, t), c.due) << c.what;
    }
    EXPECT_FALSE(auto_check_due(true, std::nullopt, UpdatePhase::idle, 0, 0))
        << "a clock before 1970 never makes the first check due";
}

class AutoCheck : public UpdateServiceTest {
protected:
    // The manifest is served before the loop starts: a check that is due at once must see it.
    void start(const std::string& settings = "", int status = 204,
               const std::string& manifest_body = "") {
        host = std::make_unique<HttpsTestHost>(update_host);
        host->serve(preview_path, status, manifest_body);
        start_app();
        if (!settings.empty()) {
            write_file(state_file(), settings);
        }
        auto chosen = options();
        chosen.auto_check_poll = std::chrono::milliseconds(5);
        start_service(chosen);
        // The loop has started once it looks at the state.
        ASSERT_TRUE(loop_passes(2));
    }

    std::optional<std::uint64_t> next_at() {
        return service->with_state(
            [](ServiceState& state) { return state.next_automatic_check_at; });
    }
};

TEST_F(AutoCheck, FirstCheckComesThirtySecondsAfterTheFirstStartThenDaily) {
    start();
    now += 29;
    ASSERT_TRUE(loop_passes(5));
    EXPECT_EQ(host->hits(preview_path), 0);

    now += 1;
    ASSERT_TRUE(eventually([&] { return host->hits(preview_path) == 1; }));
    ASSERT_TRUE(
        eventually([&] { return update_snapshot(*service).state == UpdatePhase::up_to_date; }));
    EXPECT_EQ(next_at(), now.load() + 86400);

    now += 86399;
    ASSERT_TRUE(loop_passes(5));
    EXPECT_EQ(host->hits(preview_path), 1);
    now += 1;
    ASSERT_TRUE(eventually([&] { return host->hits(preview_path) == 2; }));
}

TEST_F(AutoCheck, AnOverdueCheckRunsAtOnce) {
    start(R"({"autoCheck":true,"nextAutomaticCheckAt":1714000000})");
    ASSERT_TRUE(eventually([&] { return host->hits(preview_path) == 1; }));
}

TEST_F(AutoCheck, AFarScheduleIsKept) {
    start(R"({"autoCheck":true,"nextAutomaticCheckAt":1800000000})");
    now += 1000;
    ASSERT_TRUE(loop_passes(10));
    EXPECT_EQ(host->hits(preview_path), 0);
    EXPECT_EQ(next_at(), 1800000000u);
}

TEST_F(AutoCheck, NothingRunsWhileSwitchedOffOrWhileAnUpdateWaits) {
    start(R"({"autoCheck":false,"nextAutomaticCheckAt":1714000000})");
    ASSERT_TRUE(loop_passes(10));
    EXPECT_EQ(host->hits(preview_path), 0);
    EXPECT_EQ(next_at(), 1714000000u);

    service->with_state([](ServiceState& state) {
        state.auto_check = true;
        state.snapshot.state = UpdatePhase::ready;
    });
    ASSERT_TRUE(loop_passes(10));
    EXPECT_EQ(host->hits(preview_path), 0);

    service->with_state([](ServiceState& state) { state.snapshot.state = UpdatePhase::available; });
    ASSERT_TRUE(eventually([&] { return host->hits(preview_path) == 1; }));
}

TEST_F(AutoCheck, ARefusedCheckIsTriedAgain) {
    start(R"({"autoCheck":true,"nextAutomaticCheckAt":1714000000})");
    // The first check may already be under way; hold the flag once it is free again.
    ASSERT_TRUE(eventually([&] {
        bool expected = false;
        return service->busy().compare_exchange_strong(expected, true);
    }));
    auto hits = host->hits(preview_path);
    service->with_state([](ServiceState& state) { state.next_automatic_check_at = 0; });
    ASSERT_TRUE(loop_passes(10));
    EXPECT_EQ(host->hits(preview_path), hits);
    EXPECT_EQ(next_at(), 0u) << "a refused check changes nothing";
    service->busy().store(false);
    ASSERT_TRUE(eventually([&] { return host->hits(preview_path) == hits + 1; }));
}

TEST_F(AutoCheck, KeepsADeferralThatHasNotRunOut) {
    start(R"({"autoCheck":true,"deferred":{"version":"1.11.0","until":1714600000},)"
          R"("nextAutomaticCheckAt":1714000000})",
          200, manifest("1.11.0"));
    ASSERT_TRUE(
        eventually([&] { return update_snapshot(*service).state == UpdatePhase::available; }));
    auto snapshot = update_snapshot(*service);
    EXPECT_EQ(snapshot.deferred_version, "1.11.0");
    EXPECT_EQ(snapshot.deferred_until, "2024-05-01T21:46:40Z");
}

TEST_F(AutoCheck, EndsWhenTheServiceCloses) {
    start();
    service->close();
    int reads = clock_reads.load();
    now += 100000;
    // Give a stray pass the chance to show itself.
    for (int i = 0; i < 20; ++i) {
        app->pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(clock_reads.load(), reads + 1);
    EXPECT_EQ(host->hits(preview_path), 0);
}

} // namespace
} // namespace merrowtalk::updates::test
