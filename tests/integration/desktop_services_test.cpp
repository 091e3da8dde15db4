// The desktop services in the real shell: notifications reach the session's notification server,
// and links opened with ctrl or in a new window go to the system's handler while the chat stays.
#include "harness.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string transcript(const ProgramRun& run) {
    std::string text;
    for (const auto& line : run.lines()) {
        text += "\n  " + line;
    }
    return text;
}

TEST(DesktopNotifications, ANotificationReachesTheSessionsServerWithItsBodyEscaped) {
    TempDir dir{"desktop"};
    const std::string log = dir.path + "/notifications.log";
    // The notification server is python-dbusmock's, on a session bus of the test's own.
    const std::string script = "/usr/bin/python3 -m dbusmock --template notification_daemon -l "
                               "\"$0\" & gdbus wait --session --timeout 30 "
                               "org.freedesktop.Notifications && exec \"$1\" notify.html";
    ProgramRun run(under_xvfb({"dbus-run-session", "--", "sh", "-c", script, log, SHELL_HOST}),
                   {"XDG_DATA_HOME=" + dir.path, "XDG_RUNTIME_DIR=" + dir.path, "HOME=" + dir.path,
                    "NO_AT_BRIDGE=1"});
    auto permission = run.wait_for("PROBE notify-permission", 60s);
    ASSERT_TRUE(permission) << transcript(run);
    EXPECT_NE(permission->find("PROBE notify-permission granted"), std::string::npos)
        << *permission;
    ASSERT_TRUE(run.wait_for("PROBE notify-ok", 30s)) << transcript(run);

    std::string recorded;
    for (int i = 0; i < 100 && recorded.find(" Notify ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        recorded = read_text(log);
    }
    ASSERT_NE(recorded.find(" Notify "), std::string::npos) << recorded;
    // The server reads markup: the page's words arrive as entities, the bell is gone, and the
    // summary, which is never markup, is as written.
    EXPECT_NE(recorded.find(R"("Probe <i>title</i>")"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find(R"("&lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot; end")"),
              std::string::npos)
        << recorded;
}

// Each way a notification call can end reaches the page. In a sanitizer build the program's leak
// check at its end fails the test when any of them left memory behind.
TEST(DesktopNotifications, ShownRefusedAndUnansweredNotificationsAreAnsweredAndLeaveNothing) {
    TempDir dir{"desktop"};
    const std::string script = "/usr/bin/python3 \"$0\" & gdbus wait --session --timeout 30 "
                               "org.freedesktop.Notifications && exec \"$1\" notify_outcomes.html";
    ProgramRun run(under_xvfb({"dbus-run-session", "--", "sh", "-c", script, SILENT_NOTIFICATIONS,
                               SHELL_HOST}),
                   {"XDG_DATA_HOME=" + dir.path, "XDG_RUNTIME_DIR=" + dir.path, "HOME=" + dir.path,
                    "NO_AT_BRIDGE=1"});
    const std::pair<const char*, const char*> outcomes[] = {
        {"shown", "ok"},
        {"refused", "failed the notification server failed: GDBus.Error:"
                    "org.freedesktop.Notifications.Error.Refused: not today"},
        {"unanswered", "failed the notification server did not answer within 3000 ms"},
        {"too-many", "failed too many notifications are waiting for the notification server"},
    };
    for (const auto& [label, expected] : outcomes) {
        const std::string prefix = std::string("PROBE outcome ") + label + " ";
        auto line = run.wait_for(prefix, 60s);
        ASSERT_TRUE(line) << label << transcript(run);
        EXPECT_EQ(line->substr(line->find(prefix) + prefix.size()), expected);
    }
    ASSERT_TRUE(run.wait_for("PROBE outcomes-done", 10s)) << transcript(run);
}

// The real program with the desktop's default handler for web, mail and phone addresses replaced
// by a recorder, which prints what it was given.
class ProgramWithRecorder {
public:
    ProgramWithRecorder() {
        const std::string recorder = home_.path + "/recorder";
        std::ofstream(recorder) << "#!/bin/sh\necho \"OPENER-RECORDED $# $1\"\n";
        ::chmod(recorder.c_str(), 0755);
        std::filesystem::create_directories(home_.path + "/applications");
        std::filesystem::create_directories(home_.path + "/config");
        std::ofstream(home_.path + "/applications/merrowtalk-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
               "x-scheme-handler/mailto;x-scheme-handler/tel;\nNoDisplay=true\n";
        std::ofstream mimeapps(home_.path + "/config/mimeapps.list");
        mimeapps << "[Default Applications]\n";
        for (const char* scheme : {"http", "https", "mailto", "tel"}) {
            mimeapps << "x-scheme-handler/" << scheme << "=merrowtalk-recorder.desktop\n";
        }
        mimeapps.close();
        run_ = std::make_unique<ProgramRun>(
            under_xvfb({"sh", "-c",
                        "echo X-SERVER $DISPLAY $XAUTHORITY; exec dbus-run-session -- \"$0\"",
                        MERROWTALK_BINARY}),
            std::vector<std::string>{
                "XDG_DATA_HOME=" + home_.path, "XDG_CONFIG_HOME=" + home_.path + "/config",
                "XDG_RUNTIME_DIR=" + home_.path, "HOME=" + home_.path, "NO_AT_BRIDGE=1"});
    }

    ProgramRun& run() { return *run_; }

    std::vector<std::string> x_environment() { return run_->x_environment(); }

    // Where the page last said its link is, in the window's coordinates, once the layout has
    // settled: the page reports again whenever the layout moves the links, and on a busy machine
    // the last move may come well after the page showed its content.
    std::optional<std::pair<int, int>> link_position(const std::string& id) {
        const std::string marker = "[stand-in] link " + id + " at ";
        if (!run_->wait_for(marker, 60s)) {
            return std::nullopt;
        }
        const auto reports = [&] {
            auto all = run_->lines();
            return std::count_if(all.begin(), all.end(), [&](const std::string& text) {
                return text.find(marker) != std::string::npos;
            });
        };
        // Settled: a second without a new report (a minute at most).
        auto seen = reports();
        for (int tries = 0; tries < 60; ++tries) {
            std::this_thread::sleep_for(1s);
            const auto now = reports();
            if (now == seen) {
                break;
            }
            seen = now;
        }
        auto lines = run_->lines();
        auto line = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& text) {
            return text.find(marker) != std::string::npos;
        });
        std::istringstream words(line->substr(line->find(" at ") + 4));
        int x = 0, y = 0;
        if (!(words >> x >> y)) {
            return std::nullopt;
        }
        return std::make_pair(x, y);
    }

    // Clicks at (x, y) of the main window with the primary button, with ctrl held if asked. The
    // keys and the click go through the X server (XTEST), as a user's would: xdotool sends keys
    // to a window it found as synthetic events, which change no modifier state.
    bool click(std::pair<int, int> at, bool ctrl) {
        ProgramRun pointer({"xdotool", "search", "--sync", "--onlyvisible", "--name",
                            "^Merrowtalk$", "mousemove", "--window", "%1", std::to_string(at.first),
                            std::to_string(at.second)},
                           x_environment());
        if (pointer.wait_exit() != 0) {
            return false;
        }
        std::vector<std::string> argv = {"xdotool"};
        if (ctrl) {
            argv.insert(argv.end(), {"keydown", "ctrl", "click", "1", "keyup", "ctrl"});
        } else {
            argv.insert(argv.end(), {"click", "1"});
        }
        ProgramRun clicker(argv, x_environment());
        return clicker.wait_exit() == 0;
    }

private:
    TempDir home_{"desktop"};
    std::unique_ptr<ProgramRun> run_;
};

TEST(LinkInterception, CtrlClickAndNewWindowLinksGoToTheSystemHandlerAndTheChatStays) {
    ProgramWithRecorder program;
    auto& run = program.run();
    // The page's layout settles once it has shown the update channel.
    ASSERT_TRUE(run.wait_for("Канал обновлений", 60s)) << transcript(run);
    std::this_thread::sleep_for(500ms);
    auto blank = program.link_position("link-blank");
    auto modified = program.link_position("link-modified");
    ASSERT_TRUE(blank && modified) << transcript(run);
    // The window opens 1100 × 760; a link below that cannot be clicked.
    ASSERT_LT(std::max(blank->second, modified->second), 760) << "the links are out of view";

    ASSERT_TRUE(program.click(*blank, false));
    auto opened = run.wait_for("OPENER-RECORDED", 20s);
    ASSERT_TRUE(opened) << transcript(run);
    EXPECT_NE(opened->find("OPENER-RECORDED 1 https://example.org/merrowtalk-blank"),
              std::string::npos)
        << *opened;

    std::size_t mark = run.line_count();
    ASSERT_TRUE(program.click(*modified, true));
    ASSERT_TRUE(run.wait_for_from(mark, "[stand-in] clicked link-modified with ctrl", 20s))
        << transcript(run);
    EXPECT_TRUE(
        run.wait_for_from(mark, "OPENER-RECORDED 1 https://example.org/merrowtalk-modified", 20s))
        << transcript(run);

    // The chat page is still the one that was loaded.
    EXPECT_FALSE(run.wait_for("[stand-in] page left", 2s)) << transcript(run);
    EXPECT_TRUE(run.wait_for("[stand-in] clicked link-blank", 0ms)) << transcript(run);
}

} // namespace
} // namespace merrowtalk::testing
