#include "harness.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* open_hidden = "Открыть";
constexpr const char* open_shown = "Убрать в трей";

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
    std::string transcript() const { return run_.transcript(40); }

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

    // What a host does for a click on the icon: the item's Activate (left button),
    // SecondaryActivate (middle button) or ContextMenu at a point of the screen.
    bool left_click() { return command("activate", "HOST activated"); }
    bool middle_click() { return command("secondary", "HOST secondary-activated"); }
    bool context_menu(int x, int y) {
        return command("context " + std::to_string(x) + " " + std::to_string(y),
                       "HOST context-menu");
    }

    // The value of the host's first line "HOST <key> <value>".
    std::optional<std::string> host_says(const std::string& key) {
        const std::string prefix = "HOST " + key + " ";
        auto index = run_.wait_for_from(0, prefix);
        if (!index) {
            return std::nullopt;
        }
        std::string line = run_.lines().at(*index);
        return line.substr(line.find(prefix) + prefix.size());
    }

    // The session bus of the host and the program, for programs started beside them.
    std::vector<std::string> bus_environment() {
        auto address = host_says("bus");
        return {"DBUS_SESSION_BUS_ADDRESS=" + address.value_or("")};
    }

    // The environment the program was started with: its X server, its bus, its folders.
    std::vector<std::string> program_environment() {
        std::vector<std::string> env = x_environment();
        auto bus = bus_environment();
        env.insert(env.end(), bus.begin(), bus.end());
        env.insert(env.end(), {"XDG_DATA_HOME=" + data_.path, "XDG_RUNTIME_DIR=" + runtime_.path,
                               "HOME=" + data_.path, "NO_AT_BRIDGE=1"});
        return env;
    }

    pid_t program_pid() {
        return static_cast<pid_t>(std::stol(host_says("started").value_or("0")));
    }

    const std::string& runtime_dir() const { return runtime_.path; }

    // The name of the window that has the keyboard focus.
    std::string focused_window_name() {
        ProgramRun focus({"xdotool", "getwindowfocus", "getwindowname"}, x_environment());
        if (focus.wait_exit() != 0) {
            return {};
        }
        auto lines = focus.lines();
        return lines.empty() ? std::string() : lines.front();
    }

    bool focus_moves_to(const std::string& name) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (focused_window_name() == name) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // How many mapped top-level windows the program has (the main window, a menu, …).
    int mapped_program_windows() {
        ProgramRun search({"xdotool", "search", "--onlyvisible", "--classname", "merrowtalk"},
                          x_environment());
        if (search.wait_exit() != 0) {
            return 0;
        }
        return static_cast<int>(search.lines().size());
    }

    // DISPLAY and XAUTHORITY of the virtual X server, for programs that look at its windows.
    std::vector<std::string> x_environment() { return run_.x_environment(); }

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
    bool mascot_becomes(bool shown) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            ProgramRun search({"xdotool", "search", "--onlyvisible", "--name", "^Мокс$"},
                              x_environment());
            if ((search.wait_exit() == 0) == shown) {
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
    bool command(const std::string& line, const std::string& done) {
        std::size_t mark = run_.line_count();
        return run_.send_line(line) && run_.wait_for_from(mark, done).has_value();
    }

    TempDir data_{"tray"};
    TempDir runtime_{"tray"};
    ProgramRun run_;
};

// The program's icon file as the tray protocol carries it (ARGB, bytes in network order),
// hashed as the fake host hashes what it reads: FNV-1a, in hexadecimal.
std::string expected_icon_line() {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, PROGRAM_ICON_PNG)) {
        return "unreadable icon file";
    }
    image.format = PNG_FORMAT_ARGB;
    std::vector<std::uint8_t> argb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, argb.data(), 0, nullptr)) {
        png_image_free(&image);
        return "undecodable icon file";
    }
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint8_t byte : argb) {
        hash = (hash ^ byte) * 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::to_string(image.width) + " " + std::to_string(image.height) + " " + hex;
}

