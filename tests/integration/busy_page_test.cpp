// A page keeps the shell busy, or another local program floods its asset server; the update
// check, the page's ordinary requests and its asset loads keep their pace. Each run is the real
// GTK shell with its engine, on a session bus of its own with a notification server of the
// test's choice, and the update host and the page's request hosts served by the test.
#include "harness.hpp"
#include "support/asset_floods.hpp"
#include "support/connection_flood.hpp"
#include "support/page_hosts.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;

std::string transcript(const ProgramRun& run) {
    return run.transcript(40);
}

// Expects the probe `label` to report success within a second.
void expect_quick(ProgramRun& run, const std::string& label, const std::string& otherwise) {
    auto words = probe_words(run, label);
    ASSERT_TRUE(words) << transcript(run);
    EXPECT_EQ(words->at(3), "ok") << label;
    EXPECT_LT(std::stoi(words->at(2)), 1000) << otherwise;
}

class BusyPageInTheShell : public ::testing::Test {
protected:
    ~BusyPageInTheShell() override { run.reset(); }

    // Runs the services host on `page` with the notification server that `server` starts.
    void start(const std::string& server, const std::string& page) {
        const auto transport = hosts.transport();
        std::string mappings;
        for (const auto& mapping : transport.connect_to) {
            mappings += mapping + " ";
        }
        const std::string script = server + " & gdbus wait --session --timeout 30 "
                                            "org.freedesktop.Notifications && exec \"$0\" \"$1\"";
        run = std::make_unique<ProgramRun>(
            under_xvfb({"dbus-run-session", "--", "sh", "-c", script, SERVICES_HOST, page}),
            std::vector<std::string>{"XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                                     "HOME=" + home.path, "NO_AT_BRIDGE=1",
                                     "MERROWTALK_TEST_CA=" + transport.ca_file->string(),
                                     "MERROWTALK_TEST_CONNECT_TO=" + mappings});
    }

    PageHosts hosts;
    TempDir home{"busy"};
    std::unique_ptr<ProgramRun> run;
};

TEST_F(BusyPageInTheShell, AHungNotificationServerAndHeldRequestsDelayNoUpdateCheck) {
    start("/usr/bin/python3 " + std::string(SILENT_NOTIFICATIONS), "busy.html?mode=hung");
    auto idle = probe_words(*run, "idle-check");
    ASSERT_TRUE(idle) << transcript(*run);
    ASSERT_EQ(idle->at(3), "ok") << transcript(*run);

    // Six notifications wait for a server that never answers them, then six requests for a
    // body that never comes.
    expect_quick(*run, "busy-check", "the update check waited for the notifications");
    expect_quick(*run, "ordinary-get", "an ordinary request waited behind the held ones");
    expect_quick(*run, "held-check", "the update check waited for the held requests");

    // Each notification is answered with an error within the time-out (three seconds).
    auto notes = probe_words(*run, "notifications");
    ASSERT_TRUE(notes) << transcript(*run);
    EXPECT_EQ(notes->at(2), "6");
    EXPECT_EQ(notes->at(4), "6");
    EXPECT_LT(std::stoi(notes->at(6)), 5000);
    std::string error;
    for (std::size_t i = 7; i < notes->size(); ++i) {
        error += notes->at(i) + " ";
    }
    EXPECT_NE(error.find("did not answer"), std::string::npos) << error;
}

TEST_F(BusyPageInTheShell, ThreeThousandNotificationsDelayNoUpdateCheck) {
    TempDir log{"notifications"};
    start("/usr/bin/python3 -m dbusmock --template notification_daemon -l " + log.path + "/log",
          "busy.html?mode=flood");
    auto idle = probe_words(*run, "idle-check");
    ASSERT_TRUE(idle) << transcript(*run);
    ASSERT_EQ(idle->at(3), "ok") << transcript(*run);
    auto busy = probe_words(*run, "busy-check");
    ASSERT_TRUE(busy) << transcript(*run);
    EXPECT_EQ(busy->at(3), "ok");
    // The check comes after the 3000 calls that the program takes in turn, each only started
    // before the next: a sanitized build takes them several times more slowly.
    EXPECT_LT(std::stoi(busy->at(2)), std::stoi(idle->at(2)) + 1000 * time_scale)
        << "the update check waited for the notifications";
    auto notes = probe_words(*run, "notifications", 90s);
    ASSERT_TRUE(notes) << transcript(*run);
    EXPECT_EQ(notes->at(2), "3000");
    std::cout << "3000 notifications: " << notes->at(4) << " refused, slowest answer "
              << notes->at(6) << " ms; update check " << idle->at(2) << " ms idle, " << busy->at(2)
              << " ms busy\n";
}

