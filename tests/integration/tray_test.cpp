#include "harness.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* open_hidden = "Открыть";
constexpr const char* open_shown = "Убрать в трей";

class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/merrowtalk-tray-XXXXXX";
        path = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
    std::string path;
};

struct MenuItem {
    std::string id;
    std::string label;
};

// "HOST item <id> <label>" lines in [first, last).
std::vector<MenuItem> items_between(const std::vector<std::string>& lines, std::size_t first,
                                    std::size_t last) {
    const std::string prefix = "HOST item ";
    std::vector<MenuItem> items;
    for (std::size_t i = first; i < last && i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) != 0) {
            continue;
        }
        std::string rest = lines[i].substr(prefix.size());
        std::size_t space = rest.find(' ');
        items.push_back(
            {rest.substr(0, space), space == std::string::npos ? "" : rest.substr(space + 1)});
    }
    return items;
}

std::vector<std::string> labels_of(const std::vector<MenuItem>& items) {
    std::vector<std::string> labels;
    for (const auto& item : items) {
        labels.push_back(item.label);
    }
    return labels;
}

bool has_tray_line(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        if (line.rfind("[tray] ", 0) == 0) {
            return true;
        }
    }
    return false;
}

// The program under a virtual X server, on a private session bus whose tray host is
// fake_tray_host; the test talks to the host through its standard input.
class TrayRun {
public:
    TrayRun()
        : run_(under_xvfb({"sh", "-c", "echo X-SERVER $DISPLAY $XAUTHORITY; exec \"$@\"", "sh",
                           "dbus-run-session", "--", FAKE_TRAY_HOST, "--", MERROWTALK_BINARY}),
               {"XDG_DATA_HOME=" + data_.path, "XDG_RUNTIME_DIR=" + runtime_.path,
                "HOME=" + data_.path, "NO_AT_BRIDGE=1"},
               ProgramRun::Input::piped) {}

    ProgramRun& run() { return run_; }

    // The run's last lines, to show with a failure.
    std::string transcript() const {
        auto lines = run_.lines();
        std::string text;
        for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
            text += "\n  " + lines[i];
        }
        return text;
    }

    // Waits for the host's first listing of the program's menu.
    std::vector<MenuItem> first_menu() {
        auto ready = run_.wait_for_from(0, "HOST ready", 60s);
        if (!ready) {
            return {};
        }
        return items_between(run_.lines(), 0, *ready);
    }

    std::vector<MenuItem> menu() {
        std::size_t mark = run_.line_count();
        if (!run_.send_line("list")) {
            return {};
        }
        auto listed = run_.wait_for_from(mark, "HOST listed");
        if (!listed) {
            return {};
        }
        return items_between(run_.lines(), mark, *listed);
    }

    bool click(const std::string& label) {
        std::size_t mark = run_.line_count();
        return run_.send_line("click " + label) &&
               run_.wait_for_from(mark, "HOST clicked " + label).has_value();
    }

    bool middle_click() {
        std::size_t mark = run_.line_count();
        return run_.send_line("activate") && run_.wait_for_from(mark, "HOST activated");
    }

    // DISPLAY and XAUTHORITY of the virtual X server, for programs that look at its windows.
    std::vector<std::string> x_environment() {
        const std::string prefix = "X-SERVER ";
        auto index = run_.wait_for_from(0, prefix);
        if (!index) {
            return {};
        }
        std::string line = run_.lines().at(*index);
        std::string rest = line.substr(line.find(prefix) + prefix.size());
        std::size_t space = rest.find(' ');
        return {"DISPLAY=" + rest.substr(0, space),
                "XAUTHORITY=" + (space == std::string::npos ? "" : rest.substr(space + 1))};
    }

    bool main_window_found(bool only_mapped) {
        std::vector<std::string> argv = {"xdotool", "search", "--name", "^Merrowtalk$"};
        if (only_mapped) {
            argv.insert(argv.begin() + 2, "--onlyvisible");
        }
        ProgramRun search(argv, x_environment());
        return search.wait_exit() == 0;
    }

    bool main_window_shown() { return main_window_found(true); }

    // Hidden, not gone: the window still exists but is not mapped. Asking for both also keeps an
    // unreachable X server from passing for a hidden window.
    bool main_window_hidden() { return main_window_found(false) && !main_window_found(true); }

    // The window is mapped and unmapped by the program's loop after the click has been answered,
    // so the X state is polled until it matches.
    bool main_window_becomes(bool shown) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (shown ? main_window_shown() : main_window_hidden()) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The mascot window is created and shown by the overlay's sync only after its page
    // acknowledged the state, so this polls as main_window_becomes does.
    bool mascot_becomes_shown() {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            ProgramRun search({"xdotool", "search", "--onlyvisible", "--name", "^Мокс$"},
                              x_environment());
            if (search.wait_exit() == 0) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Waits for the host to report that the item `id` now reads `label`, from line `first` on.
    bool caption_becomes(std::size_t first, const std::string& id, const std::string& label) {
        return run_.wait_for_from(first, "HOST caption " + id + " " + label).has_value();
    }

private:
    TempDir data_;
    TempDir runtime_;
    ProgramRun run_;
};