// A program of someone else's listening on the chat's port.
class ForeignListener {
public:
    ForeignListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(44548);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ =
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 16) == 0;
    }
    ~ForeignListener() { ::close(fd_); }
    bool listening() const { return listening_; }
    // Whether anyone connected (a connection waits to be accepted).
    bool was_called() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    bool listening_ = false;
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

TEST(TrayWithAHost, TheIconIsTheProgramsOwnWithItsTooltip) {
    TrayRun tray;
    ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
    EXPECT_EQ(tray.host_says("icon"), expected_icon_line());
    EXPECT_EQ(tray.host_says("title"), "Merrowtalk");
    EXPECT_EQ(tray.host_says("tooltip"), "Merrowtalk");
    // Otherwise hosts would open the menu on a left click instead of passing the click on.
    EXPECT_EQ(tray.host_says("item-is-menu"), "0");
}

TEST(TrayWithAHost, ALeftClickOnTheIconShowsAndFocusesTheHiddenMainWindow) {
    TrayRun tray;
    ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
    ASSERT_TRUE(tray.main_window_becomes(true));
    ASSERT_TRUE(tray.click(tray.menu().at(0).label));
    ASSERT_TRUE(tray.main_window_becomes(false));

    ASSERT_TRUE(tray.left_click()) << tray.transcript();
    EXPECT_TRUE(tray.main_window_becomes(true)) << "the main window stayed hidden";
    EXPECT_TRUE(tray.focus_moves_to("Merrowtalk"))
        << "the focus is on \"" << tray.focused_window_name() << "\"";
    // A click on a shown window keeps it shown.
    ASSERT_TRUE(tray.left_click());
    EXPECT_TRUE(tray.main_window_becomes(true));
    EXPECT_FALSE(has_tray_line(tray.run().lines()));
}

TEST(TrayWithAHost, AMiddleClickOnTheIconBringsTheHiddenMainWindowBack) {
    TrayRun tray;
    ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
    ASSERT_TRUE(tray.main_window_becomes(true));
    ASSERT_TRUE(tray.click(tray.menu().at(0).label));
    ASSERT_TRUE(tray.main_window_becomes(false));

    ASSERT_TRUE(tray.middle_click()) << tray.transcript();
    EXPECT_TRUE(tray.main_window_becomes(true));
    EXPECT_FALSE(has_tray_line(tray.run().lines()));
}

