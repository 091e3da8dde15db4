#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <png.h>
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
    // An ordinary window of another program is open before the program starts.
    bool other_window = false;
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

// A screenshot's pixels, RGB.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

std::optional<Picture> read_png(const std::string& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGB;
    Picture picture;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

// The smallest rectangle around every pixel of a colour, or none when none shows.
std::optional<Geometry> colour_bounds(const Picture& picture, std::uint32_t rgb) {
    const int red = static_cast<int>(rgb >> 16);
    const int green = static_cast<int>((rgb >> 8) & 0xff);
    const int blue = static_cast<int>(rgb & 0xff);
    int left = picture.width;
    int top = picture.height;
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const std::uint8_t* p =
                &picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3];
            if (std::abs(p[0] - red) <= 6 && std::abs(p[1] - green) <= 6 &&
                std::abs(p[2] - blue) <= 6) {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return std::nullopt;
    }
    return Geometry{left, top, right - left + 1, bottom - top + 1};
}

// The stand-in page's colours: the mascot's body, and its menu and menu button.
constexpr std::uint32_t mascot_blue = 0x6fa3ea;
constexpr std::uint32_t menu_dark = 0x1d2a3a;

// The mascot box (144 by 156) whose top-left corner is at `x`, `y` on the screen.
Geometry mascot_box(int x, int y) {
    return {x, y, 144, 156};
}

