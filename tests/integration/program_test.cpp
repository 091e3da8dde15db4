/*
 * Runs the built program on a virtual X display, once with a private session bus and once without
 * a reachable one, and checks that it loads its chat page, reports the missing tray and exits with
 * 0 when its window is closed. The shell wrapper prints the display's settings before it starts
 * the program; display_of turns that line into the environment for a second process, which closes
 * the window from outside. Each run keeps its data in a temporary home.
 */
#include "harness.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace merrowtalk::testing {
namespace {

class TempHome {
public:
    TempHome() {
        std::string pattern = "/tmp/merrowtalk-home-XXXXXX";
        // mkdtemp replaces the X's in pattern in place, so pattern then holds the real name. On
        // failure path stays empty and the destructor removes nothing.
        path = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempHome() {
        if (!path.empty()) {
            // With an error code remove_all reports a failed removal there instead of throwing
            // from the destructor.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
    std::string path;
};

// The X display that xvfb-run made, with the authority file that opens it.
std::vector<std::string> display_of(ProgramRun& run) {
    auto line = run.wait_for("DISPLAY=");
    if (!line) {
        return {};
    }
    // "DISPLAY=:99 XAUTHORITY=/tmp/a" splits at index 11 into "DISPLAY=:99" and
    // "XAUTHORITY=/tmp/a", each ready to be passed on as an environment entry.
    auto space = line->find(' ');
    return {line->substr(0, space), line->substr(space + 1)};
}

TEST(Program, ShowsTheChatPageAndEndsWithZeroWhenClosedWithoutATray) {
    // Declared before run, so the folder is removed only after run is destroyed.
    TempHome home;
    ProgramRun run(under_xvfb({"sh", "-c",
                               "echo DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY; exec "
                               "dbus-run-session -- " MERROWTALK_BINARY}),
                   {"XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                    "HOME=" + home.path, "NO_AT_BRIDGE=1"});
    auto display = display_of(run);
    ASSERT_EQ(display.size(), 2u);

    ASSERT_TRUE(run.wait_for("[stand-in] Связь с программой есть."))
        << "the chat page did not load";
    // This build writes the pages' console to standard output.
    bool on_stdout = false;
    for (const auto& line : run.stdout_lines()) {
        on_stdout = on_stdout || line.find(": CONSOLE LOG [stand-in] Связь с программой есть.") !=
                                     std::string::npos;
    }
    EXPECT_TRUE(on_stdout) << "the page's console line is not on standard output";
    // Waits for the prefix alone, so that a line telling of a failure is also caught and shown
    // below.
    auto session = run.wait_for("[stand-in] session ");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->find("failed"), std::string::npos) << *session;
    auto channel = run.wait_for("Канал обновлений: ");
    ASSERT_TRUE(channel);
    EXPECT_NE(channel->find("Канал обновлений: preview."), std::string::npos) << *channel;
    // The page's update section follows the service from its first state.
    auto update = run.wait_for("[stand-in] update state ");
    ASSERT_TRUE(update);
    EXPECT_NE(update->find("[stand-in] update state idle 1.10.1-rc9.2 preview"), std::string::npos)
        << *update;
    EXPECT_TRUE(run.wait_for("[tray] Системный трей недоступен", std::chrono::seconds(1)));

    ProgramRun closer({X_CLOSE_WINDOW, "Merrowtalk"}, display);
    EXPECT_EQ(closer.wait_exit(), 0) << (closer.lines().empty() ? "" : closer.lines().front());
    // With no tray to hide in, closing the window must end the program itself.
    EXPECT_EQ(run.wait_exit(), 0);
}

// A bare X session: no session bus, so no tray and no way to know of another instance. The
// program starts all the same.
TEST(Program, StartsWithoutASessionBus) {
    TempHome home;
    // The bus address names a socket that nothing creates in the fresh home, which also overrides
    // a bus inherited from the tester's own session.
    ProgramRun run(
        under_xvfb(
            {"sh", "-c", "echo DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY; exec " MERROWTALK_BINARY}),
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.path + "/no-bus",
         "XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path, "HOME=" + home.path,
         "NO_AT_BRIDGE=1"});
    auto display = display_of(run);
    ASSERT_EQ(display.size(), 2u);
    ASSERT_TRUE(run.wait_for("[stand-in] Связь с программой есть."))
        << "the chat page did not load";
    EXPECT_TRUE(run.wait_for("[tray] Системный трей недоступен", std::chrono::seconds(1)));

    ProgramRun closer({X_CLOSE_WINDOW, "Merrowtalk"}, display);
    EXPECT_EQ(closer.wait_exit(), 0);
    EXPECT_EQ(run.wait_exit(), 0);
}

} // namespace
} // namespace merrowtalk::testing