TEST(TrayWithAHost, MenuHasItsFourItemsInOrderAndExitEndsTheProgramWithZero) {
    TrayRun tray;
    auto items = tray.first_menu();
    ASSERT_EQ(items.size(), 4u) << "no menu from the tray:" << tray.transcript();
    // The overlay's first sync may caption the two changing items before the host reads them.
    EXPECT_TRUE(items[0].label == open_hidden || items[0].label == open_shown) << items[0].label;
    EXPECT_TRUE(items[1].label == "Показать Мокса" || items[1].label == "Скрыть Мокса")
        << items[1].label;
    EXPECT_EQ(items[2].label, "Сброс положения Мокса");
    EXPECT_EQ(items[3].label, "Выход");
    EXPECT_EQ(labels_of(tray.menu()), labels_of(items)) << "a second reading differs";

    ASSERT_TRUE(tray.click("Выход"));
    auto exited = tray.run().wait_for("HOST exited ");
    ASSERT_TRUE(exited) << "the program did not end";
    EXPECT_EQ(*exited, "HOST exited 0");
    EXPECT_EQ(tray.run().wait_exit(), 0);
    EXPECT_FALSE(has_tray_line(tray.run().lines()));
}

TEST(TrayWithAHost, OpenHidesTheShownMainWindowAndShowsItAgain) {
    TrayRun tray;
    ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
    ASSERT_TRUE(tray.main_window_becomes(true))
        << "the main window is not shown at start:" << tray.transcript();

    ASSERT_TRUE(tray.click(tray.menu().at(0).label));
    EXPECT_TRUE(tray.main_window_becomes(false)) << "the main window was not hidden";
    EXPECT_FALSE(tray.run().wait_for("HOST exited ", 0ms)) << "hiding ended the program";

    ASSERT_TRUE(tray.click(tray.menu().at(0).label));
    EXPECT_TRUE(tray.main_window_becomes(true)) << "the main window was not shown again";
    EXPECT_FALSE(has_tray_line(tray.run().lines()));
}

TEST(TrayWithAHost, MiddleClickOnTheIconBringsTheHiddenMainWindowBack) {
    TrayRun tray;
    ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
    ASSERT_TRUE(tray.main_window_becomes(true));
    ASSERT_TRUE(tray.click(tray.menu().at(0).label));
    ASSERT_TRUE(tray.main_window_becomes(false));

    ASSERT_TRUE(tray.middle_click());
    EXPECT_TRUE(tray.main_window_becomes(true));
    EXPECT_FALSE(has_tray_line(tray.run().lines()));
}

TEST(TrayWithAHost, ClosingTheMainWindowHidesItAndKeepsTheProgram) {
    TrayRun tray;
    ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
    ASSERT_TRUE(tray.main_window_becomes(true));

    ProgramRun closer({X_CLOSE_WINDOW, "Merrowtalk"}, tray.x_environment());
    ASSERT_EQ(closer.wait_exit(), 0);
    EXPECT_TRUE(tray.main_window_becomes(false)) << "the main window stayed";
    EXPECT_FALSE(tray.run().wait_for("HOST exited ", 0ms)) << "the close ended the program";

    ASSERT_TRUE(tray.click(tray.menu().at(0).label));
    EXPECT_TRUE(tray.main_window_becomes(true)) << "the tray did not bring the window back";
}

// Captions move only through the overlay's sync calling sync_tray_labels; enable this once the
// sync captions the tray.
TEST(TrayWithAHost, OpenCaptionFollowsTheMainWindow) {
    TrayRun tray;
    auto items = tray.first_menu();
    ASSERT_EQ(items.size(), 4u) << "no menu from the tray:" << tray.transcript();
    const std::string open_id = items[0].id;
    if (items[0].label != open_shown) {
        ASSERT_TRUE(tray.caption_becomes(0, open_id, open_shown))
            << "the shown main window is not captioned";
    }

    std::size_t mark = tray.run().line_count();
    ASSERT_TRUE(tray.click(open_shown));
    ASSERT_TRUE(tray.caption_becomes(mark, open_id, open_hidden));
    EXPECT_EQ(tray.menu().at(0).label, open_hidden);
    EXPECT_TRUE(tray.main_window_hidden());

    mark = tray.run().line_count();
    ASSERT_TRUE(tray.click(open_hidden));
    ASSERT_TRUE(tray.caption_becomes(mark, open_id, open_shown));
    EXPECT_EQ(tray.menu().at(0).label, open_shown);
    EXPECT_TRUE(tray.main_window_shown());
}

// The mascot belongs on the desktop only while the chat is in the tray and the user asked for it;
// its window shows once the mascot page acknowledged that state.
TEST(TrayWithAHost, ClosingTheMainWindowWithATrayShowsTheMascotWindow) {
    TrayRun tray;
    ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
    ASSERT_TRUE(tray.main_window_becomes(true));

    ProgramRun closer({X_CLOSE_WINDOW, "Merrowtalk"}, tray.x_environment());
    ASSERT_EQ(closer.wait_exit(), 0);
    ASSERT_TRUE(tray.main_window_becomes(false)) << "the main window stayed";
    ASSERT_TRUE(tray.click("Показать Мокса"));
    EXPECT_TRUE(tray.mascot_becomes_shown())
        << "the mascot window stayed hidden:" << tray.transcript();
}

} // namespace
} // namespace merrowtalk::testing
