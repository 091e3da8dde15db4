#include "harness.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

// The mascot and the desktop session: the program on private system and session buses with mock
// logind, screensaver and notification services, driven the way the desktop drives them.
namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* python = "/usr/bin/python3";
constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* session_path = "/org/freedesktop/login1/session/c1";
constexpr const char* mock_interface = "org.freedesktop.DBus.Mock";

class SessionRun {
public:
    // `session_id`: the program is told its login session ("c1"); without it, it asks logind for
    // the session it runs in ("auto"), which the mock answers with an object that does not exist.
    // `extra_env` is added to the session's environment.
    explicit SessionRun(bool system_bus, bool session_id = true,
                        std::vector<std::string> extra_env = {})
        : run_(argv(system_bus), environment(session_id, std::move(extra_env)),
               ProgramRun::Input::piped) {}

    ProgramRun& run() { return run_; }

    std::string transcript() const { return run_.transcript(60); }

    // Reads where the buses are; false when they did not come up.
    bool buses() {
        auto index = run_.wait_for_from(0, "BUSES ", 20s);
        if (!index) {
            return false;
        }
        std::istringstream words(
            run_.lines().at(*index).substr(run_.lines().at(*index).find("BUSES ") + 6));
        words >> folder_ >> system_ >> session_;
        return !session_.empty();
    }

    // Lets the program start once the test's services are up.
    void go() { std::ofstream(folder_ + "/go") << "go\n"; }

