/*
 * Takes an update through check, download, ticket and install against a local HTTPS host, with
 * shell scripts standing in as installers that leave notes of how they ran. The tests follow one
 * path: download() fills the service's slot, ticket() issues a ticket for that candidate, and
 * install() spends it. In the fixture the end of the process is a hook that only notes the
 * installer's pid, so the test outlives its own install. Clock, hooks and pid are fields shared
 * between the fixture and the service. The last test goes without the fixture: it spawns a real
 * child process and then starts the next version from the settings that child left.
 */
#include "desktop_updates/download_command.hpp"
#include "desktop_updates/install_command.hpp"
#include "desktop_updates/prepare_install_command.hpp"
#include "update_fixture.hpp"

#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace merrowtalk::updates::test {
namespace {

using testing::HttpsTestHost;

constexpr const char* preview_path = "/updates/preview.json";

// An installer that notes how it was started in `marker`: its arguments, its session, its
// standard streams, whether descriptor `watched` reached it, and the modes of itself and its
// folder. Its check ("--check" and the arguments of the install) answers yes and notes its
// arguments in `marker`.check.
std::string recording_installer(const std::filesystem::path& marker, int watched) {
    // The three stream links are read before the group whose output goes to the temporary file;
    // inside it, descriptor 1 would point at that file. `$$` stays the pid of the script's own
    // shell even within `$(...)`, so the links are those the installer was started with. Field 6
    // of /proc/PID/stat is the session id. The notes are written beside the marker and moved into
    // place at the end, so a marker that exists is complete and a test may read it as soon as it
    // appears.
    return "#!/bin/sh\n"
           "if [ \"$1\" = --check ]; then echo \"$*\" >'" +
           marker.string() +
           ".check'; exit 0; fi\n"
           "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); "
           "f2=$(readlink /proc/$$/fd/2)\n"
           "w=closed; [ -e /proc/$$/fd/" +
           std::to_string(watched) +
           " ] && w=open\n"
           "s=$(cut -d' ' -f6 /proc/$$/stat)\n"
           "m='" +
           marker.string() +
           "'\n"
           "{\n"
           "  echo \"args:$*\"\n"
           "  echo \"session:$s pid:$$\"\n"
           "  echo \"fd0:$f0\"; echo \"fd1:$f1\"; echo \"fd2:$f2\"\n"
           "  echo \"watched:$w\"\n"
           "  echo \"modes:$(stat -c %a \"$0\") $(stat -c %a \"$(dirname \"$0\")\")\"\n"
           "} > \"$m.tmp\" && mv \"$m.tmp\" \"$m\"\n";
}

// Splits each line at its first colon only, so a value may hold more of them: "session:42 pid:42"
// becomes the key "session" with the value "42 pid:42". A line without a colon becomes both key
// and value, because npos + 1 wraps to 0.
std::map<std::string, std::string> read_marker(const std::filesystem::path& marker) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(read_file(marker));
    for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(':');
        fields[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return fields;
}

class InstallUpdate : public UpdateServiceTest {
protected:
    // The host and the application come first, then the options, then the service that takes them.
    // The hooks capture `this`, so they must not be called after the fixture is gone.
    void SetUp() override {
        host = std::make_unique<HttpsTestHost>(update_host);
        start_app();
        auto chosen = options();
        // A virtual call, which reaches a derived fixture's override because SetUp runs after the
        // whole object is built; in the constructor of this class it would not.
        chosen.executable = executable();
        chosen.millis_clock = [this] { return millis.load(); };
        chosen.shutdown_overlay = [this](const shell::AppHandle&) {
            ++overlay_shutdowns;
            // The pid is set only by the end_process hook below, so this notes whether that hook
            // had already run when the overlay was shut down.
            installer_started_before_hook = started_pid.load() > 0;
        };
        // Returns instead of ending the process, so install() comes back to the test, and the pid
        // is kept for the checks and for TearDown.
        chosen.end_process = [this](pid_t pid) { started_pid = pid; };
        start_service(chosen);
    }

