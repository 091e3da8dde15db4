/*
 * Checks the command that sets the automatic check and defers a version. Each call goes through
 * set() and is then compared in up to four places: the answer, the service's state in memory, the
 * settings file and the emitted events. The clock stands still unless a test moves it, so the
 * expected times are exact sums from start_time. The cases that matter are those where a call must
 * leave an earlier schedule or deferral as it was.
 */
#include "desktop_updates/disk_state.hpp"
#include "desktop_updates/preferences_command.hpp"
#include "desktop_updates/snapshot_command.hpp"
#include "support/clock.hpp"
#include "update_fixture.hpp"

#include <limits>

namespace merrowtalk::updates::test {
namespace {

class UpdatePreferences : public UpdateServiceTest {
protected:
    void SetUp() override { start_service(); }

    // An empty `defer_version` stands for null: it asks for no deferral and does not lift one that
    // exists.
    Result<DesktopUpdateSnapshot> set(bool auto_check, std::optional<std::string> defer_version) {
        return desktop_update_set_preferences(auto_check, std::move(defer_version), service);
    }

    // Returns a copy made inside with_state, so a test compares one moment and must call again to
    // see later changes.
    ServiceState state() {
        return service->with_state([](ServiceState& s) { return s; });
    }

    // A file that cannot be parsed fails the test and gives default values, so the comparison that
    // follows does not read an absent result.
    DiskState saved() {
        auto disk = parse_disk_state(read_file(state_file()));
        EXPECT_TRUE(disk) << disk.error();
        return disk ? *disk : DiskState{};
    }
};

TEST_F(UpdatePreferences, TurningTheCheckOnSchedulesItOnceAndEachCallRaisesTheRevision) {
    // The setting is held twice, in the service's state and in its snapshot. Both are switched
    // off, so that the first call below is a real change from off to on.
    service->with_state([](ServiceState& s) {
        s.auto_check = false;
        s.snapshot.auto_check = false;
    });
    auto first = set(true, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->auto_check);
    EXPECT_EQ(first->revision, 1U);
    EXPECT_EQ(state().next_automatic_check_at, start_time + 30);

    // Ten seconds later a new schedule would be start_time + 40. That it stays at + 30 shows that
    // turning on what is already on does not push the check back.
    now += 10;
    auto second = set(true, std::nullopt);
    ASSERT_TRUE(second) << second.error();
    // The revision rises although this call changed no setting.
    EXPECT_EQ(second->revision, 2U);
    EXPECT_EQ(state().next_automatic_check_at, start_time + 30);
    EXPECT_EQ(saved().next_automatic_check_at, start_time + 30);
    EXPECT_TRUE(saved().auto_check);

    const auto events = take_events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0]["revision"], 1);
    EXPECT_EQ(events[1]["revision"], 2);
}

TEST_F(UpdatePreferences, TheRevisionStaysAtItsLargestValue) {
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    // One more would wrap around to 0, and a page comparing revisions would take the newest state
    // for the oldest.
    service->with_state([&](ServiceState& s) { s.snapshot.revision = largest; });
    auto answer = set(true, std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->revision, largest);
}

TEST_F(UpdatePreferences, SwitchingOffKeepsTheScheduleInMemoryAndInTheFile) {
    constexpr std::uint64_t scheduled = start_time + 5000;
    // A time far from the usual 30 seconds, so that a schedule made anew could not be mistaken for
    // the one that was kept.
    service->with_state([&](ServiceState& s) { s.next_automatic_check_at = scheduled; });
    auto answer = set(false, std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->auto_check);
    EXPECT_FALSE(state().auto_check);
    EXPECT_EQ(state().next_automatic_check_at, scheduled);
    const DiskState disk = saved();
    EXPECT_FALSE(disk.auto_check);
    EXPECT_EQ(disk.next_automatic_check_at, scheduled);

    // A schedule already set is not moved by switching back on either.
    ASSERT_TRUE(set(true, std::nullopt));
    EXPECT_EQ(state().next_automatic_check_at, scheduled);
}

