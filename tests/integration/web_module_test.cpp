/*
 * Starts a private copy of the program, adds a module with loose permissions to its module folder
 * once the chat page is up, and kills the web processes so that new ones have to start. The
 * program's output then has to show the refusal and the window's notice, both naming the added
 * file, and must lack the line that module prints on loading. The order matters: the file arrives
 * after the first page has loaded, and before the kill.
 */
#include "harness.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A module put into the module's folder while the program runs is never loaded unchecked: the
// next web process gets no module, and its window says why.
TEST(WebProcessModule, AModuleDroppedInAfterStartIsNotLoadedAndTheWindowSaysWhy) {
    TempDir root("module");
    ASSERT_FALSE(root.path.empty());
    // A copy of the program of its own, whose module folder the test may change.
    const fs::path program_dir = fs::path(root.path) / "program";
    const fs::path module_dir = program_dir / "merrowtalk-web-process";
    fs::create_directories(module_dir);
    fs::permissions(program_dir, fs::perms(0755));
    fs::permissions(module_dir, fs::perms(0700));
    const fs::path program = program_dir / "merrowtalk";
    fs::copy_file(MERROWTALK_BINARY, program);
    fs::copy_file(fs::path(MERROWTALK_BINARY).parent_path() / "merrowtalk-web-process" /
                      "libmerrowtalk_page_bridge.so",
                  module_dir / "libmerrowtalk_page_bridge.so");
    fs::permissions(module_dir / "libmerrowtalk_page_bridge.so", fs::perms(0644));
    TempDir home("module-home");

    // The bus address names a socket that the test never creates, so no tray host can be reached
    // through it.
    ProgramRun run(
        under_xvfb({"sh", "-c", "echo DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY; exec \"$1\"", "sh",
                    program.string()}),
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.path + "/no-bus",
         "XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path, "HOME=" + home.path,
         "NO_AT_BRIDGE=1"});
    auto display_line = run.wait_for("DISPLAY=");
    ASSERT_TRUE(display_line);
    // Splits at the first space: "DISPLAY=:99 XAUTHORITY=/tmp/a" gives two environment entries for
    // the window closer below.
    const auto space = display_line->find(' ');
    const std::vector<std::string> display = {display_line->substr(0, space),
                                              display_line->substr(space + 1)};
    ASSERT_TRUE(run.wait_for("[stand-in] Связь с программой есть."))
        << "the chat page did not load:" << run.transcript(30);

    // Anyone may write this one: it could be anyone's code.
    const fs::path stray = module_dir / "libstray.so";
    fs::copy_file(STRAY_WEB_MODULE, stray);
    // Set after the copy, because copy_file carries over the source's mode.
    fs::permissions(stray, fs::perms(0666));

    auto pid = process_of(program);
    ASSERT_TRUE(pid);
    // Linux keeps 15 characters of a process name, so the last "s" is cut off.
    auto engines = children_named(*pid, "WebKitWebProces");
    ASSERT_FALSE(engines.empty()) << "no web process found";
    for (pid_t engine : engines) {
        ::kill(engine, SIGKILL);
    }

    auto refused = run.wait_for("a new engine process gets no page bridge module: ");
    ASSERT_TRUE(refused) << run.transcript(30);
    EXPECT_NE(refused->find(stray.string() + " may be written by another user"), std::string::npos)
        << *refused;
    auto notice =
        run.wait_for("a page runs without the page bridge's module; its window shows why");
    ASSERT_TRUE(notice) << run.transcript(30);
    EXPECT_NE(notice->find(stray.string()), std::string::npos) << *notice;
    // The stray module prints from its constructor; the pause lets that line arrive, since a 0ms
    // wait allows no time for it.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(run.wait_for("STRAY MODULE LOADED", 0ms)) << "the dropped module was loaded";

    ProgramRun closer({X_CLOSE_WINDOW, "Merrowtalk"}, display);
    EXPECT_EQ(closer.wait_exit(), 0);
    // Without a tray, closing the main window ends the program instead of hiding it.
    EXPECT_EQ(run.wait_exit(), 0);
}

} // namespace
} // namespace merrowtalk::testing
