/*
 * Runs install_update with small shell scripts as installers, to test the check run that comes
 * before the real install. A script called with --check executes the test's own shell text; called
 * otherwise, it writes its arguments to a file. CheckRun gathers the result, the number of
 * before-exit hook runs and the pid of the started installer, so a test can tell a refusal from an
 * install that went ahead. Pids of background children are passed back through a file and looked
 * up in procfs.
 */
#include "plugins/updater/install.hpp"
#include "support/test_app.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace merrowtalk::plugins::updater {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    // A file that cannot be opened gives an empty string, which gone() and its caller read as a
    // process that no longer exists.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the process `pid` is gone, a zombie counting as gone.
bool gone(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The line has the form "42 (sleep) Z 1", with the state letter two places after the closing
    // bracket. Here the bracket is at index 9 and the state at 11.
    const auto state = stat.find(") ");
    return stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
}

// Runs install_update with an installer whose check is the shell text `check`; it notes its
// other runs in "started". The before-exit hook counts its runs.
struct CheckRun {
    InstallResult result = std::monostate{};
    int hook_runs = 0;
    // Stays 0 when the install never gets as far as starting the installer.
    pid_t started = 0;
};

CheckRun install_with_check(const testing::TempDir& dir, const std::string& check,
                            std::chrono::milliseconds check_time) {
    // The check text should end with its own exit; otherwise the script runs on past fi and writes
    // the file as if it were installing.
    const std::string installer = "#!/bin/sh\n"
                                  "if [ \"$1\" = --check ]; then\n" +
                                  check +
                                  "\nfi\n"
                                  "echo \"$*\" >'" +
                                  (dir.path() / "started").string() + "'\n";
    CheckRun run;
    UpdateRecord record;
    record.before_exit = std::make_shared<const BeforeExitHook>([&run] { ++run.hook_runs; });
    InstallOptions options;
    options.folder = dir.path();
    options.file_name = "setup.run";
    options.arguments = {"--update"};
    options.check_arguments = {"--check", "--update"};
    options.check_time = check_time;
    // Takes the place of ending the process, so the test survives a successful install and learns
    // the installer's pid.
    options.end_process = [&run](pid_t pid) { run.started = pid; };
    const std::vector<std::uint8_t> bytes(installer.begin(), installer.end());
    run.result = install_update(record, bytes, options);
    // Waiting reaps the child and makes sure that it has finished writing "started" before a test
    // reads it.
    if (run.started > 0) {
        int status = 0;
        ::waitpid(run.started, &status, 0);
    }
    return run;
}

TEST(InstallCheck, ARefusalEndsNothingAndSaysWhyInOneLine) {
    // The reason is the first line that is not blank, from either output stream. In the second
    // case an empty line and one of two spaces are skipped, leaving "said late". Without any
    // output the exit code or signal is named instead, and 100000 characters on one line are cut
    // to 512.
    const struct {
        const char* check;
        std::string reason;
    } cases[] = {
        {"echo 'Merrowtalk installer: no room here' >&2; echo 'and more' >&2; exit 1",
         "Merrowtalk installer: no room here"},
        {"printf '\\n  \\nsaid late\\n'; exit 2", "said late"},
        {"exit 3", "its check ended with code 3 without a word"},
        {"kill -KILL $$", "its check ended by signal 9 without a word"},
        {"head -c 100000 /dev/zero | tr '\\0' x; exit 1", std::string(512, 'x')},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const auto run = install_with_check(dir, c.check, std::chrono::seconds(30));
        ASSERT_FALSE(run.result) << c.check;
        EXPECT_EQ(run.result.error().kind, InstallFailure::Kind::refused) << c.check;
        EXPECT_EQ(run.result.error().reason, c.reason) << c.check;
        EXPECT_EQ(run.hook_runs, 0) << c.check;
        EXPECT_EQ(run.started, 0) << c.check;
        // The installer and its folder are gone.
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.check;
    }
}

TEST(InstallCheck, AnAnsweredCheckGoesOnToTheInstall) {
    testing::TempDir dir;
    const auto run = install_with_check(dir, "exit 0", std::chrono::seconds(30));
    ASSERT_TRUE(run.result) << run.result.error().reason;
    EXPECT_EQ(run.hook_runs, 1);
    ASSERT_GT(run.started, 0);
    // The real run gets the plain arguments without --check. The check run wrote nothing here,
    // because it left the script at exit 0.
    EXPECT_EQ(read_text(dir.path() / "started"), "--update\n");
}

// A check that does not end in time, and one that ends but leaves something running that holds
// its output open: neither holds the program, and nothing of theirs stays.
TEST(InstallCheck, WhatACheckLeavesRunningIsEnded) {
    // Each check stores the pid of its sleep one level above the script's folder, where it
    // outlives the removal of that folder. The sleep lasts 600 seconds, far longer than the wait
    // below, so it can be gone in time only if it was ended.
    const struct {
        const char* name;
        const char* check;
        bool answered;
    } cases[] = {
        {"a check that hangs", "sleep 600 & echo $! >\"$(dirname \"$0\")/../left\"; wait", false},
        {"a check that leaves a child",
         "sleep 600 & echo $! >\"$(dirname \"$0\")/../left\"; exit 0", true},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const auto run = install_with_check(dir, c.check, std::chrono::milliseconds(1500));
        EXPECT_EQ(static_cast<bool>(run.result), c.answered) << c.name;
        if (!c.answered) {
            // The limit of 1500 milliseconds is rounded up to whole seconds in the message.
            EXPECT_EQ(run.result.error().reason, "its check did not end within 2 seconds")
                << c.name;
            EXPECT_EQ(run.hook_runs, 0) << c.name;
        }
        const pid_t left = std::stoi(read_text(dir.path() / "left"));
        bool ended = false;
        // A killed process may take a moment to disappear, so this polls up to 500 times at 10
        // milliseconds, about 5 seconds.
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = gone(left);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(ended) << c.name;
    }
}

} // namespace
} // namespace merrowtalk::plugins::updater