// A server that answers each notification just inside the three seconds: the calls that wait
// their turn behind the ones it holds run out of time where they wait, and none waits longer than
// its time-out and one answer of the server.
TEST_F(BusyPageInTheShell, ASlowNotificationServerAnswersEveryCallWithinItsTimeOut) {
    start("/usr/bin/python3 " + std::string(SILENT_NOTIFICATIONS) + " 2.9", "busy.html?mode=slow");
    auto notes = probe_words(*run, "notifications", 60s);
    ASSERT_TRUE(notes) << transcript(*run);
    auto ways = probe_words(*run, "notification-outcomes", 5s);
    ASSERT_TRUE(ways) << transcript(*run);
    std::cout << "1000 notifications, each answered after 2.9 s: slowest answer " << notes->at(6)
              << " ms;";
    for (std::size_t i = 2; i + 1 < ways->size(); i += 2) {
        std::cout << " " << ways->at(i) << " " << ways->at(i + 1);
    }
    std::cout << "\n";
    EXPECT_EQ(notes->at(2), "1000");
    EXPECT_LT(std::stoi(notes->at(6)), 8000 * time_scale) << "a call waited past its time-out";
    // The queue's room is kept: what does not fit is refused at once, the rest is shown or runs
    // out of time, and nothing fails otherwise. (How many are shown depends on how soon the first
    // reach the server: its answers leave a tenth of a second.)
    EXPECT_GE(std::stoi(ways->at(5)), 400) << "the queue stopped refusing a flood";
    EXPECT_EQ(ways->at(9), "0");
}

TEST(AssetServerUnderAFlood, ThePageFetchesEvery50msWithoutAFailure) {
    TempDir home{"flood"};
    ProgramRun run(under_xvfb({"dbus-run-session", "--", SHELL_HOST, "fetch_loop.html"}),
                   {"XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                    "HOME=" + home.path, "NO_AT_BRIDGE=1"});
    ASSERT_TRUE(run.wait_for("PROBE ready", 60s)) << run.transcript(40);
    const auto began = std::chrono::steady_clock::now();
    ConnectionFlood flood(44548);
    auto loop = probe_words(run, "fetch-loop", 60s);
    flood.stop();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(loop) << run.transcript(40);
    const double rate = static_cast<double>(flood.connections()) / seconds.count();
    std::cout << "flood: " << flood.connections() << " connections in " << seconds.count() << " s ("
              << static_cast<long>(rate) << " a second); page: " << loop->at(2) << " fetches, "
              << loop->at(4) << " failed, slowest " << loop->at(6) << " ms\n";
    EXPECT_GT(rate, 1000.0) << "the flood was too thin to show anything";
    EXPECT_GT(std::stoi(loop->at(2)), 200);
    EXPECT_EQ(loop->at(4), "0") << "errors: " << loop->back();
}

// The shell on the fetch-loop page, which fetches a small asset every 50 ms for 20 s once it is
// ready, while another local program attacks the asset server.
class AssetServerUnderAttack : public ::testing::Test {
protected:
    AssetServerUnderAttack()
        : run(under_xvfb({"dbus-run-session", "--", SHELL_HOST, "fetch_loop.html"}),
              home_environment(home)) {}

    TempDir home{"attack"};
    ProgramRun run;
};

TEST_F(AssetServerUnderAttack, StalledReadersOfALargeAssetShutNoFetchOutNorGrowMemory) {
    ASSERT_TRUE(run.wait_for("PROBE ready", 60s)) << run.transcript(40);
    const auto shell = run.member_named("shell_host");
    ASSERT_TRUE(shell) << "no shell_host process in the run";
    const auto before = resident_kib(*shell);
    ASSERT_TRUE(before);
    PeakMemory peak(*shell);
    // More than the server's connection slots, each answered 4 MiB that it never takes.
    StalledReaders readers(44548, "/large.bin", 130);
    auto loop = probe_words(run, "fetch-loop", 60s);
    readers.stop();
    const long highest = peak.stop();
    ASSERT_TRUE(loop) << run.transcript(40);
    const long grown_mib = (highest - *before) / 1024;
    std::cout << "130 stalled readers: " << readers.opened()
              << " connections opened; page: " << loop->at(2) << " fetches, " << loop->at(4)
              << " failed, slowest " << loop->at(6) << " ms; memory " << *before / 1024
              << " MiB before, " << highest / 1024 << " MiB at most (+" << grown_mib << ")\n";
    EXPECT_GE(readers.opened(), 130);
    EXPECT_GT(std::stoi(loop->at(2)), 200);
    EXPECT_EQ(loop->at(4), "0") << "errors: " << loop->back();
    // A sanitizer's quarantine holds freed memory back: the figure only means something without.
    if (time_scale == 1) {
        EXPECT_LT(grown_mib, 60) << "the answers in flight hold copies of the asset";
    }
}

TEST_F(AssetServerUnderAttack, PipelinedRangesOfACompressedAssetDelayNoFetch) {
    ASSERT_TRUE(run.wait_for("PROBE ready", 60s)) << run.transcript(40);
    const auto began = std::chrono::steady_clock::now();
    RangeFlood flood(44548, "/large.bin", 4u << 20, 100);
    auto loop = probe_words(run, "fetch-loop", 60s);
    flood.stop();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(loop) << run.transcript(40);
    std::cout << "range flood: " << flood.answers() << " one-byte answers in " << seconds.count()
              << " s; page: " << loop->at(2) << " fetches, " << loop->at(4) << " failed, slowest "
              << loop->at(6) << " ms\n";
    EXPECT_GT(flood.answers(), 1000) << "the flood was too thin to show anything";
    EXPECT_EQ(loop->at(4), "0") << "errors: " << loop->back();
    EXPECT_LT(std::stoi(loop->at(6)), 1000 * time_scale)
        << "the page's fetches waited behind the ranges";
}

} // namespace
} // namespace merrowtalk::testing