    // The installer is a child of the test process, so it is reaped here, which also proves that
    // it ended with 0. The wait has no time limit: an installer script used with this fixture must
    // end by itself. With no install the pid is still 0 and there is nothing to wait for.
    void TearDown() override {
        if (started_pid > 0) {
            int status = 0;
            ::waitpid(started_pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }

    // Offers, downloads and verifies 1.11.0 with `installer` as its bytes; answers its candidate.
    std::string download(const std::string& installer) {
        host->serve(installer_route("1.11.0"), 200, installer, "application/octet-stream");
        // The signature is made over the very bytes that the host serves, and the signed comment
        // names the version as a field after a tab. A test that changes the installer must
        // therefore pass the new bytes through here, not replace them on the host afterwards.
        auto signature = key.sign(installer, "timestamp:1714564800\tversion:1.11.0").base64();
        host->serve(preview_path, 200,
                    manifest("1.11.0", installer_url("1.11.0"), R"("Fixes")", signature));
        auto checked = check();
        EXPECT_TRUE(checked && checked->candidate_id) << (checked ? "" : checked.error());
        // After a failed check the id is empty, so the optional is not read without a value; the
        // failure has already been recorded by the line before.
        std::string id = checked && checked->candidate_id ? *checked->candidate_id : "";
        auto downloaded = on_worker([&] { return desktop_update_download(id, service); });
        EXPECT_TRUE(downloaded) << downloaded.error();
        // Drops the events of the check and the download, so that a test counts only those of its
        // install.
        take_events();
        return id;
    }

    // Asks with a guard that is ready and carries no codes, the one form that is not refused for
    // the guard. Each call replaces the ticket issued before it. On failure the answer is an empty
    // string, and the expectation has already failed.
    std::string ticket(const std::string& candidate_id) {
        auto issued = desktop_update_prepare_install(
            candidate_id, InstallGuard{InstallGuardStatus::ready, {}}, service);
        EXPECT_TRUE(issued) << issued.error();
        return issued ? issued->ticket_id : "";
    }

    Status install(const std::string& ticket_id) {
        auto status = desktop_update_install(ticket_id, service);
        // The application is pumped before the status is handed back, so a caller looks at events
        // and state only after that.
        app->pump();
        return status;
    }

    bool has_download() {
        return service->with_downloaded(
            [](std::optional<DownloadedUpdate>& slot) { return slot.has_value(); });
    }

    // Nothing comes back both for a file without an expected version and for one that cannot be
    // parsed, but the second case also fails the test.
    std::optional<std::string> expected_in_file() {
        auto saved = parse_disk_state(read_file(state_file()));
        EXPECT_TRUE(saved);
        return saved ? saved->expected_install_version : std::nullopt;
    }

    // The program's own file; the test program itself, which is not installed, unless a test
    // says otherwise.
    virtual std::filesystem::path executable() { return {}; }

    std::filesystem::path log_file() const { return app->data_dir() / "installer.log"; }

    // Files in the data folder beside the settings and the installer's log.
    std::vector<std::string> stray_files() {
        std::vector<std::string> found;
        // The walk goes into subfolders and lists folders as well as files, so a folder with one
        // file in it counts as two entries.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(app->data_dir())) {
            if (entry.path() != state_file() && entry.path() != log_file()) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    // Milliseconds, while start_time is in seconds. The service reads this clock for tickets, so a
    // test lets a ticket expire by setting it instead of waiting.
    std::atomic<std::uint64_t> millis{start_time * 1000};
    // Zero until the end_process hook is called, so a test can read it as "the install did not get
    // that far".
    std::atomic<pid_t> started_pid{0};
    std::atomic<int> overlay_shutdowns{0};
    std::atomic<bool> installer_started_before_hook{false};
};

TEST_F(InstallUpdate, StartsTheVerifiedInstallerAloneAfterTheHookAndEnds) {
    testing::TempDir out;
    auto marker = out.path() / "installed";
    // A descriptor that a careless start would hand on to the installer.
    int leak[2];
    // pipe() does not mark its descriptors close-on-exec, so both ends would pass to a started
    // program unless the start itself closes them.
    ASSERT_EQ(::pipe(leak), 0);
    const std::string id = download(recording_installer(marker, leak[0]));
    // Read after the download has raised it, so the install must add exactly one.
    const auto revision = update_snapshot(*service).revision;

    // Both ends stay open until the install returns. Closed any earlier, the installer would
    // report "closed" whatever the start had done.
    auto installed = install(ticket(id));
    ::close(leak[0]);
    ::close(leak[1]);
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_GT(started_pid.load(), 0) << "the process end was not reached";

    // The page learnt of the install before the end, and the next start will look for 1.11.0.
    auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["state"], "installing");
    EXPECT_EQ(events[0]["errorCode"], nullptr);
    EXPECT_EQ(events[0]["revision"], revision + 1);
    EXPECT_EQ(expected_in_file(), "1.11.0");
    EXPECT_TRUE(quitting->load());
    EXPECT_EQ(overlay_shutdowns.load(), 1);
    EXPECT_FALSE(installer_started_before_hook.load());

    // The installer runs on its own once started, so its notes may appear after install() has
    // returned.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    auto fields = read_marker(marker);
    // Not run from an installed copy: the installer's own default place, asked first.
    EXPECT_EQ(fields["args"], "--update");
    EXPECT_EQ(read_file(marker.string() + ".check"), "--check --update\n");
    // The value must read "P pid:P" with P the pid given to the hook, such as "42 pid:42". Equal
    // numbers show that the script leads its session, and the match with the hook shows that the
    // pid handed over is the installer itself and not a process in between.
    EXPECT_EQ(fields["session"],
              std::to_string(started_pid.load()) + " pid:" + std::to_string(started_pid.load()))
        << "the installer leads a session of its own";
    EXPECT_EQ(fields["fd0"], "/dev/null");
    EXPECT_EQ(fields["fd1"], log_file().string());
    // Output and errors share the log, so whatever the installer prints lands under the heading
    // written for this install.
    EXPECT_EQ(fields["fd2"], log_file().string());
    const std::string log = read_file(log_file());
    EXPECT_TRUE(log.starts_with("--- 2024-05-01T12:00:00Z: installing 1.11.0 over 1.10.1-rc9.2 "
                                "into the installer's default folder"))
        << log;
    EXPECT_EQ(fields["watched"], "closed");
    EXPECT_EQ(fields["modes"], "700 700");
    auto files = stray_files();
    ASSERT_EQ(files.size(), 2u) << "the private folder and the installer in it";
    // The walk lists a folder before what is in it, so the first entry is the folder and the
    // second the installer.
    EXPECT_NE(files[0].find("/installer-"), std::string::npos) << files[0];

    // A successful install leaves neither the download nor the ticket behind, unlike the failures
    // below, which keep the download for another try.
    EXPECT_FALSE(has_download());
    EXPECT_FALSE(service->with_state([](ServiceState& s) { return s.pending_ticket; }));
}

// A copy run from where an installer put it, <prefix>/lib/merrowtalk/<version>/.
class InstallInstalledCopy : public InstallUpdate {
protected:
    // Builds the layout of an installed copy and answers the path through the version folder, not
    // through the `current` link. From <root>/opt/lib/merrowtalk/1.10.1-rc9.2/merrowtalk the
    // install is expected to find the prefix <root>/opt.
    std::filesystem::path executable() override {
        const auto lib = installed.path() / "opt" / "lib" / "merrowtalk";
        std::filesystem::create_directories(lib / "1.10.1-rc9.2");
        write_file(lib / "1.10.1-rc9.2" / "merrowtalk", "");
        // The target is relative, so it is resolved from the folder that holds the link.
        std::filesystem::create_directory_symlink("1.10.1-rc9.2", lib / "current");
        return lib / "1.10.1-rc9.2" / "merrowtalk";
    }

    // Built with the object, so it exists by the time SetUp calls executable().
    testing::TempDir installed;
};

TEST_F(InstallInstalledCopy, TheInstallerUpdatesThePrefixThatTheCopyRunsFrom) {
    testing::TempDir out;
    auto marker = out.path() / "installed";
    // The number 99 only fills the script's check for an open descriptor; its result is not read
    // here.
    const std::string id = download(recording_installer(marker, 99));
    // Two earlier installs in the log; the new one is added after them.
    write_file(log_file(), "--- first\nInstalled.\n--- second\nfailed");

    ASSERT_TRUE(install(ticket(id)));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    const auto prefix = installed.path() / "opt";
    EXPECT_EQ(read_marker(marker)["args"], "--update --prefix " + prefix.string());
    EXPECT_EQ(read_file(marker.string() + ".check"),
              "--check --update --prefix " + prefix.string() + "\n");
    // The earlier log ends in "failed" without a line break. One is added before the new heading,
    // which would otherwise run on in the same line and not be found as the start of an entry.
    EXPECT_EQ(read_file(log_file()), "--- first\nInstalled.\n--- second\nfailed\n"
                                     "--- 2024-05-01T12:00:00Z: installing 1.11.0 over "
                                     "1.10.1-rc9.2 into " +
                                         prefix.string() + "\n");
}

TEST_F(InstallUpdate, ATicketIsSpentByTheFirstCallWhateverItsOutcome) {
    const std::string id = download("#!/bin/sh\nexit 0\n");
    const std::string file_before = read_file(state_file());

    // With no ticket pending the answer is the same as for a wrong or late one.
    EXPECT_EQ(install("no-ticket").error(), "ticketExpired");

    auto good = ticket(id);
    EXPECT_EQ(install("another-ticket").error(), "ticketExpired");
    // A wrong id uses up the pending ticket, so the right id fails afterwards. The caller has to
    // prepare again, which works because the download is kept.
    EXPECT_EQ(install(good).error(), "ticketExpired") << "the wrong id spent the ticket";

    good = ticket(id);
    (void)ticket(id);
    EXPECT_EQ(install(good).error(), "ticketExpired") << "only the newest ticket counts";

    // Five seconds to the millisecond.
    auto expiring =
        desktop_update_prepare_install(id, InstallGuard{InstallGuardStatus::ready, {}}, service);
    ASSERT_TRUE(expiring);
    // The time of expiry itself still counts and the millisecond after it does not. Issued at
    // 1714564800000, the ticket expires at 1714564805000 and is refused at 1714564805001.
    millis = expiring->expires_at + 1;
    EXPECT_EQ(install(expiring->ticket_id).error(), "ticketExpired");

    // Up to here each refusal came from the ticket alone, so there is no event, no write to the
    // settings, no hook call, and the download is untouched.
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(read_file(state_file()), file_before);
    EXPECT_TRUE(has_download());
    EXPECT_EQ(started_pid.load(), 0);
    EXPECT_EQ(overlay_shutdowns.load(), 0);

    auto on_time =
        desktop_update_prepare_install(id, InstallGuard{InstallGuardStatus::ready, {}}, service);
    ASSERT_TRUE(on_time);
    // Issued with the clock at 1714564805001, this ticket expires at 1714564810001, and at that
    // very millisecond the install goes through.
    millis = on_time->expires_at;
    EXPECT_TRUE(install(on_time->ticket_id));
    EXPECT_GT(started_pid.load(), 0);
    EXPECT_EQ(install(on_time->ticket_id).error(), "ticketExpired");
}

TEST_F(InstallUpdate, TheTicketMustNameTheDownloadedCandidate) {
    const std::string id = download("#!/bin/sh\nexit 0\n");
    auto issued = ticket(id);
    // Changes the id in the slot after the ticket was issued, so the ticket is valid in itself but
    // names a candidate that is no longer the one downloaded.
    service->with_downloaded(
        [](std::optional<DownloadedUpdate>& slot) { slot->candidate_id = "another-candidate"; });
    EXPECT_EQ(install(issued).error(), "candidateExpired");
    // The mismatch must leave the download where it was. The right id is put back so that the next
    // refusal can only come from the spent ticket.
    service->with_downloaded([&](std::optional<DownloadedUpdate>& slot) {
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->candidate_id, "another-candidate");
        slot->candidate_id = id;
    });
    EXPECT_EQ(install(issued).error(), "ticketExpired");

    issued = ticket(id);
    // An empty slot has an error of its own, distinct from a slot that holds another candidate.
    service->with_downloaded([](std::optional<DownloadedUpdate>& slot) { slot.reset(); });
    EXPECT_EQ(install(issued).error(), "candidateUnavailable");
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(started_pid.load(), 0);
}

TEST_F(InstallUpdate, AnInstallerThatCannotStartAnswersInstallFailed) {
    // Verified, but not a program: starting it fails.
    const std::string bytes = "no interpreter line, so no program\n";
    const std::string id = download(bytes);

    auto installed = install(ticket(id));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "installFailed");