    // Starts a mock service from a template on the system or session bus.
    void start_mock(const std::string& name, bool system_bus) {
        std::vector<std::string> argv = {python, "-m", "dbusmock", "--template", name};
        if (system_bus) {
            argv.insert(argv.begin() + 3, "--system");
        }
        mocks_[name] = std::make_unique<ProgramRun>(
            argv, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + system_,
                                           "DBUS_SESSION_BUS_ADDRESS=" + session_});
    }
    // Starts a bare mock that owns `name` on the session bus, with only its own object at `path`.
    void start_bare_mock(const std::string& name, const std::string& path) {
        mocks_[name] = std::make_unique<ProgramRun>(
            std::vector<std::string>{python, "-m", "dbusmock", name, path, "org.merrowtalk.Mock"},
            std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + system_,
                                     "DBUS_SESSION_BUS_ADDRESS=" + session_});
    }
    void stop_mock(const std::string& name) { mocks_.erase(name); }

    // Calls a method with gdbus; answers whether it succeeded.
    bool call(bool system_bus, const std::string& destination, const std::string& path,
              const std::string& method, std::vector<std::string> arguments = {},
              std::chrono::seconds timeout = 10s) {
        std::vector<std::string> argv = {"gdbus",         "call",
                                         "--address",     system_bus ? system_ : session_,
                                         "--dest",        destination,
                                         "--object-path", path,
                                         "--timeout",     std::to_string(timeout.count()),
                                         "--method",      method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProgramRun tool(argv);
        return tool.wait_exit(timeout + 5s) == 0;
    }

    // Retries until the freshly started service answers.
    bool call_until(bool system_bus, const std::string& destination, const std::string& path,
                    const std::string& method, std::vector<std::string> arguments = {}) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (call(system_bus, destination, path, method, arguments)) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    bool start_logind() {
        start_mock("logind", true);
        return call_until(true, login1, "/org/freedesktop/login1",
                          std::string(mock_interface) + ".AddSession",
                          {"c1", "seat0", "1000", "user", "true"});
    }

    // logind leaves the bus and comes back (a restart) without its session yet; answers once the
    // new logind answers on the bus.
    bool restart_logind_without_session() {
        stop_mock("logind");
        start_mock("logind", true);
        return call_until(true, login1, "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager.CanPowerOff");
    }

    // Runs Python `code` in the mock logind as a method of its manager, at once: what it does is
    // done between two of the program's calls.
    bool in_logind(const std::string& code) {
        const std::string manager = "/org/freedesktop/login1";
        return call(true, login1, manager, std::string(mock_interface) + ".AddMethod",
                    {"org.merrowtalk.Test", "Run", "", "", code}) &&
               call(true, login1, manager, "org.merrowtalk.Test.Run");
    }

    // logind exports the session, locked (as a restarted logind knows it); `silent`: it never
    // answers a read of the session's properties.
    bool export_locked_session(bool silent) {
        std::string code = "self.AddSession('c1', 'seat0', 1000, 'user', True)\n"
                           "s = objects['" +
                           std::string(session_path) +
                           "']\n"
                           "s.props['org.freedesktop.login1.Session']['LockedHint'] = True\n";
        if (silent) {
            code += "s.AddMethod('org.freedesktop.DBus.Properties', 'GetAll', 's', 'a{sv}', '')\n"
                    "s.methods['org.freedesktop.DBus.Properties']['GetAll'][3]"
                    "._dbus_async_callbacks = ('answer', 'fail')\n";
        }
        return in_logind(code);
    }

    bool session_signal(const std::string& name, const std::string& signature = "",
                        const std::string& arguments = "@av []") {
        return call(true, login1, session_path, std::string(mock_interface) + ".EmitSignal",
                    {"org.freedesktop.login1.Session", name, signature, arguments});
    }
    bool session_property(const std::string& name, const std::string& value) {
        return call(true, login1, session_path, std::string(mock_interface) + ".UpdateProperties",
                    {"org.freedesktop.login1.Session", "{'" + name + "': <" + value + ">}"});
    }
    bool locked_hint(const std::string& value) { return session_property("LockedHint", value); }
    // Gives the mock session a method that sends `count` signals, Lock and Unlock in turn, as
    // fast as it can, and calls it; answers once all are sent.
    bool flood_of_locks(int count) {
        const std::string code = "import dbus.lowlevel\n"
                                 "for i in range(" +
                                 std::to_string(count) +
                                 "):\n"
                                 "    m = dbus.lowlevel.SignalMessage(self.path, "
                                 "'org.freedesktop.login1.Session', 'Lock' if i % 2 == 0 else "
                                 "'Unlock')\n"
                                 "    for location in self.locations:\n"
                                 "        location[0].send_message(m)\n";
        return call(true, login1, session_path, std::string(mock_interface) + ".AddMethod",
                    {"org.merrowtalk.Test", "Flood", "", "", code}) &&
               call(true, login1, session_path, "org.merrowtalk.Test.Flood", {}, 300s);
    }
    bool prepare_for_sleep(const std::string& signature, const std::string& arguments) {
        return call(true, login1, "/org/freedesktop/login1",
                    std::string(mock_interface) + ".EmitSignal",
                    {"org.freedesktop.login1.Manager", "PrepareForSleep", signature, arguments});
    }

    bool chat_ready() {
        return run_.wait_for("HOST ready", 60s) && run_.wait_for("Канал обновлений", 60s);
    }

    // The program's process, as the tray host started it.
    pid_t program() {
        const std::string prefix = "HOST started ";
        auto line = run_.wait_for(prefix, 1s);
        return line ? std::atoi(line->c_str() + line->find(prefix) + prefix.size()) : -1;
    }

    // The host lists the program's tray menu, which the program's main loop answers; answers how
    // long that took.
    std::optional<std::chrono::milliseconds> tray_answer_time() {
        const std::size_t mark = run_.line_count();
        const auto start = std::chrono::steady_clock::now();
        if (!run_.send_line("list") || !run_.wait_for_from(mark, "HOST listed", 30s)) {
            return std::nullopt;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

    // How many lines so far contain `text`.
    std::size_t lines_with(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& line : run_.lines()) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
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

    bool mascot_visible() {
        return xdotool({"search", "--onlyvisible", "--name", "^Мокс$"}).has_value();
    }

    // Looks at the mascot every 100 ms for `duration`; adds what it saw to `samples`.
    struct Samples {
        int shown = 0;
        int taken = 0;
    };
    void sample_mascot(std::chrono::milliseconds duration, Samples& samples) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            samples.shown += mascot_visible() ? 1 : 0;
            ++samples.taken;
            std::this_thread::sleep_for(100ms);
        }
    }

    bool mascot_becomes_visible(bool shown = true, std::chrono::seconds within = 15s) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (xdotool({"search", "--onlyvisible", "--name", "^Мокс$"}).has_value() == shown) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The mascot window's "X,Y" as the X server has it, or empty.
    std::string mascot_place() {
        auto lines = xdotool(
            {"search", "--onlyvisible", "--name", "^Мокс$", "getwindowgeometry", "--shell", "%1"});
        std::string x;
        std::string y;
        for (const auto& line : lines.value_or(std::vector<std::string>{})) {
            if (line.rfind("X=", 0) == 0) {
                x = line.substr(2);
            } else if (line.rfind("Y=", 0) == 0) {
                y = line.substr(2);
            }
        }
        return x.empty() ? "" : x + "," + y;
    }

private:
    std::vector<std::string> argv(bool system_bus) {
        std::filesystem::create_directories(std::filesystem::path(data_.path) /
                                            "org.merrowtalk.desktop");
        std::ofstream(std::filesystem::path(data_.path) / "org.merrowtalk.desktop" /
                      "mox-position.json")
            << R"({"monitor":null,"x":300,"y":200})";
        std::vector<std::string> out = {
            "sh", "-c", "echo X-SERVER $DISPLAY $XAUTHORITY; exec \"$@\"", "sh", PRIVATE_BUSES};
        if (!system_bus) {
            out.emplace_back("--no-system");
        }
        out.insert(out.end(), {"--", FAKE_TRAY_HOST, "--", MERROWTALK_BINARY});
        return under_xvfb(std::move(out));
    }

    std::vector<std::string> environment(bool session_id, std::vector<std::string> extra) const {
        std::vector<std::string> out = {"XDG_DATA_HOME=" + data_.path,
                                        "XDG_RUNTIME_DIR=" + runtime_.path,
                                        "HOME=" + data_.path,
                                        "NO_AT_BRIDGE=1",
                                        std::string("XDG_SESSION_ID=") + (session_id ? "c1" : ""),
                                        "GSETTINGS_BACKEND=memory"};
        out.insert(out.end(), std::make_move_iterator(extra.begin()),
                   std::make_move_iterator(extra.end()));
        return out;
    }

    TempDir data_{"session"};
    TempDir runtime_{"session"};
    ProgramRun run_;
    std::string folder_;
    std::string system_;
    std::string session_;
    std::map<std::string, std::unique_ptr<ProgramRun>> mocks_;
};

