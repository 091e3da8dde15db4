/*
 * Covers how the update service comes up on its data folder and how it then stores and announces
 * its state. Several tests call start_app, put files where the service will look, and then call
 * start_service, because creation is the moment when leftovers are removed, the settings are read
 * and the file is written back. They compare the file on disk with the snapshot in memory. The
 * tests at the end work on a service that already runs and look at overlapping writes, revision
 * numbers, lost events and the choice of updater.
 */
#include "support/uuid.hpp"
#include "update_fixture.hpp"

#include <csignal>
#include <sys/resource.h>

namespace merrowtalk::updates::test {
namespace {

// Tests compare the settings file with this text byte for byte, so key order, the two-space indent
// and the missing line feed after the last brace are all part of the expected format.
constexpr const char* default_file = "{\n"
                                     "  \"autoCheck\": true,\n"
                                     "  \"deferred\": null,\n"
                                     "  \"lastSuccessfulCheckAt\": null,\n"
                                     "  \"nextAutomaticCheckAt\": null,\n"
                                     "  \"expectedInstallVersion\": null\n"
                                     "}";

using ServiceCreation = UpdateServiceTest;

TEST_F(ServiceCreation, StartsFromTheDefaultsAndWritesThem) {
    start_service();
    EXPECT_EQ(read_file(state_file()), default_file);
    // Creation also registers the service with the app. The failure tests below expect a null
    // pointer from the same call.
    EXPECT_EQ(app->handle().try_state<DesktopUpdateService>(), service);

    auto snapshot = update_snapshot(*service);
    // Just the version and the channel are filled in, so the comparison holds the other fields to
    // the defaults of the type, revision 0 included.
    DesktopUpdateSnapshot expected;
    expected.current_version = "1.10.1-rc9.2";
    expected.channel = "preview";
    EXPECT_EQ(snapshot, expected);
    EXPECT_TRUE(take_events().empty()) << "creation emits nothing";
}

TEST_F(ServiceCreation, RemovesTheFoldersOfEarlierInstallers) {
    start_app();
    const auto folder = app->data_dir();
    // The folder has to be filled before start_service, since creation does the removal.
    std::filesystem::create_directories(folder / "installer-Ab12Cd");
    write_file(folder / "installer-Ab12Cd" / "Merrowtalk_1.10.1-rc9.2_x86_64-setup.run", "x");
    std::filesystem::create_directories(folder / "elsewhere");
    // Both the link and the text file carry the installer- prefix without being real folders. They
    // must stay, and so must the folder the link points to.
    std::filesystem::create_directory_symlink(folder / "elsewhere", folder / "installer-link");
    write_file(folder / "installer-notes.txt", "kept");
    start_service();
    EXPECT_FALSE(std::filesystem::exists(folder / "installer-Ab12Cd"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "installer-link"));
    EXPECT_TRUE(std::filesystem::exists(folder / "elsewhere"));
    EXPECT_EQ(read_file(folder / "installer-notes.txt"), "kept");
}

TEST_F(ServiceCreation, LoadsTheSettingsAndConsumesTheExpectedVersion) {
    start_app();
    // The expected version equals the running one, which gives the outcome "confirmed". The key
    // "unknown" is tolerated on reading and is gone from the rewritten file.
    write_file(state_file(),
               R"({"autoCheck":false,"deferred":{"version":"1.11.0","until":1714651200},)"
               R"("lastSuccessfulCheckAt":1714564800,"nextAutomaticCheckAt":1714651200,)"
               R"("expectedInstallVersion":"1.10.1-rc9.2","unknown":[1]})");
    start_service();

    auto snapshot = update_snapshot(*service);
    EXPECT_FALSE(snapshot.auto_check);
    EXPECT_EQ(snapshot.state, UpdatePhase::idle);
    EXPECT_EQ(snapshot.install_outcome, "confirmed");
    EXPECT_EQ(snapshot.error_code, std::nullopt);
    // 1714564800 is noon UTC on 1 May 2024; the deferral ends at 1714651200, which is 86400
    // seconds or one day later.
    EXPECT_EQ(snapshot.last_successful_check_at, "2024-05-01T12:00:00Z");
    EXPECT_EQ(snapshot.deferred_version, "1.11.0");
    EXPECT_EQ(snapshot.deferred_until, "2024-05-02T12:00:00Z");
    // expectedInstallVersion is null again after creation, so an install is reported by one start
    // and not by the next.
    EXPECT_EQ(read_file(state_file()), "{\n"
                                       "  \"autoCheck\": false,\n"
                                       "  \"deferred\": {\n"
                                       "    \"version\": \"1.11.0\",\n"
                                       "    \"until\": 1714651200\n"
                                       "  },\n"
                                       "  \"lastSuccessfulCheckAt\": 1714564800,\n"
                                       "  \"nextAutomaticCheckAt\": 1714651200,\n"
                                       "  \"expectedInstallVersion\": null\n"
                                       "}");
}

TEST_F(ServiceCreation, ReportsAnInstallThatDidNotBringTheVersion) {
    start_app();
    // The app runs 1.10.1-rc9.2 while the file expects 1.10.1. A release candidate does not count
    // as its release, so the install is unconfirmed. The keys left out of this text take their
    // defaults instead of making the file damaged.
    write_file(state_file(), R"({"autoCheck":true,"expectedInstallVersion":"1.10.1"})");
    start_service();
    auto snapshot = update_snapshot(*service);
    EXPECT_EQ(snapshot.state, UpdatePhase::error);
    EXPECT_EQ(snapshot.install_outcome, "unconfirmed");
    EXPECT_EQ(snapshot.error_code, "installNotConfirmed");
    EXPECT_EQ(read_file(state_file()), default_file) << "the next start reports nothing";
}

TEST_F(ServiceCreation, KeepsADamagedFileBeforeStartingFromTheDefaults) {
    // Each text is refused as a whole: JSON that breaks off, an empty file, a byte-order mark
    // before a sound object, an object without autoCheck, and an array.
    const std::string damaged[] = {
        "{\"autoCheck\":tru",
        "",
        "\xEF\xBB\xBF{\"autoCheck\":false}",
        R"({"deferred":null,"lastSuccessfulCheckAt":5})",
        R"(["a","b"])",
    };
    for (const auto& text : damaged) {
        // Each round expects its bytes under the plain .damaged name. A copy left by the round
        // before would push the new one to a numbered name, as the next test shows, so the rounds
        // must not share a folder's contents.
        stop();
        start_app();
        write_file(state_file(), text);
        start_service();
        EXPECT_EQ(read_file(state_file()), default_file) << text;
        EXPECT_EQ(read_file(app->data_dir() / "desktop-update-state.json.damaged"), text);
        EXPECT_TRUE(update_snapshot(*service).auto_check);
    }
}

// What stands in the settings' place is renamed aside as it is, never read through or copied.
TEST_F(ServiceCreation, MovesAsideWhatIsNoSettingsFile) {
    start_app();
    const auto outside = app->data_dir() / "outside.json";
    write_file(outside, R"({"autoCheck":false})");
    // The target holds readable settings that differ from the defaults, so a service that read
    // through the link would come up with auto_check false.
    std::filesystem::create_symlink(outside, state_file());
    // The plain name is already taken, so the link has to move to the name ending in -1 and the
    // earlier copy must not be overwritten.
    write_file(app->data_dir() / "desktop-update-state.json.damaged", "an earlier copy");
    start_service();
    EXPECT_TRUE(update_snapshot(*service).auto_check) << "the link was followed";
    EXPECT_EQ(read_file(state_file()), default_file);
    // read_symlink returns the stored target without following it, which shows that the link
    // itself was renamed.
    EXPECT_EQ(
        std::filesystem::read_symlink(app->data_dir() / "desktop-update-state.json.damaged-1"),
        outside);
    EXPECT_EQ(read_file(outside), R"({"autoCheck":false})");
    EXPECT_EQ(read_file(app->data_dir() / "desktop-update-state.json.damaged"), "an earlier copy");
}

TEST_F(ServiceCreation, RemovesTheTemporaryFilesOfInterruptedWrites) {
    start_app();
    // The stale name has a UUID between prefix and suffix. The other file has the same prefix and
    // suffix but no UUID there, and is left alone.
    const auto stale = app->data_dir() / ("desktop-update-state." + support::uuid_v4() + ".tmp");
    write_file(stale, "{");
    write_file(app->data_dir() / "desktop-update-state.backup.tmp", "not ours");
    start_service();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(read_file(app->data_dir() / "desktop-update-state.backup.tmp"), "not ours");
}

TEST_F(ServiceCreation, UsesTheStableChannelForAReleaseBuild) {
    // A version without a pre-release part selects the stable channel; the 1.10.1-rc9.2 of the
    // first test selects preview.
    start_app("1.10.1");
    start_service();
    EXPECT_EQ(update_snapshot(*service).channel, "stable");
    EXPECT_EQ(update_snapshot(*service).current_version, "1.10.1");
}

TEST_F(ServiceCreation, FailsWhenTheSettingsFolderCannotBeMade) {
    start_app();
    std::filesystem::remove_all(app->data_dir());
    // A regular file at the folder's path makes it impossible to create the folder. Creation is
    // called directly here so that its error can be examined.
    write_file(app->data_dir(), "a file where the folder belongs");
    auto created = create_update_service(app->handle(), quitting, options());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "settingsUnavailable");
    EXPECT_EQ(app->handle().try_state<DesktopUpdateService>(), nullptr);
    // Puts a real folder back, so that whatever runs after the test body finds a directory at this
    // path again.
    std::filesystem::remove(app->data_dir());
    std::filesystem::create_directory(app->data_dir());
}

// The disk refuses the bytes: the program has a size limit of zero for the files it writes.
TEST_F(ServiceCreation, FailsWhenTheSettingsCannotBeWritten) {
    start_app();
    // Valid settings that differ from the defaults, so that a partly done or replaced write would
    // show in the comparison further down.
    write_file(state_file(), R"({"autoCheck":false})");
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // A write beyond the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error that the service can report.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = before;
    // The soft limit alone is lowered. The hard limit stays as it was, so the process may raise
    // the soft one again without special rights.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    // This is the one call made under the limit. Limit and handler are put back before the next
    // ASSERT, because a failing ASSERT leaves the test at once and the rest of the process could
    // then write no files.
    auto created = create_update_service(app->handle(), quitting, options());
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "settingsUnavailable");
    EXPECT_EQ(app->handle().try_state<DesktopUpdateService>(), nullptr);
    EXPECT_EQ(read_file(state_file()), R"({"autoCheck":false})");
    for (const auto& entry : std::filesystem::directory_iterator(app->data_dir())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << "no temporary file is left behind";
    }
}