    auto events = take_events();
    // The state went to "installing" before the start was tried, so the failure needs a second
    // event that brings the page back to "ready" together with the error.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["state"], "installing");
    EXPECT_EQ(events[1]["state"], "ready");
    EXPECT_EQ(events[1]["errorCode"], "installFailed");
    EXPECT_EQ(expected_in_file(), std::nullopt) << "the settings were written again";
    // Its check could not start it either, so the hook never ran; the download is back; nothing
    // was left on disk.
    EXPECT_FALSE(quitting->load());
    EXPECT_EQ(overlay_shutdowns.load(), 0);
    EXPECT_EQ(started_pid.load(), 0);
    EXPECT_TRUE(stray_files().empty());
    EXPECT_TRUE(
        read_file(log_file()).ends_with("\nthe installer could not be written or started\n"))
        << read_file(log_file());
    // The bytes are compared, not just the slot, because a retry installs from them without
    // downloading again.
    service->with_downloaded([&](std::optional<DownloadedUpdate>& slot) {
        ASSERT_TRUE(slot);
        EXPECT_EQ(std::string(slot->bytes.begin(), slot->bytes.end()), bytes);
    });

    // A new ticket allows a new attempt.
    EXPECT_EQ(install(ticket(id)).error(), "installFailed");
}

// The installer's own check refuses the install: nothing ends, and one line says why.
TEST_F(InstallInstalledCopy, AnInstallThatTheInstallerRefusesEndsNothingAndSaysWhy) {
    testing::TempDir out;
    const auto marker = out.path() / "installed";
    // The check is called as --check --update --prefix <folder>, so `$4` is the folder. The first
    // line carries a name in front and a tab inside, and a second line follows; the expected text
    // below shows what becomes of each. Any call without --check would create the marker.
    const std::string refusing =
        "#!/bin/sh\n"
        "if [ \"$1\" = --check ]; then\n"
        "  printf 'Merrowtalk installer: the folder \"%s\" will not do;\\tsay,\\n' \"$4\" >&2\n"
        "  echo 'a second line' >&2; exit 1\n"
        "fi\n"
        "echo started >'" +
        marker.string() + "'\n";
    const std::string id = download(refusing);

    ::fflush(stderr);
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this call alone, so the comparison below covers exactly
    // what the install printed.
    auto answer = install(ticket(id));
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "installFailed");
    const auto prefix = installed.path() / "opt";
    // From the installer's message the leading "Merrowtalk installer: " is cut, the tab is turned
    // into "?", and only the first line is kept. The same text goes to standard error and to the
    // log.
    const std::string why = "cannot update the copy in " + prefix.string() + ": the folder \"" +
                            prefix.string() + "\" will not do;?say,";
    EXPECT_EQ(said, "[updates] " + why + "\n");
    EXPECT_TRUE(read_file(log_file()).ends_with("\n" + why + "\n")) << read_file(log_file());

