#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <unistd.h>

// The mascot on a real X server: the program with the fake tray host, above a window that reports
// the clicks reaching it, without and with a reparenting window manager (openbox) and a
// compositor (xcompmgr).
namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;

struct Desktop {
    bool window_manager = false;
    bool compositor = false;
    const char* screen = "1280x800";
};

std::ostream& operator<<(std::ostream& out, const Desktop& d) {
    return out << (d.window_manager ? "openbox" : "no window manager") << ", "
               << (d.compositor ? "composited" : "no compositor") << ", " << d.screen;
}

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

std::string text_of(const std::optional<Geometry>& g) {
    if (!g) {
        return "no mascot window";
    }
    std::ostringstream out;
    out << *g;
    return out.str();
}

constexpr const char* identifier_folder = "org.merrowtalk.desktop";

// The program on a fresh X server of its own, in a fresh data folder; the test drives its tray
// through the host's standard input and its windows with xdotool.
class MascotRun {
public:
    explicit MascotRun(const Desktop& desktop, const std::string& saved_position = "")
        : run_(start(desktop, saved_position), environment(), ProgramRun::Input::piped) {}

    ProgramRun& run() { return run_; }

    std::string transcript() const { return run_.transcript(50); }

    // The chat page has begun its session and synced the mascot's preferences.
    bool chat_ready() {
        return run_.wait_for_from(0, "HOST ready", 60s) && run_.wait_for("TARGET ready", 30s) &&
               run_.wait_for("Канал обновлений", 60s);
    }

    bool click(const std::string& label) {
        std::size_t mark = run_.line_count();
        return run_.send_line("click " + label) &&
               run_.wait_for_from(mark, "HOST clicked " + label).has_value();
    }

    std::vector<std::string> x_environment() { return run_.x_environment(); }

    std::optional<std::vector<std::string>> xdotool(std::vector<std::string> arguments) {
        return testing::xdotool(std::move(arguments), x_environment());
    }

    // The engine's web processes that the program started.
    std::vector<pid_t> web_processes() {
        std::vector<pid_t> found;
        const std::string prefix = "HOST started ";
        auto index = run_.wait_for_from(0, prefix, 1s);
        if (!index) {
            return found;
        }
        const std::string line = run_.lines().at(*index);
        const pid_t program = std::atoi(line.c_str() + line.find(prefix) + prefix.size());
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::ifstream stat(entry.path() / "stat");
            std::string text;
            std::getline(stat, text);
            const auto close = text.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream fields(text.substr(close + 1));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
            if (parent == program && !ec && exe.filename() == "WebKitWebProcess") {
                found.push_back(std::atoi(name.c_str()));
            }
        }
        return found;
    }

    bool visible(const std::string& title) {
        return xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}).has_value();
    }

    bool becomes_visible(const std::string& title, bool shown = true) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (visible(title) == shown) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Where the mascot's window is and how large, as the X server has it.
    std::optional<Geometry> mascot_geometry() {
        auto lines = xdotool(
            {"search", "--onlyvisible", "--name", "^Мокс$", "getwindowgeometry", "--shell", "%1"});
        if (!lines) {
            return std::nullopt;
        }
        Geometry g;
        for (const auto& line : *lines) {
            auto equals = line.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            const std::string key = line.substr(0, equals);
            const int value = std::atoi(line.c_str() + equals + 1);
            if (key == "X") {
                g.x = value;
            } else if (key == "Y") {
                g.y = value;
            } else if (key == "WIDTH") {
                g.width = value;
            } else if (key == "HEIGHT") {
                g.height = value;
            }
        }
        return g;
    }

    bool geometry_becomes(const Geometry& wanted) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (mascot_geometry() == wanted) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::filesystem::path position_file() const {
        return std::filesystem::path(data_.path) / identifier_folder / "mox-position.json";
    }

    // The saved anchor, once the file holds `x` and `y`.
    bool position_becomes(double x, double y) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(position_file());
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            auto value = nlohmann::json::parse(text, nullptr, false);
            if (value.is_object() && value.value("x", -1.0) == x && value.value("y", -1.0) == y) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Clicks at a screen point; answers whether the window beneath reported the press.
    bool click_reaches_desktop(int x, int y) {
        std::size_t mark = run_.line_count();
        if (!xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"})) {
            return false;
        }
        return run_
            .wait_for_from(mark, "TARGET press " + std::to_string(x) + " " + std::to_string(y), 3s)
            .has_value();
    }