constexpr const char* saved_place = "284,192";

// How long the program lets a Lock stand that no lock screen confirms.
constexpr auto lock_confirmation = 10s;

// The resident memory of a process, in KiB; -1 when it cannot be read.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// AddressSanitizer's options as inherited, with its quarantine off. In a sanitized build the
// quarantine holds hundreds of MiB of what the program frees and hides whether it gives memory
// back; without it a limit on resident memory means what it means in the normal build, whose
// programs do not read the variable.
std::string asan_options_without_quarantine() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited != nullptr ? inherited : "";
    return "ASAN_OPTIONS=" + options + (options.empty() ? "" : ":") + "quarantine_size_mb=0";
}

// Ready, with the chat hidden to the tray and the mascot on the desktop.
void mascot_on_the_desktop(SessionRun& session) {
    ASSERT_TRUE(session.buses()) << session.transcript();
    ASSERT_TRUE(session.start_logind());
    session.go();
    ASSERT_TRUE(session.chat_ready()) << session.transcript();
    ASSERT_TRUE(session.click("Убрать в трей"));
    ASSERT_TRUE(session.mascot_becomes_visible()) << session.transcript();
}

// Ready, with the chat hidden to the tray, and a screensaver that runs keeping the mascot away.
void screensaver_runs_over_the_mascot(SessionRun& session) {
    ASSERT_TRUE(session.buses()) << session.transcript();
    ASSERT_TRUE(session.start_logind());
    session.start_mock("gnome_screensaver", false);
    ASSERT_TRUE(session.call_until(false, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                   "org.gnome.ScreenSaver.GetActive"));
    session.go();
    ASSERT_TRUE(session.chat_ready()) << session.transcript();
    ASSERT_TRUE(session.click("Убрать в трей"));
    ASSERT_TRUE(session.mascot_becomes_visible()) << session.transcript();
    ASSERT_TRUE(session.call(false, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                             "org.gnome.ScreenSaver.SetActive", {"true"}));
    ASSERT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
}

// A Lock that the lock screen confirmed (LockedHint), the mascot away.
void lock_confirmed(SessionRun& session) {
    ASSERT_TRUE(session.session_signal("Lock"));
    ASSERT_TRUE(session.locked_hint("true"));
    ASSERT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
}