    auto events = take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["state"], "ready");
    EXPECT_EQ(events[1]["errorCode"], "installFailed");
    EXPECT_EQ(expected_in_file(), std::nullopt);
    EXPECT_FALSE(quitting->load());
    EXPECT_EQ(overlay_shutdowns.load(), 0);
    EXPECT_EQ(started_pid.load(), 0);
    // The marker would exist had the script been started for the install itself after its check
    // said no.
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(stray_files().empty());
    EXPECT_TRUE(has_download());
}

TEST_F(InstallUpdate, UnwritableSettingsStopTheInstallBeforeAnythingStarts) {
    const std::string id = download("#!/bin/sh\nexit 0\n");
    auto issued = ticket(id);
    // A folder now stands where the settings file belongs, and a file cannot be renamed over or
    // written into it. The ticket is issued beforehand, so the settings are the only thing in the
    // way.
    std::filesystem::remove(state_file());
    std::filesystem::create_directory(state_file());
    write_file(state_file() / "keep", "x");

    auto installed = install(issued);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "settingsUnavailable");
    auto events = take_events();
    ASSERT_EQ(events.size(), 1u) << "the installing state is never shown";
    EXPECT_EQ(events[0]["state"], "ready");
    EXPECT_EQ(events[0]["errorCode"], "settingsUnavailable");
    EXPECT_TRUE(has_download());
    EXPECT_FALSE(quitting->load());
    EXPECT_EQ(overlay_shutdowns.load(), 0);
    EXPECT_EQ(started_pid.load(), 0);
    // The version is not expected in memory either, so the service does not go on as if an install
    // were under way.
    EXPECT_FALSE(service->with_state([](ServiceState& s) { return s.expected_install_version; }));
}