private:
    std::vector<std::string> start(const Desktop& desktop, const std::string& saved_position) {
        if (!saved_position.empty()) {
            std::filesystem::create_directories(std::filesystem::path(data_.path) /
                                                identifier_folder);
            std::ofstream(std::filesystem::path(data_.path) / identifier_folder /
                          "mox-position.json")
                << saved_position;
        }
        // The desktop first, then the program above it.
        std::string script = "echo X-SERVER $DISPLAY $XAUTHORITY; ";
        script += "\"$1\" & ";
        if (desktop.window_manager) {
            script += "openbox --sm-disable & sleep 0.5; ";
        }
        if (desktop.compositor) {
            script += "xcompmgr & sleep 0.3; ";
        }
        script += "shift; exec \"$@\"";
        return under_xvfb({"sh", "-c", script, "sh", X_CLICK_TARGET, "dbus-run-session", "--",
                           FAKE_TRAY_HOST, "--", MERROWTALK_BINARY},
                          desktop.screen);
    }

    std::vector<std::string> environment() const {
        return {"XDG_DATA_HOME=" + data_.path, "XDG_RUNTIME_DIR=" + runtime_.path,
                "HOME=" + data_.path, "NO_AT_BRIDGE=1"};
    }

    TempDir data_{"mascot"};
    TempDir runtime_{"mascot"};
    ProgramRun run_;
};

class MascotOnTheDesktop : public ::testing::TestWithParam<Desktop> {};

