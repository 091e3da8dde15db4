// A page keeps the shell busy, or another local program floods its asset server; the update
// check, the page's ordinary requests and its asset loads keep their pace. Each run is the real
// GTK shell with its engine, on a session bus of its own with a notification server of the
// test's choice, and the update host and the page's request hosts served by the test.
#include "harness.hpp"
#include "support/connection_flood.hpp"
#include "support/https_test_host.hpp"

#include <chrono>
#include <future>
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

constexpr const char* manifest =
    R"({"version":"0.0.1","notes":"","pub_date":"2024-05-01T12:00:00Z","platforms":)"
    R"({"linux-x86_64":{"url":"https://updates.merrowtalk.org/downloads/Merrowtalk_0.0.1_x86_64-setup.run",)"
    R"("signature":"c2lnbmF0dXJl"}}})";

std::string transcript(const ProgramRun& run) {
    return run.transcript(40);
}

// The words of the probe line that starts with "PROBE <label> ", or none when it never came.
std::optional<std::vector<std::string>> probe(ProgramRun& run, const std::string& label,
                                              std::chrono::milliseconds timeout = 60s) {
    auto line = run.wait_for("PROBE " + label + " ", timeout);
    if (!line) {
        return std::nullopt;
    }
    std::istringstream stream(line->substr(line->find("PROBE " + label + " ")));
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

class BusyPageInTheShell : public ::testing::Test {
protected:
    BusyPageInTheShell() {
        for (const char* channel : {"/updates/stable.json", "/updates/preview.json"}) {
            update.serve(channel, 200, manifest);
        }
        update.serve("/data", 200, "ordinary", "text/plain");
        www.serve("/held", [gate = gate](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream", [gate](std::size_t offset, httplib::DataSink& sink) {
                    if (offset == 0) {
                        return sink.write("x", 1);
                    }
                    gate.wait_for(60s);
                    return false;
                });
        });
    }

    ~BusyPageInTheShell() override {
        run.reset();
        release.set_value();
    }

    // Runs the services host on `page` with the notification server that `server` starts.
    void start(const std::string& server, const std::string& page) {
        std::string mappings;
        for (const auto* host : {&update, &www}) {
            for (const auto& mapping : host->transport().connect_to) {
                mappings += mapping + " ";
            }
        }
        const std::string script = server + " & gdbus wait --session --timeout 30 "
                                            "org.freedesktop.Notifications && exec \"$0\" \"$1\"";
        run = std::make_unique<ProgramRun>(
            under_xvfb({"dbus-run-session", "--", "sh", "-c", script, SERVICES_HOST, page}),
            std::vector<std::string>{"XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                                     "HOME=" + home.path, "NO_AT_BRIDGE=1",
                                     "MERROWTALK_TEST_CA=" + update.transport().ca_file->string(),
                                     "MERROWTALK_TEST_CONNECT_TO=" + mappings});
    }

    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    HttpsTestHost update{"updates.merrowtalk.org"};
    HttpsTestHost www{"www.updates.merrowtalk.org"};
    TempDir home{"busy"};
    std::unique_ptr<ProgramRun> run;
};

TEST_F(BusyPageInTheShell, AHungNotificationServerAndHeldRequestsDelayNoUpdateCheck) {
    start("/usr/bin/python3 " + std::string(SILENT_NOTIFICATIONS), "busy.html?mode=hung");
    auto idle = probe(*run, "idle-check");
    ASSERT_TRUE(idle) << transcript(*run);
    ASSERT_EQ(idle->at(3), "ok") << transcript(*run);

    // Six notifications wait for a server that never answers them.
    auto busy = probe(*run, "busy-check");
    ASSERT_TRUE(busy) << transcript(*run);
    EXPECT_EQ(busy->at(3), "ok");
    EXPECT_LT(std::stoi(busy->at(2)), 1000) << "the update check waited for the notifications";

    // Six requests wait for a body that never comes.
    auto get = probe(*run, "ordinary-get");
    ASSERT_TRUE(get) << transcript(*run);
    EXPECT_EQ(get->at(3), "ok");
    EXPECT_LT(std::stoi(get->at(2)), 1000) << "an ordinary request waited behind the held ones";
    auto held = probe(*run, "held-check");
    ASSERT_TRUE(held) << transcript(*run);
    EXPECT_EQ(held->at(3), "ok");
    EXPECT_LT(std::stoi(held->at(2)), 1000) << "the update check waited for the held requests";

    // Each notification is answered with an error within the time-out (three seconds).
    auto notes = probe(*run, "notifications");
    ASSERT_TRUE(notes) << transcript(*run);
    EXPECT_EQ(notes->at(2), "6");
    EXPECT_EQ(notes->at(4), "6");
    EXPECT_LT(std::stoi(notes->at(6)), 5000);
    EXPECT_NE(notes->back(), "-");
}

TEST_F(BusyPageInTheShell, ThreeThousandNotificationsDelayNoUpdateCheck) {
    TempDir log{"notifications"};
    start("/usr/bin/python3 -m dbusmock --template notification_daemon -l " + log.path + "/log",
          "busy.html?mode=flood");
    auto idle = probe(*run, "idle-check");
    ASSERT_TRUE(idle) << transcript(*run);
    ASSERT_EQ(idle->at(3), "ok") << transcript(*run);
    auto busy = probe(*run, "busy-check");
    ASSERT_TRUE(busy) << transcript(*run);
    EXPECT_EQ(busy->at(3), "ok");
    EXPECT_LT(std::stoi(busy->at(2)), std::stoi(idle->at(2)) + 1000)
        << "the update check waited for the notifications";
    auto notes = probe(*run, "notifications", 90s);
    ASSERT_TRUE(notes) << transcript(*run);
    EXPECT_EQ(notes->at(2), "3000");
    std::cout << "3000 notifications: " << notes->at(4) << " refused, slowest answer "
              << notes->at(6) << " ms; update check " << idle->at(2) << " ms idle, " << busy->at(2)
              << " ms busy\n";
}

TEST(AssetServerUnderAFlood, ThePageFetchesEvery50msWithoutAFailure) {
    TempDir home{"flood"};
    ProgramRun run(under_xvfb({"dbus-run-session", "--", SHELL_HOST, "fetch_loop.html"}),
                   {"XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                    "HOME=" + home.path, "NO_AT_BRIDGE=1"});
    ASSERT_TRUE(run.wait_for("PROBE ready", 60s)) << run.transcript(40);
    const auto began = std::chrono::steady_clock::now();
    ConnectionFlood flood(44548);
    auto loop = probe(run, "fetch-loop", 60s);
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

} // namespace
} // namespace merrowtalk::testing