TEST(MascotAndTheSession, StepsAsideForLockAndSleepAndComesBackInPlace) {
    SessionRun session(true);
    ASSERT_TRUE(session.buses()) << session.transcript();
    ASSERT_TRUE(session.start_logind());
    session.start_mock("notification_daemon", false);
    ASSERT_TRUE(session.call_until(false, "org.freedesktop.Notifications",
                                   "/org/freedesktop/Notifications",
                                   std::string(mock_interface) + ".AddProperty",
                                   {"org.freedesktop.Notifications", "Inhibited", "<false>"}));
    session.go();
    ASSERT_TRUE(session.chat_ready()) << session.transcript();
    ASSERT_TRUE(session.click("Убрать в трей"));
    ASSERT_TRUE(session.mascot_becomes_visible()) << session.transcript();

    // Lock: the program hears it at once, without waiting for its next poll.
    std::size_t mark = session.run().line_count();
    ASSERT_TRUE(session.session_signal("Lock"));
    EXPECT_TRUE(session.run().wait_for_from(
        mark, "[mox] Environment: locked=true, sleeping=false, blocked=false", 1s))
        << session.transcript();
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    // Other properties of the session change around a lock (its idle hint): the lock stands until
    // the lock screen's own word or Unlock, past the program's next poll.
    mark = session.run().line_count();
    ASSERT_TRUE(session.session_property("IdleHint", "true"));
    EXPECT_FALSE(session.run().wait_for_from(mark, "[mox] Environment: locked=false", 2s))
        << session.transcript();
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    ASSERT_TRUE(session.session_signal("Unlock"));
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();

    // The lock screen's own word, through logind's cached property.
    ASSERT_TRUE(session.locked_hint("true"));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    ASSERT_TRUE(session.locked_hint("false"));
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();

    // Sleep, then wake: the window is placed again where it belongs.
    ASSERT_TRUE(session.prepare_for_sleep("b", "[<true>]"));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    ASSERT_TRUE(session.prepare_for_sleep("b", "[<false>]"));
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();
    EXPECT_EQ(session.mascot_place(), saved_place);

    // Notifications held back by the server count as not to be disturbed.
    ASSERT_TRUE(session.call(false, "org.freedesktop.Notifications",
                             "/org/freedesktop/Notifications",
                             std::string(mock_interface) + ".UpdateProperties",
                             {"org.freedesktop.Notifications", "{'Inhibited': <true>}"}));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    ASSERT_TRUE(session.call(false, "org.freedesktop.Notifications",
                             "/org/freedesktop/Notifications",
                             std::string(mock_interface) + ".UpdateProperties",
                             {"org.freedesktop.Notifications", "{'Inhibited': <false>}"}));
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();

    mark = session.run().line_count();
    ASSERT_TRUE(session.click("Выход"));
    auto exited = session.run().wait_for_from(mark, "HOST exited ", 5s * time_scale);
    ASSERT_TRUE(exited) << session.transcript();
    EXPECT_NE(session.run().lines().at(*exited).find("HOST exited 0"), std::string::npos);
}