// The saved anchor (300, 200) puts the mascot box at the window's top-left corner: the window at
// (284, 192), the box from (300, 200) to (444, 356) on the screen.
TEST_P(MascotOnTheDesktop, PassesClicksThroughTakesItsOwnAndFollowsADrag) {
    MascotRun mascot(GetParam(), R"({"monitor":null,"x":300,"y":200})");
    ASSERT_TRUE(mascot.chat_ready()) << mascot.transcript();
    ASSERT_TRUE(mascot.becomes_visible("Merrowtalk")) << mascot.transcript();

    ASSERT_TRUE(mascot.click("Убрать в трей"));
    ASSERT_TRUE(mascot.becomes_visible("Мокс"))
        << "the mascot stayed hidden" << mascot.transcript();
    EXPECT_TRUE(mascot.geometry_becomes({284, 192, 496, 520})) << text_of(mascot.mascot_geometry());

    // Inside the window, away from the mascot: the desktop beneath gets the click.
    EXPECT_TRUE(mascot.click_reaches_desktop(684, 592)) << mascot.transcript();
    EXPECT_TRUE(mascot.click_reaches_desktop(290, 500)) << mascot.transcript();

    // On the mascot: the page gets it, and a click brings the chat back as the user asked.
    std::size_t mark = mascot.run().line_count();
    EXPECT_FALSE(mascot.click_reaches_desktop(372, 289));
    EXPECT_TRUE(mascot.run().wait_for_from(mark, "[stand-in] Мокс открыл чат.", 10s))
        << mascot.transcript();
    EXPECT_TRUE(mascot.becomes_visible("Merrowtalk"));
    EXPECT_TRUE(mascot.becomes_visible("Мокс", false));

    ASSERT_TRUE(mascot.click("Убрать в трей"));
    ASSERT_TRUE(mascot.becomes_visible("Мокс")) << mascot.transcript();

    // Press, move, release: the window follows and its new place is saved.
    ASSERT_TRUE(
        mascot.xdotool({"mousemove", "372", "289", "mousedown", "1", "sleep", "0.3",
                        "mousemove_relative", "--", "100", "50", "sleep", "0.3", "mouseup", "1"}));
    EXPECT_TRUE(mascot.geometry_becomes({384, 242, 496, 520})) << text_of(mascot.mascot_geometry());
    EXPECT_TRUE(mascot.position_becomes(400, 250)) << mascot.transcript();
    EXPECT_TRUE(mascot.click_reaches_desktop(372, 289)) << "the old place still takes clicks";

    // The tray's reset centres it on the 1280 by 800 screen.
    ASSERT_TRUE(mascot.click("Сброс положения Мокса"));
    EXPECT_TRUE(mascot.geometry_becomes({232, 0, 496, 486})) << text_of(mascot.mascot_geometry());
    EXPECT_TRUE(mascot.position_becomes(568, 322));

    ASSERT_TRUE(mascot.click("Выход"));
    auto exited = mascot.run().wait_for("HOST exited ", 2s * time_scale);
    ASSERT_TRUE(exited) << "the program did not end within " << 2 * time_scale << " s"
                        << mascot.transcript();
    EXPECT_EQ(*exited, "HOST exited 0");
    // The test's desktop has no logind, screensaver or notification server: saying so is all the
    // mascot may report.
    for (const auto& line : mascot.run().lines()) {
        if (line.rfind("[mox] ", 0) == 0) {
            EXPECT_NE(line.find(" недоступно: "), std::string::npos) << line;
            EXPECT_EQ(line.find("desktop-сессией"), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, MascotOnTheDesktop,
                         ::testing::Values(Desktop{false, false}, Desktop{true, false},
                                           Desktop{false, true}, Desktop{true, true}),
                         [](const auto& test) {
                             std::string name = test.param.window_manager ? "Openbox" : "Bare";
                             return name + (test.param.compositor ? "Composited" : "Plain");
                         });

// The mascot's page runs in the chat page's engine process instead of a second one; when that
// process dies, both pages load again and work as before (each may then get a process of its own).
TEST(MascotSharesTheChatsProcess, BothPagesComeBackWhenItDies) {
    MascotRun mascot(Desktop{true, false}, R"({"monitor":null,"x":300,"y":200})");
    ASSERT_TRUE(mascot.chat_ready()) << mascot.transcript();
    ASSERT_TRUE(mascot.click("Убрать в трей"));
    ASSERT_TRUE(mascot.becomes_visible("Мокс")) << mascot.transcript();
    const auto before = mascot.web_processes();
    ASSERT_EQ(before.size(), 1u) << "the mascot's page has an engine process of its own"
                                 << mascot.transcript();

    const std::size_t mark = mascot.run().line_count();
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0) << std::strerror(errno);
    EXPECT_TRUE(mascot.run().wait_for_from(
        mark, "[shell] the page of window \"main\" lost its engine process (crashed)", 10s))
        << mascot.transcript();
    EXPECT_TRUE(mascot.run().wait_for_from(
        mark, "[shell] the page of window \"mox-overlay\" lost its engine process (crashed)", 10s))
        << mascot.transcript();
    // The chat page begins a new session...
    EXPECT_TRUE(mascot.run().wait_for_from(mark, "[stand-in] session ", 30s))
        << mascot.transcript();
    // ...and the mascot's page takes its clicks again: one on the mascot opens the chat.
    bool taken = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!taken && std::chrono::steady_clock::now() < deadline) {
        taken = !mascot.click_reaches_desktop(372, 289);
    }
    EXPECT_TRUE(taken) << "the mascot's page did not come back" << mascot.transcript();
    EXPECT_TRUE(mascot.run().wait_for_from(mark, "[stand-in] Мокс открыл чат.", 10s))
        << mascot.transcript();
}

// A work area lower than the largest window: the window shrinks to it, and so does the reset.
TEST(MascotOnASmallScreen, TheWindowFitsTheWorkArea) {
    MascotRun mascot(Desktop{true, false, "640x480"});
    ASSERT_TRUE(mascot.chat_ready()) << mascot.transcript();
    ASSERT_TRUE(mascot.becomes_visible("Merrowtalk")) << mascot.transcript();
    ASSERT_TRUE(mascot.click("Убрать в трей"));
    ASSERT_TRUE(mascot.becomes_visible("Мокс")) << mascot.transcript();
    EXPECT_TRUE(mascot.geometry_becomes({128, 0, 496, 480})) << text_of(mascot.mascot_geometry());

    ASSERT_TRUE(mascot.click("Сброс положения Мокса"));
    EXPECT_TRUE(mascot.geometry_becomes({0, 0, 408, 326})) << text_of(mascot.mascot_geometry());
    EXPECT_TRUE(mascot.position_becomes(248, 162));
}

} // namespace
} // namespace merrowtalk::testing