// The real end: a process of its own checks, downloads, installs and ends; the next start of the
// new version confirms the install.
TEST(InstallUpdateForReal, TheProcessEndsWithZeroOnceTheInstallerRunsAndTheNextStartConfirms) {
    HttpsTestHost host(update_host);
    testing::MinisignTestKey key;
    testing::TempDir settings;
    testing::TempDir out;
    auto marker = out.path() / "installed";
    const std::string installer = recording_installer(marker, 99);
    host.serve(installer_route("1.11.0"), 200, installer, "application/octet-stream");
    host.serve(preview_path, 200,
               manifest("1.11.0", installer_url("1.11.0"), R"("Fixes")",
                        key.sign(installer, "version:1.11.0").base64()));

    auto output = out.path() / "child.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The actions are carried out in the order they were added: descriptor 1 is opened on the file
    // first, then 2 is made a copy of it. The other way round, errors would go to the test's own
    // output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = UPDATE_INSTALL_CHILD;
    std::string folder = settings.path().string();
    std::string port = std::to_string(host.port());
    std::string authority = testing::test_authority_file().string();
    std::string public_key = key.public_key_base64();
    // The array points into the strings above, so they must stay alive and unchanged until
    // posix_spawn returns. The null pointer ends the list.
    char* argv[] = {program.data(),   folder.data(),     port.data(),
                    authority.data(), public_key.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string said = read_file(output);
    // The exit code has a meaning only for a process that ended by itself, so that is asserted
    // first.
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_NE(said.find("[child] overlay off"), std::string::npos)
        << "the standard streams were flushed before the end: " << said;

    // The installer may outlive the child that started it and is not a child of this process, so
    // it cannot be waited for by pid. The marker is polled for up to ten seconds, 1000 times 10
    // ms.
    for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(marker));
    auto fields = read_marker(marker);
    EXPECT_EQ(fields["args"], "--update");
    EXPECT_EQ(fields["fd0"], "/dev/null");
    EXPECT_EQ(fields["modes"], "700 700");

    const auto state_path = settings.path() / "desktop-update-state.json";
    auto saved = parse_disk_state(read_file(state_path));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->expected_install_version, "1.11.0");

    // The next start, now at 1.11.0, from the same settings.
    auto context = testing::make_test_context();
    context->config.version = "1.11.0";
    context->package.version = *support::SemVer::parse("1.11.0");
    testing::TestApp next(context);
    // The file has to be in place before the service is created, since the outcome is read from
    // the first snapshot after the start.
    write_file(next.data_dir() / "desktop-update-state.json", read_file(state_path));
    UpdateServiceOptions options;
    options.auto_check_poll = std::chrono::hours(1);
    auto service =
        create_update_service(next.handle(), std::make_shared<std::atomic<bool>>(false), options);
    ASSERT_TRUE(service) << service.error();
    std::shared_ptr<DesktopUpdateService> started = std::move(service.value());
    auto snapshot = update_snapshot(*started);
    EXPECT_EQ(snapshot.install_outcome, "confirmed");
    EXPECT_EQ(snapshot.state, UpdatePhase::idle);
    EXPECT_EQ(snapshot.error_code, std::nullopt);
    auto rewritten = parse_disk_state(read_file(next.data_dir() / "desktop-update-state.json"));
    ASSERT_TRUE(rewritten);
    // Once met, the expectation is removed from the file as well.
    EXPECT_EQ(rewritten->expected_install_version, std::nullopt);
    started->close();
    next.handle().state().clear();
    // The automatic check lets go of the service before the application's workers are joined.
    for (int i = 0; i < 1000 && started.use_count() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(started.use_count(), 1);
}

} // namespace
} // namespace merrowtalk::updates::test