TEST_F(ServiceCreation, OverlappingWritesLeaveTheNewestValues) {
    start_service();
    std::atomic<std::uint64_t> counter{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                // The counter rises inside the callback, so the number that stays in the state is
                // the highest as long as callbacks run one at a time. Persisting happens outside
                // it, so a slow writer may still hold older values when newer ones are already on
                // disk. After 8 times 25 changes the file must say 200.
                service->with_state(
                    [&](ServiceState& state) { state.next_automatic_check_at = ++counter; });
                EXPECT_TRUE(persist_disk_state(*service));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    auto saved = parse_disk_state(read_file(state_file()));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->next_automatic_check_at, counter.load());
    for (const auto& entry : std::filesystem::directory_iterator(app->data_dir())) {
        EXPECT_NE(entry.path().extension(), ".tmp");
    }
}

TEST_F(ServiceCreation, EmitsEachChangeWithARisingRevision) {
    start_service();
    emit_update_state(*service, set_downloading());
    emit_update_state(*service, add_download_progress(10, 100));
    auto events = take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["revision"], 1);
    EXPECT_EQ(events[0]["state"], "downloading");
    EXPECT_EQ(events[1]["revision"], 2);
    EXPECT_EQ(events[1]["receivedBytes"], 10);
    EXPECT_EQ(events[1]["totalBytes"], 100);

    // At the top of the range the revision stays where it is; adding one would otherwise wrap it
    // to 0 and make a newer event look older.
    service->with_state([](ServiceState& state) { state.snapshot.revision = UINT64_MAX; });
    emit_update_state(*service, set_error("downloadFailed"));
    EXPECT_EQ(update_snapshot(*service).revision, UINT64_MAX);
    events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["revision"].get<std::uint64_t>(), UINT64_MAX);
}