TEST(MascotAndTheSession, BadInputAndAServiceThatGoesAndComesBack) {
    SessionRun session(true);
    ASSERT_NO_FATAL_FAILURE(mascot_on_the_desktop(session));

    // Signals whose arguments have the wrong types change nothing.
    ASSERT_TRUE(session.prepare_for_sleep("s", "[<'yes'>]"));
    ASSERT_TRUE(session.prepare_for_sleep("", "@av []"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();

    // A lock state of the wrong type cannot be read, and changes nothing of what logind said
    // last: unlocked, the mascot stays; locked, it stays away, with one line, until logind says
    // unlocked.
    ASSERT_TRUE(session.locked_hint("'no'"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(session.mascot_visible()) << session.transcript();
    ASSERT_TRUE(session.locked_hint("true"));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    ASSERT_TRUE(session.locked_hint("'no'"));
    EXPECT_TRUE(session.run().wait_for("[mox] Маскот остаётся скрытым", 5s))
        << session.transcript();
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(session.mascot_visible()) << "shown over the lock screen" << session.transcript();
    EXPECT_EQ(session.lines_with("[mox] Маскот остаётся скрытым"), 1u) << session.transcript();
    ASSERT_TRUE(session.locked_hint("false"));
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();

    // logind goes away while the machine sleeps: nothing is left to say it woke, so sleep no
    // longer keeps the mascot away, and without a lock the lock is not watched until it is back.
    ASSERT_TRUE(session.prepare_for_sleep("b", "[<true>]"));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    std::size_t mark = session.run().line_count();
    session.stop_mock("logind");
    EXPECT_TRUE(
        session.run().wait_for_from(mark, "[mox] Наблюдение за блокировкой сессии недоступно", 10s))
        << session.transcript();
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();

    // It comes back and is heard again.
    ASSERT_TRUE(session.start_logind());
    ASSERT_TRUE(session.locked_hint("true"));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    // Other properties of the session change around a lock (its idle hint): the lock stands until
    // the lock screen's own word or Unlock, past the program's next poll.
    mark = session.run().line_count();
    ASSERT_TRUE(session.session_property("IdleHint", "true"));
    EXPECT_FALSE(session.run().wait_for_from(mark, "[mox] Environment: locked=false", 2s))
        << session.transcript();
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    ASSERT_TRUE(session.session_signal("Unlock"));
    ASSERT_TRUE(session.locked_hint("false"));
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();
}

TEST(MascotAndTheSession, WithoutASystemBusTheMascotStillShows) {
    SessionRun session(false);
    ASSERT_TRUE(session.buses()) << session.transcript();
    session.go();
    ASSERT_TRUE(session.chat_ready()) << session.transcript();
    ASSERT_TRUE(session.click("Убрать в трей"));
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();
    // One line for what this desktop lacks of what it should have; the switches of other
    // desktops go unmentioned.
    const auto said = session.run().wait_for("[mox] Наблюдение за ", 5s);
    ASSERT_TRUE(said) << session.transcript();
    EXPECT_NE(said->find("блокировкой сессии"), std::string::npos) << *said;
    EXPECT_NE(said->find("сном компьютера"), std::string::npos) << *said;
    EXPECT_EQ(said->find("«Не беспокоить»"), std::string::npos) << *said;
    EXPECT_EQ(said->find("полноэкранными"), std::string::npos) << *said;
    EXPECT_EQ(session.lines_with("[mox] Наблюдение за "), 1u) << session.transcript();
    for (const auto& line : session.run().lines()) {
        EXPECT_EQ(line.find("desktop-сессией недоступно"), std::string::npos) << line;
        EXPECT_EQ(line.find("Environment:"), std::string::npos) << line;
    }
}

// loginctl lock-session without a lock screen, or a lock screen that never says so: the mascot
// steps aside at once and comes back once the Lock has had its time.
TEST(MascotAndTheSession, ALockThatNoLockScreenConfirmsEndsAfterItsTime) {
    SessionRun session(true);
    ASSERT_NO_FATAL_FAILURE(mascot_on_the_desktop(session));

    const auto locked_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.session_signal("Lock"));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    EXPECT_TRUE(session.mascot_becomes_visible(true, 40s)) << session.transcript();
    EXPECT_GE(std::chrono::steady_clock::now() - locked_at, lock_confirmation - 1s)
        << "back before the Lock had its time";
}

// A lock screen that says it is up (LockedHint) keeps the mascot away past that time, whatever
// else changes, until it says it is gone.
TEST(MascotAndTheSession, AConfirmedLockHoldsUntilTheLockScreenIsGone) {
    SessionRun session(true);
    ASSERT_NO_FATAL_FAILURE(mascot_on_the_desktop(session));

    ASSERT_TRUE(session.session_signal("Lock"));
    ASSERT_TRUE(session.locked_hint("true"));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    ASSERT_TRUE(session.session_property("IdleHint", "true"));
    std::this_thread::sleep_for(lock_confirmation + 2s);
    EXPECT_FALSE(session.mascot_visible()) << "shown over the lock screen" << session.transcript();
    // Asked to unlock, the lock screen has not gone yet.
    ASSERT_TRUE(session.session_signal("Unlock"));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(session.mascot_visible()) << "shown over the lock screen" << session.transcript();
    ASSERT_TRUE(session.locked_hint("false"));
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();

    // The other order: the lock screen's word first, the signals after it.
    ASSERT_TRUE(session.locked_hint("true"));
    ASSERT_TRUE(session.session_signal("Lock"));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    ASSERT_TRUE(session.locked_hint("false"));
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();
    ASSERT_TRUE(session.session_signal("Unlock"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(session.mascot_visible()) << session.transcript();
}

// logind leaves the bus (a restart) while the lock screen is up: the lock stands, past the time
// of an unconfirmed Lock, until logind is back and reads the session afresh.
TEST(MascotAndTheSession, AConfirmedLockStandsWhileLogindIsAway) {
    SessionRun session(true);
    ASSERT_NO_FATAL_FAILURE(mascot_on_the_desktop(session));

    ASSERT_TRUE(session.session_signal("Lock"));
    ASSERT_TRUE(session.locked_hint("true"));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    session.stop_mock("logind");
    const auto away = std::chrono::steady_clock::now();
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() - away < lock_confirmation + 3s) {
        shown = session.mascot_visible();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(shown) << "shown over the lock screen while logind was away"
                        << session.transcript();

    // Back, it finds the session unlocked: that ends the lock.
    ASSERT_TRUE(session.start_logind());
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();
    // And it is heard as before.
    ASSERT_TRUE(session.locked_hint("true"));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    ASSERT_TRUE(session.locked_hint("false"));
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();
}

// A Lock that nothing confirms ends after its time even when logind leaves meanwhile.
TEST(MascotAndTheSession, AnUnconfirmedLockEndsOnTimeWhileLogindIsAway) {
    SessionRun session(true);
    ASSERT_NO_FATAL_FAILURE(mascot_on_the_desktop(session));

    const auto locked_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.session_signal("Lock"));
    EXPECT_TRUE(session.mascot_becomes_visible(false)) << session.transcript();
    session.stop_mock("logind");
    EXPECT_TRUE(session.mascot_becomes_visible(true, 40s)) << session.transcript();
    EXPECT_GE(std::chrono::steady_clock::now() - locked_at, lock_confirmation - 1s)
        << "back before the Lock had its time";
}

// A screensaver that runs and leaves the bus (it restarts) keeps the mascot away until it is
// back; back and not running, it lets the mascot show again.
TEST(MascotAndTheSession, AScreensaverThatLeavesWhileItRunsKeepsTheMascotAway) {
    SessionRun session(true);
    ASSERT_NO_FATAL_FAILURE(screensaver_runs_over_the_mascot(session));
    session.stop_mock("gnome_screensaver");
    std::this_thread::sleep_for(lock_confirmation + 2s);
    EXPECT_FALSE(session.mascot_visible())
        << "shown over the lock screen while the screensaver was away" << session.transcript();

    session.start_mock("gnome_screensaver", false);
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();
}

// How long the mascot is watched after a lock source came back.
constexpr auto watched_after_return = 15s;
// How late a restarted service exports its object after taking its name.
constexpr auto late_object = 1s;

// A confirmed lock; logind restarts and exports its session (still locked) a second after its
// name, or at once but never answers a read of it (each read times out): the lock stands through
// the failed reads, and the lock screen's word ends it.
struct LogindReturn {
    const char* name;
    // It never answers for its session.
    bool silent;
    // How long after its name it exports the session.
    std::chrono::milliseconds exported_after;
};

const LogindReturn logind_returns[] = {
    {"with_its_session_late", false, late_object},
    {"never_answering_for_its_session", true, 0ms},
};

class ConfirmedLock : public ::testing::TestWithParam<LogindReturn> {};

TEST_P(ConfirmedLock, StandsWhileLogindComesBack) {
    SessionRun session(true);
    ASSERT_NO_FATAL_FAILURE(mascot_on_the_desktop(session));
    ASSERT_NO_FATAL_FAILURE(lock_confirmed(session));

    const std::size_t mark = session.run().line_count();
    ASSERT_TRUE(session.restart_logind_without_session());
    SessionRun::Samples samples;
    session.sample_mascot(GetParam().exported_after, samples);
    ASSERT_TRUE(session.export_locked_session(GetParam().silent));
    session.sample_mascot(watched_after_return - GetParam().exported_after, samples);
    std::cout << "logind back " << GetParam().name << ": shown in " << samples.shown << " of "
              << samples.taken << " samples\n";
    EXPECT_EQ(samples.shown, 0) << session.transcript();
    // One line says why the mascot stays away, however often the session is read again.
    EXPECT_EQ(session.lines_with("[mox] Маскот остаётся скрытым"), 1u) << session.transcript();
    EXPECT_FALSE(session.run().wait_for_from(mark, "locked=false", 0ms)) << session.transcript();

    ASSERT_TRUE(session.locked_hint("false"));
    ASSERT_TRUE(session.session_signal("Unlock"));
    EXPECT_TRUE(session.mascot_becomes_visible(true, 5s)) << session.transcript();
}

INSTANTIATE_TEST_SUITE_P(MascotAndTheSession, ConfirmedLock, ::testing::ValuesIn(logind_returns),
                         [](const auto& test) { return std::string(test.param.name); });

// A screensaver that runs restarts, still running, and exports its object a second after its
// name: what it could not read at first does not end the lock it reported.
TEST(MascotAndTheSession, AScreensaverThatComesBackWithItsObjectLateKeepsTheMascotAway) {
    SessionRun session(true);
    ASSERT_NO_FATAL_FAILURE(screensaver_runs_over_the_mascot(session));
    session.stop_mock("gnome_screensaver");
    const std::string own_path = "/org/merrowtalk/Mock";
    session.start_bare_mock("org.gnome.ScreenSaver", own_path);
    ASSERT_TRUE(session.call_until(false, "org.gnome.ScreenSaver", own_path,
                                   "org.freedesktop.DBus.Introspectable.Introspect"));
    SessionRun::Samples samples;
    session.sample_mascot(late_object, samples);
    ASSERT_TRUE(session.call(false, "org.gnome.ScreenSaver", own_path,
                             std::string(mock_interface) + ".AddObject",
                             {"/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "@a{sv} {}",
                              "[('GetActive', '', 'b', 'ret = getattr(self, \"active\", True)'), "
                              "('SetActive', 'b', '', 'self.active = args[0]; "
                              "self.EmitSignal(\"\", \"ActiveChanged\", \"b\", [args[0]])')]"}));
    session.sample_mascot(watched_after_return - late_object, samples);
    std::cout << "screensaver back with its object late: shown in " << samples.shown << " of "
              << samples.taken << " samples\n";
    EXPECT_EQ(samples.shown, 0) << session.transcript();

    ASSERT_TRUE(session.call(false, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                             "org.gnome.ScreenSaver.SetActive", {"false"}));
    EXPECT_TRUE(session.mascot_becomes_visible(true, 5s)) << session.transcript();
}

// logind answers the program's own session ("auto") with an object that is not there: the lock
// is not watched, one line says so, and the mascot shows.
TEST(MascotAndTheSession, ASessionObjectThatCannotBeReadIsNotWatched) {
    SessionRun session(true, false);
    ASSERT_NO_FATAL_FAILURE(mascot_on_the_desktop(session));
    const auto said = session.run().wait_for("[mox] Наблюдение за блокировкой сессии", 15s);
    ASSERT_TRUE(said) << session.transcript();
    EXPECT_NE(said->find("the session object cannot be read"), std::string::npos) << *said;
    EXPECT_EQ(session.lines_with("[mox] Наблюдение за "), 1u) << session.transcript();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(session.mascot_visible()) << session.transcript();
    EXPECT_EQ(session.lines_with("locked=true"), 0u) << session.transcript();
}

// A flood of lock and unlock signals is folded into its last state: the program keeps answering,
// writes a line a second at most, and gives the memory back.
TEST(MascotAndTheSession, AFloodOfLockSignalsLeavesTheProgramResponsive) {
    SessionRun session(true, true, {asan_options_without_quarantine()});
    ASSERT_NO_FATAL_FAILURE(mascot_on_the_desktop(session));
    const pid_t program = session.program();
    ASSERT_GT(program, 0) << session.transcript();
    std::this_thread::sleep_for(3s);
    const long before = resident_kib(program);
    ASSERT_GT(before, 0);
    const std::size_t lines_before = session.lines_with("[mox] Environment:");

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.flood_of_locks(100000)) << session.transcript();
    const auto answer = session.tray_answer_time();
    ASSERT_TRUE(answer) << session.transcript();
    EXPECT_LE(*answer, 1000ms) << "the tray waited for the flood";

    // The last signal was an Unlock. A line a second at most, from the first signal on.
    EXPECT_TRUE(session.mascot_becomes_visible()) << session.transcript();
    std::this_thread::sleep_for(3s);
    const auto lines = session.lines_with("[mox] Environment:") - lines_before;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 1) << session.transcript();

    const long after = resident_kib(program);
    std::cout << "resident memory: " << before << " KiB before the flood, " << after
              << " KiB after\n";
    EXPECT_LT(after - before, 8 * 1024)
        << "resident memory grew from " << before << " KiB to " << after << " KiB";
}

} // namespace
} // namespace merrowtalk::testing