// A host that draws no menu of its own asks the item to show its menu at the click.
TEST(TrayWithAHost, TheItemShowsItsOwnMenuWhereTheHostAsksAndItsItemsWork) {
    TrayRun tray;
    ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
    ASSERT_TRUE(tray.main_window_becomes(true));
    ASSERT_EQ(tray.mapped_program_windows(), 1);

    ASSERT_TRUE(tray.context_menu(300, 300)) << tray.transcript();
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (tray.mapped_program_windows() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(tray.mapped_program_windows(), 2) << "no menu appeared";

    // The first item, just below and right of the point: "Убрать в трей" while the window shows.
    ProgramRun click({"xdotool", "mousemove", "330", "312", "click", "1"}, tray.x_environment());
    ASSERT_EQ(click.wait_exit(), 0);
    EXPECT_TRUE(tray.main_window_becomes(false)) << "the menu's first item did nothing";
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

// Captions move through the overlay's sync calling sync_tray_labels.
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
    ASSERT_TRUE(tray.mascot_becomes(true))
        << "the mascot window stayed hidden:" << tray.transcript();

    // The chat coming back from the tray takes the mascot off the desktop.
    ASSERT_TRUE(tray.left_click()) << tray.transcript();
    ASSERT_TRUE(tray.main_window_becomes(true));
    EXPECT_TRUE(tray.mascot_becomes(false)) << "the mascot stayed beside the chat";
}

// Taskbars and window switchers show the program's icon for each of its windows.
TEST(TrayWithAHost, BothWindowsCarryTheProgramsIcon) {
    TrayRun tray;
    ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
    ASSERT_TRUE(tray.main_window_becomes(true));
    ASSERT_TRUE(tray.click(tray.menu().at(0).label));
    ASSERT_TRUE(tray.main_window_becomes(false));
    ASSERT_TRUE(tray.click("Показать Мокса"));
    ASSERT_TRUE(tray.mascot_becomes(true)) << tray.transcript();

    for (const char* title : {"Merrowtalk", "Мокс"}) {
        ProgramRun icon({X_WINDOW_ICON, title}, tray.x_environment());
        EXPECT_EQ(icon.wait_exit(), 0) << title;
        auto lines = icon.lines();
        ASSERT_FALSE(lines.empty()) << title;
        EXPECT_EQ(lines.front(), "ICON 32 32") << title;
    }
}

// One instance per user: starting the program again brings the running one forward.
TEST(TrayWithAHost, ASecondStartShowsTheRunningInstanceAndEndsWithZero) {
    TrayRun tray;
    ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
    ASSERT_TRUE(tray.main_window_becomes(true));
    ASSERT_TRUE(tray.click(tray.menu().at(0).label));
    ASSERT_TRUE(tray.main_window_becomes(false));

    ProgramRun second({MERROWTALK_BINARY}, tray.program_environment());
    EXPECT_EQ(second.wait_exit(), 0);
    for (const auto& line : second.lines()) {
        // It never tried the port, so it never found it taken.
        EXPECT_EQ(line.find("[localhost]"), std::string::npos) << line;
    }
    EXPECT_TRUE(tray.main_window_becomes(true)) << "the running instance stayed in the tray";
    EXPECT_FALSE(tray.run().wait_for("HOST exited ", 0ms)) << "the first instance ended";
}

// Someone else's program on the chat's port: the chat's origin is not loaded, the main window
// says why, and the tray still ends the program normally.
TEST(TrayWithAHost, AForeignProgramOnThePortGetsANoticeAndTheTrayStillQuits) {
    ForeignListener foreign;
    ASSERT_TRUE(foreign.listening());
    TrayRun tray;
    ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
    EXPECT_TRUE(tray.run().wait_for("[localhost] cannot serve http://localhost:44548"));
    EXPECT_TRUE(tray.main_window_becomes(true)) << "no main window:" << tray.transcript();
    EXPECT_FALSE(foreign.was_called()) << "the program loaded the foreign program's pages";

    ASSERT_TRUE(tray.click("Выход"));
    auto exited = tray.run().wait_for("HOST exited ");
    ASSERT_TRUE(exited) << "the program did not end";
    EXPECT_EQ(*exited, "HOST exited 0");
    EXPECT_FALSE(tray.run().wait_for("Failed to setup app", 0ms));
}

// Logging out, a terminal closing or a kill: the normal exit, and nothing left behind.
TEST(TrayWithAHost, TerminationSignalsEndTheProgramWithZeroAndLeaveNothingBehind) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        TrayRun tray;
        ASSERT_EQ(tray.first_menu().size(), 4u) << "no menu from the tray:" << tray.transcript();
        ASSERT_TRUE(tray.main_window_becomes(true));
        pid_t pid = tray.program_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, signal), 0);
        auto exited = tray.run().wait_for("HOST exited ");
        ASSERT_TRUE(exited) << "signal " << signal << " did not end the program";
        EXPECT_EQ(*exited, "HOST exited 0") << "signal " << signal << tray.transcript();
        for (const auto& entry : std::filesystem::directory_iterator(tray.runtime_dir())) {
            EXPECT_EQ(entry.path().filename().string().find("merrowtalk"), std::string::npos)
                << "left behind: " << entry.path();
        }
    }
}

} // namespace
} // namespace merrowtalk::testing