TEST_F(UpdatePreferences, OnlyTheOfferedVersionIsDeferredAndNothingElseLiftsADeferral) {
    // The earlier deferral ends after 100 seconds and a new one after a day, 86400 seconds, so the
    // end time tells a kept deferral from a renewed one even when the version is the same.
    const DeferredVersion earlier{"1.11.0", start_time + 100};
    const DeferredVersion day_from_now_11{"1.11.0", start_time + 86400};
    const DeferredVersion day_from_now_12{"1.12.0", start_time + 86400};
    struct Case {
        const char* name;
        std::optional<std::string> candidate_version;
        std::optional<DeferredVersion> before;
        std::optional<std::string> defer_version;
        std::optional<DeferredVersion> after;
    };
    const Case cases[] = {
        {"the offered version", "1.11.0", std::nullopt, "1.11.0", day_from_now_11},
        {"another version", "1.11.0", std::nullopt, "1.12.0", std::nullopt},
        {"no version on offer", std::nullopt, std::nullopt, "1.11.0", std::nullopt},
        {"null keeps a deferral", "1.11.0", earlier, std::nullopt, earlier},
        {"another version keeps a deferral", "1.11.0", earlier, "1.10.0", earlier},
        {"the offered version renews a deferral", "1.11.0", earlier, "1.11.0", day_from_now_11},
        {"a new offer replaces a deferral", "1.12.0", earlier, "1.12.0", day_from_now_12},
        {"a prefix is not the version", "1.11.0", std::nullopt, "1.11", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the deferral in the state and its text form in the snapshot together, as the events
        // are compared with the text form. The cases share one service, so each must overwrite
        // what the one before left, and the revision is read here because it keeps rising.
        const std::uint64_t revision = service->with_state([&](ServiceState& s) {
            s.snapshot.candidate_version = c.candidate_version;
            s.deferred = c.before;
            s.snapshot.deferred_version =
                c.before ? std::optional(c.before->version) : std::nullopt;
            s.snapshot.deferred_until =
                c.before ? support::format_rfc3339(static_cast<std::int64_t>(c.before->until))
                         : std::nullopt;
            return s.snapshot.revision;
        });
        auto answer = set(true, c.defer_version);
        ASSERT_TRUE(answer) << answer.error();
        // The revision goes up by one in each case, including those where the version was not
        // deferred.
        EXPECT_EQ(answer->revision, revision + 1);
        EXPECT_EQ(state().deferred, c.after);
        EXPECT_EQ(saved().deferred, c.after);

        // Without a deferral the page must receive an explicit null, which is what the null
        // pointer becomes as JSON.
        const auto expected_version = c.after ? nlohmann::json(c.after->version) : nullptr;
        const auto expected_until = c.after ? nlohmann::json(*support::format_rfc3339(
                                                  static_cast<std::int64_t>(c.after->until)))
                                            : nullptr;
        const auto events = take_events();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0]["deferredVersion"], expected_version);
        EXPECT_EQ(events[0]["deferredUntil"], expected_until);
        EXPECT_EQ(events[0]["revision"], revision + 1);
        // The answer is turned into its JSON text and read back, so the command's reply and the
        // event are held to the same fields.
        const auto answered = nlohmann::json::parse(snapshot_json_text(*answer));
        EXPECT_EQ(answered["deferredVersion"], expected_version);
        EXPECT_EQ(answered["deferredUntil"], expected_until);
    }
}

TEST_F(UpdatePreferences, ADeferralLastsADayInTheSnapshotsText) {
    service->with_state([](ServiceState& s) { s.snapshot.candidate_version = "1.11.0"; });
    auto answer = set(true, "1.11.0");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->deferred_version, "1.11.0");
    // The clock stands at 2024-05-01T12:00:00Z, and 86400 seconds later is the same time on the
    // next day.
    EXPECT_EQ(answer->deferred_until, "2024-05-02T12:00:00Z");
}

TEST_F(UpdatePreferences, AnUnwritableSettingsFileIsReportedAfterTheChangeWasEmitted) {
    service->with_state([](ServiceState& s) { s.snapshot.candidate_version = "1.11.0"; });
    std::filesystem::remove(state_file());
    // A folder in place of the file makes the write fail, while the change in memory can still be
    // made.
    std::filesystem::create_directory(state_file());
    write_file(state_file() / "keep", "x");

    auto answer = set(false, "1.11.0");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "settingsUnavailable");

    const auto events = take_events();
    // The single event shows the new settings and no error. The failed write is told only in the
    // command's answer, and it is neither followed by a second event nor undone in memory.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["autoCheck"], false);
    EXPECT_EQ(events[0]["deferredVersion"], "1.11.0");
    EXPECT_EQ(events[0]["errorCode"], nullptr);

    const ServiceState after = state();
    EXPECT_FALSE(after.auto_check);
    // The extra parentheses keep the macro from taking the comma between the braces as the start
    // of another argument.
    EXPECT_EQ(after.deferred, (DeferredVersion{"1.11.0", start_time + 86400}));
    EXPECT_EQ(after.snapshot.error_code, std::nullopt);
    EXPECT_EQ(after.snapshot.state, UpdatePhase::idle);
    EXPECT_EQ(read_file(state_file() / "keep"), "x");
}

} // namespace
} // namespace merrowtalk::updates::test
