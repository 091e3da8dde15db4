#include "harness.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;

// The screen of the run and where the bar, along its bottom edge, shows its first icon.
constexpr int screen_height = 800;
constexpr int bar_size = 32;
constexpr int icon_x = bar_size / 2;
constexpr int icon_y = screen_height - bar_size / 2;

// The bar's own start races with its watcher: now and then it asks the watcher before that
// answers and ends at once. It is started again until its host has registered with its watcher
// and it is still there; the program starts only then.
constexpr const char* bar_then_program = R"sh(
hosted() {
    gdbus call --session --dest org.kde.StatusNotifierWatcher \
        --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get \
        org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered 2>/dev/null | grep -q true
}
for try in 1 2 3 4 5; do
    gtk-sni-tray-standalone --bottom --beginning --watcher --size 32 &
    bar=$!
    for i in $(seq 300); do
        hosted && break
        kill -0 $bar 2>/dev/null || break
        sleep 0.1
    done
    sleep 0.5
    if hosted && kill -0 $bar 2>/dev/null; then
        exec "$0"
    fi
    echo "the tray bar did not start (try $try)" >&2
    kill $bar 2>/dev/null
    wait $bar
done
exit 1
)sh";

// A tray bar that desktops ship (gtk-sni-tray, with its own watcher) along the bottom of a
// virtual screen, and the program started once the bar watches for items.
class RealTrayRun {
public:
    RealTrayRun()
        : run_(under_xvfb({"sh", "-c",
                           "echo X-SERVER $DISPLAY $XAUTHORITY; "
                           "exec dbus-run-session -- sh -c \"$0\" \"$1\"",
                           bar_then_program, MERROWTALK_BINARY}),
               {"XDG_DATA_HOME=" + data_.path, "XDG_RUNTIME_DIR=" + runtime_.path,
                "HOME=" + data_.path, "NO_AT_BRIDGE=1"}) {}

    ProgramRun& run() { return run_; }

    std::vector<std::string> x_environment() { return run_.x_environment(); }

    bool main_window_shown() {
        ProgramRun search({"xdotool", "search", "--onlyvisible", "--name", "^Merrowtalk$"},
                          x_environment());
        return search.wait_exit() == 0;
    }

    bool main_window_becomes_shown() {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (main_window_shown()) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string transcript() const { return run_.transcript(30); }

private:
    TempDir data_{"bar"};
    TempDir runtime_{"bar"};
    ProgramRun run_;
};

TEST(RealTrayBar, ALeftClickOnTheIconBringsTheMainWindowBackFromTheTray) {
    RealTrayRun bar;
    ASSERT_TRUE(bar.main_window_becomes_shown()) << "no main window:" << bar.transcript();
    // The bar watched for items before the program started, so the program has its tray.
    ASSERT_TRUE(bar.run().wait_for("[stand-in] Связь с программой есть."));
    ASSERT_FALSE(bar.run().wait_for("[tray] ", 0ms)) << bar.transcript();

    ProgramRun closer({X_CLOSE_WINDOW, "Merrowtalk"}, bar.x_environment());
    ASSERT_EQ(closer.wait_exit(), 0);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (bar.main_window_shown() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(bar.main_window_shown()) << "the close did not hide the window";
    ASSERT_FALSE(bar.run().wait_exit(0ms).has_value()) << "the close ended the program";

    // The bar may still be drawing the icon it was given: clicking an empty bar does nothing.
    bool shown = false;
    deadline = std::chrono::steady_clock::now() + 30s;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        ProgramRun click(
            {"xdotool", "mousemove", std::to_string(icon_x), std::to_string(icon_y), "click", "1"},
            bar.x_environment());
        ASSERT_EQ(click.wait_exit(), 0);
        std::this_thread::sleep_for(300ms);
        shown = bar.main_window_shown();
    }
    EXPECT_TRUE(shown) << "a left click on the icon did not bring the window back:"
                       << bar.transcript();
}

} // namespace
} // namespace merrowtalk::testing