bool inside(const Geometry& inner, const Geometry& outer) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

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

    // A left click on the tray icon.
    bool left_click() {
        std::size_t mark = run_.line_count();
        return run_.send_line("activate") && run_.wait_for_from(mark, "HOST activated").has_value();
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
    std::optional<Geometry> mascot_geometry() { return window_geometry("Мокс"); }

    // The same of the visible window with the title.
    std::optional<Geometry> window_geometry(const std::string& title) {
        auto lines = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$",
                              "getwindowgeometry", "--shell", "%1"});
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

    // The whole screen as it shows now, or none when it could not be taken.
    std::optional<Picture> screenshot(const std::string& name) {
        const std::string path = (std::filesystem::path(data_.path) / (name + ".png")).string();
        ProgramRun shot({"import", "-window", "root", path}, x_environment());
        if (shot.wait_exit(20s) != 0) {
            return std::nullopt;
        }
        if (const char* keep = std::getenv("MERROWTALK_KEEP_SCREENSHOTS")) {
            std::error_code ec;
            std::filesystem::copy_file(path, std::filesystem::path(keep) / (name + ".png"),
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        return read_png(path);
    }

    // Where a colour shows once the screen has settled (the mascot's body by default).
    std::optional<Geometry> mascot_shown(const std::string& name,
                                         std::uint32_t colour = mascot_blue) {
        std::this_thread::sleep_for(500ms);
        const auto picture = screenshot(name);
        return picture ? colour_bounds(*picture, colour) : std::nullopt;
    }

    // The window's place once it has stopped moving.
    std::optional<Geometry> settled_geometry() {
        std::optional<Geometry> last = mascot_geometry();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(300ms);
            const auto now = mascot_geometry();
            if (now == last) {
                return now;
            }
            last = now;
        }
        return last;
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
        if (desktop.other_window) {
            script += "'" X_PLAIN_WINDOW "' other 500 400 & sleep 0.5; ";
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

// Within two pixels of each other, on both axes.
bool near(const std::optional<Geometry>& got, int x, int y) {
    return got && std::abs(got->x - x) <= 2 && std::abs(got->y - y) <= 2;
}

// A press on the mascot and small moves: the window follows every one of them, whether the page
// asked for the drag before or after the first, and a release where the window has not caught
// up yet ends it all the same; the mascot shows once, where it was let go.
TEST_P(MascotOnTheDesktop, FollowsEveryMoveOfADragAndShowsOnce) {
    MascotRun mascot(GetParam(), R"({"monitor":null,"x":300,"y":200})");
    ASSERT_TRUE(mascot.chat_ready()) << mascot.transcript();
    ASSERT_TRUE(mascot.click("Убрать в трей"));
    ASSERT_TRUE(mascot.becomes_visible("Мокс")) << mascot.transcript();
    ASSERT_TRUE(mascot.geometry_becomes({284, 192, 496, 520})) << text_of(mascot.mascot_geometry());
    const auto before = mascot.mascot_shown("before-drag");
    ASSERT_TRUE(before && inside(*before, mascot_box(300, 200))) << text_of(before);

    std::vector<std::string> ten_moves;
    for (int i = 0; i < 10; ++i) {
        ten_moves.insert(ten_moves.end(), {"mousemove_relative", "--", "10", "5", "sleep", "0.05"});
    }
    // The page asks for the drag while the button is held; then ten moves of (10, 5).
    std::vector<std::string> drag = {"mousemove", "372", "289", "mousedown", "1", "sleep", "0.3"};
    drag.insert(drag.end(), ten_moves.begin(), ten_moves.end());
    drag.insert(drag.end(), {"sleep", "0.2", "mouseup", "1"});
    ASSERT_TRUE(mascot.xdotool(drag));
    auto moved = mascot.settled_geometry();
    EXPECT_TRUE(near(moved, 384, 242)) << text_of(moved);
    EXPECT_TRUE(mascot.position_becomes(400, 250)) << mascot.transcript();
    auto shown = mascot.mascot_shown("after-ten-moves");
    EXPECT_TRUE(shown && inside(*shown, mascot_box(400, 250)))
        << "the mascot shows at " << text_of(shown) << ", not once within its box at 400,250";

    // The mascot's menu opens beside it and leaves nothing behind when it closes: only the
    // menu button (at the mascot box's lower right corner) keeps that colour.
    ASSERT_TRUE(mascot.xdotool({"mousemove", "536", "394", "click", "1"}));
    shown = mascot.mascot_shown("menu-open", menu_dark);
    EXPECT_TRUE(shown && !inside(*shown, {400, 250, 150, 160})) << "no menu: " << text_of(shown);
    ASSERT_TRUE(mascot.xdotool({"mousemove", "536", "394", "click", "1"}));
    shown = mascot.mascot_shown("menu-closed", menu_dark);
    EXPECT_TRUE(shown && inside(*shown, {400, 250, 150, 160}))
        << "the closed menu still shows: " << text_of(shown);

    // The first move comes before the page has heard of the press, and the moves go up this
    // time (a window that reached below the screen would be put back onto it).
    drag = {"mousemove", "472", "339", "mousedown", "1"};
    for (int i = 0; i < 10; ++i) {
        drag.insert(drag.end(), {"mousemove_relative", "--", "10", "-5", "sleep", "0.05"});
    }
    drag.insert(drag.end(), {"sleep", "0.2", "mouseup", "1"});
    ASSERT_TRUE(mascot.xdotool(drag));
    moved = mascot.settled_geometry();
    EXPECT_TRUE(near(moved, 484, 192)) << text_of(moved);
    EXPECT_TRUE(mascot.position_becomes(500, 200)) << mascot.transcript();
    shown = mascot.mascot_shown("after-early-move");
    EXPECT_TRUE(shown && inside(*shown, mascot_box(500, 200)))
        << "the mascot shows at " << text_of(shown) << ", not once within its box at 500,200";

    // As fast as the pointer goes: ten moves without a pause, the release right after.
    drag = {"mousemove", "572", "289", "mousedown", "1", "sleep", "0.3"};
    for (int i = 0; i < 10; ++i) {
        drag.insert(drag.end(), {"mousemove_relative", "--", "-10", "5"});
    }
    drag.insert(drag.end(), {"mouseup", "1"});
    ASSERT_TRUE(mascot.xdotool(drag));
    moved = mascot.settled_geometry();
    EXPECT_TRUE(near(moved, 384, 242)) << text_of(moved);
    EXPECT_TRUE(mascot.position_becomes(400, 250)) << mascot.transcript();

    // One jump past the window's right edge and the release at once, outside the window. The
    // mascot lands on the right half of the screen, so the window is placed again to its left
    // and the page draws it in the window's other corner: one mascot shows all the same.
    ASSERT_TRUE(mascot.xdotool({"mousemove", "472", "339", "mousedown", "1", "sleep", "0.3",
                                "mousemove_relative", "--", "500", "0", "mouseup", "1"}));
    EXPECT_TRUE(mascot.position_becomes(900, 250)) << mascot.transcript();
    moved = mascot.settled_geometry();
    EXPECT_TRUE(near(moved, 564, 242)) << text_of(moved);
    shown = mascot.mascot_shown("after-release-outside");
    EXPECT_TRUE(shown && inside(*shown, mascot_box(900, 250)))
        << "the mascot shows at " << text_of(shown) << ", not once within its box at 900,250";
    // The drag is over: beside the mascot the desktop takes the clicks again.
    EXPECT_TRUE(mascot.click_reaches_desktop(700, 600)) << mascot.transcript();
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

// Another client destroys the mascot's window: a new one comes, and it takes the clicks on the
// mascot and lets those beside it through, as the first did.
TEST(MascotWindowDestroyedFromOutside, ComesBackWithItsClickRegions) {
    MascotRun mascot(Desktop{true, true}, R"({"monitor":null,"x":300,"y":200})");
    ASSERT_TRUE(mascot.chat_ready()) << mascot.transcript();
    ASSERT_TRUE(mascot.click("Убрать в трей"));
    ASSERT_TRUE(mascot.becomes_visible("Мокс")) << mascot.transcript();
    ASSERT_TRUE(mascot.geometry_becomes({284, 192, 496, 520})) << text_of(mascot.mascot_geometry());

    ProgramRun destroyer({X_CLOSE_WINDOW, "--destroy", "Мокс"}, mascot.x_environment());
    ASSERT_EQ(destroyer.wait_exit(), 0);
    // Made again in its place.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(mascot.becomes_visible("Мокс")) << mascot.transcript();
    EXPECT_TRUE(mascot.geometry_becomes({284, 192, 496, 520})) << text_of(mascot.mascot_geometry());
    const auto shown = mascot.mascot_shown("made-again");
    EXPECT_TRUE(shown && inside(*shown, mascot_box(300, 200))) << text_of(shown);

    EXPECT_TRUE(mascot.click_reaches_desktop(684, 592)) << mascot.transcript();
    EXPECT_TRUE(mascot.click_reaches_desktop(290, 500)) << mascot.transcript();
    const std::size_t mark = mascot.run().line_count();
    EXPECT_FALSE(mascot.click_reaches_desktop(372, 289)) << "the new window takes no clicks";
    EXPECT_TRUE(mascot.run().wait_for_from(mark, "[stand-in] Мокс открыл чат.", 10s))
        << mascot.transcript();
    for (const auto& line : mascot.run().lines()) {
        EXPECT_EQ(line.find("CRITICAL"), std::string::npos) << line;
        EXPECT_EQ(line.find("-WARNING"), std::string::npos) << line;
    }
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

// In a first session (no geometry saved yet), with another window open, the chat comes back
// from the tray where it was when it was hidden: through a left click on the tray icon and
// through the tray's "Открыть", also after the user moved it.
TEST(ChatWindowOnTheDesktop, ComesBackFromTheTrayWhereItWas) {
    MascotRun chat(Desktop{true, true, "1280x800", true});
    ASSERT_TRUE(chat.chat_ready()) << chat.transcript();
    ASSERT_TRUE(chat.becomes_visible("Merrowtalk")) << chat.transcript();
    const auto placed = chat.window_geometry("Merrowtalk");
    ASSERT_TRUE(placed);

    ASSERT_TRUE(chat.click("Убрать в трей"));
    ASSERT_TRUE(chat.becomes_visible("Merrowtalk", false));
    ASSERT_TRUE(chat.left_click());
    ASSERT_TRUE(chat.becomes_visible("Merrowtalk")) << chat.transcript();
    auto back = chat.window_geometry("Merrowtalk");
    EXPECT_TRUE(near(back, placed->x, placed->y))
        << "placed at " << text_of(placed) << ", back at " << text_of(back);
    EXPECT_TRUE(back && back->width == placed->width && back->height == placed->height)
        << text_of(back);

    ASSERT_TRUE(chat.xdotool({"search", "--onlyvisible", "--name", "^Merrowtalk$", "windowmove",
                              "--sync", "%1", "250", "111"}));
    std::this_thread::sleep_for(500ms);
    const auto moved = chat.window_geometry("Merrowtalk");
    ASSERT_TRUE(moved);
    ASSERT_TRUE(chat.click("Убрать в трей"));
    ASSERT_TRUE(chat.becomes_visible("Merrowtalk", false));
    ASSERT_TRUE(chat.click("Открыть"));
    ASSERT_TRUE(chat.becomes_visible("Merrowtalk")) << chat.transcript();
    back = chat.window_geometry("Merrowtalk");
    EXPECT_TRUE(near(back, moved->x, moved->y))
        << "moved to " << text_of(moved) << ", back at " << text_of(back);
}

// Another client destroys the chat window (XDestroyWindow): the program carries on, and the
// tray's "Открыть" makes the chat again, whose page loads and talks to the program.
TEST(ChatWindowOnTheDesktop, ADestroyedChatIsMadeAgainWhenAskedFor) {
    MascotRun chat(Desktop{true, true});
    ASSERT_TRUE(chat.chat_ready()) << chat.transcript();
    ASSERT_TRUE(chat.becomes_visible("Merrowtalk")) << chat.transcript();
    // The mascot's page has been loaded beside the chat's, in the same engine process.
    ASSERT_TRUE(chat.click("Убрать в трей"));
    ASSERT_TRUE(chat.becomes_visible("Мокс")) << chat.transcript();
    ASSERT_TRUE(chat.click("Открыть"));
    ASSERT_TRUE(chat.becomes_visible("Merrowtalk")) << chat.transcript();
    std::size_t mark = chat.run().line_count();
    ProgramRun destroyer({X_CLOSE_WINDOW, "--destroy", "Merrowtalk"}, chat.x_environment());
    ASSERT_EQ(destroyer.wait_exit(), 0);
    ASSERT_TRUE(chat.becomes_visible("Merrowtalk", false));
    EXPECT_TRUE(chat.run().wait_for_from(mark, "HOST caption 2 Открыть", 10s)) << chat.transcript();
    EXPECT_FALSE(chat.run().wait_exit(0ms).has_value()) << "the program ended";

    mark = chat.run().line_count();
    ASSERT_TRUE(chat.click("Открыть"));
    EXPECT_TRUE(chat.becomes_visible("Merrowtalk")) << chat.transcript();
    EXPECT_TRUE(chat.run().wait_for_from(mark, "[stand-in] Связь с программой есть.", 30s))
        << chat.transcript();
    for (const auto& line : chat.run().lines()) {
        EXPECT_EQ(line.find("CRITICAL"), std::string::npos) << line;
        EXPECT_EQ(line.find("-WARNING"), std::string::npos) << line;
        EXPECT_EQ(line.find("lost its engine process"), std::string::npos) << line;
    }
}

} // namespace
} // namespace merrowtalk::testing