TEST_F(ServiceCreation, AChangeStaysWhenItsEventCannotBeDelivered) {
    start_service();
    // With the main window closed and the close pumped through, the event finds no receiver. The
    // change and its revision must stand all the same.
    ASSERT_TRUE(main->user_close());
    app->pump();
    emit_update_state(*service, set_updater_unavailable());
    EXPECT_TRUE(take_events().empty());
    auto snapshot = update_snapshot(*service);
    EXPECT_EQ(snapshot.error_code, "updaterUnavailable");
    EXPECT_EQ(snapshot.revision, 1u);
}

TEST_F(ServiceCreation, BuildsUpdatersOnlyForTheTwoChannels) {
    start_service();
    EXPECT_TRUE(build_channel_updater(*service, "stable"));
    auto preview = build_channel_updater(*service, "preview");
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->endpoints(),
              std::vector<std::string>{"https://updates.merrowtalk.org/updates/preview.json"});
    EXPECT_EQ(preview->target(), "linux-x86_64");
    // Channel names are matched exactly, capitals included. A test of the update check uses
    // "Stable" to provoke this refusal.
    for (const char* channel : {"Stable", "beta", ""}) {
        auto updater = build_channel_updater(*service, channel);
        ASSERT_FALSE(updater);
        EXPECT_EQ(updater.error(), "invalidChannel");
    }
}

} // namespace
} // namespace merrowtalk::updates::test
