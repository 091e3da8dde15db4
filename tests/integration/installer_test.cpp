// The installer that scripts/package makes, run as a user and as the program runs it: what it
// installs and where, how it replaces a running older version, what a damaged installer, a full
// disk or a read-only folder leave behind, how it uninstalls, and the whole update road in the
// real program, from the check to the first start of the new version.
//
// The programs packaged here are the two test builds of the program (versions A and B, see
// CMakeLists.txt), which trust the tests' update key and reach the tests' local update host.
#include "harness.hpp"
#include "support/https_test_host.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string version_a = UPDATE_TEST_VERSION_A;
const std::string version_b = UPDATE_TEST_VERSION_B;
const std::string identifier = "org.merrowtalk.desktop";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string lines_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += "\n  " + line;
    }
    return text;
}

// The installers of versions A and B, packaged once for the whole test program by
// scripts/package from the build that the tests belong to; B's is signed with the tests' key.
struct Packages {
    fs::path installer_a;
    fs::path installer_b;
    fs::path manifest_b; // the manifest entry that --sign wrote
};

const Packages& packages() {
    static TempDir out{"packages"};
    static const Packages made = [] {
        const std::string script = std::string(MERROWTALK_SOURCE_DIR) + "/scripts/package";
        for (const char* component : {"update-test-a", "update-test-b"}) {
            std::vector<std::string> argv = {script,        "--build-dir", MERROWTALK_BUILD_DIR,
                                             "--component", component,     "--out",
                                             out.path};
            if (std::string(component) == "update-test-b") {
                argv.insert(argv.end(), {"--sign", UPDATE_TEST_KEY});
            }
            ProgramRun package(argv);
            if (package.wait_exit(120s) != 0) {
                throw std::runtime_error("scripts/package failed:" + lines_of(package.lines()));
            }
        }
        const fs::path dir = out.path;
        return Packages{dir / ("Merrowtalk_" + version_a + "_x86_64-setup.run"),
                        dir / ("Merrowtalk_" + version_b + "_x86_64-setup.run"),
                        dir / ("Merrowtalk_" + version_b + "_linux-x86_64.json")};
    }();
    return made;
}

// Sends `signal` to every process that runs a program from under `dir` (the copies that
// installers started) and waits a while for them to go.
void end_programs_under(const fs::path& dir, int signal = SIGKILL) {
    std::error_code ec;
    const std::string root = fs::canonical(dir, ec).string() + "/";
    if (ec) {
        return;
    }
    std::vector<std::string> ended;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe.string().starts_with(root)) {
            ::kill(std::stoi(name), signal);
            ended.push_back(entry.path().string());
        }
    }
    for (int i = 0; i < 200; ++i) {
        if (std::none_of(ended.begin(), ended.end(),
                         [&](const std::string& proc) { return fs::exists(proc + "/exe", ec); })) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    // Their web engine processes end with them.
    std::this_thread::sleep_for(200ms);
}

// A user's home folder of the test's own, with what the installer and the program use of it.
class Home {
public:
    Home() {
        fs::create_directories(run_dir());
        fs::permissions(run_dir(), fs::perms::owner_all);
    }
    ~Home() { end_programs_under(dir_.path); }

    fs::path path() const { return dir_.path; }
    fs::path local() const { return path() / ".local"; }
    fs::path lib() const { return local() / "lib/merrowtalk"; }
    fs::path run_dir() const { return path() / "run"; }
    fs::path program_output() const { return path() / "program-output.log"; }

    // The variables of this user, with no display and no session bus unless `session` adds them.
    std::vector<std::string> environment(const std::vector<std::string>& session = {}) const {
        std::vector<std::string> env = {"HOME=" + path().string(),
                                        "XDG_DATA_HOME=",
                                        "XDG_CACHE_HOME=",
                                        "XDG_CONFIG_HOME=",
                                        "XDG_RUNTIME_DIR=" + run_dir().string(),
                                        "DISPLAY=",
                                        "WAYLAND_DISPLAY=",
                                        "DBUS_SESSION_BUS_ADDRESS=",
                                        "NO_AT_BRIDGE=1",
                                        "MERROWTALK_TEST_OUTPUT=" + program_output().string()};
        env.insert(env.end(), session.begin(), session.end());
        return env;
    }

    // Runs an installer with `arguments`: its exit code (-1 when it did not end) and its output.
    struct Outcome {
        int code = -1;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    Outcome install(const fs::path& installer, std::vector<std::string> arguments = {},
                    const std::vector<std::string>& session = {}) const {
        arguments.insert(arguments.begin(), installer.string());
        ProgramRun run(arguments, environment(session));
        Outcome outcome;
        outcome.code = run.wait_exit(120s).value_or(-1);
        outcome.out = run.stdout_lines();
        // Both lists keep the order of arrival: what is not standard output is the error.
        std::size_t next_out = 0;
        for (const auto& line : run.lines()) {
            if (next_out < outcome.out.size() && line == outcome.out[next_out]) {
                ++next_out;
            } else {
                outcome.err.push_back(line);
            }
        }
        return outcome;
    }

    // Waits until the output of the programs that the installers started has a line with
    // `text` after its first `from` lines; answers the number of lines up to that one.
    std::optional<std::size_t> wait_for_output(const std::string& text, std::size_t from = 0,
                                               std::chrono::milliseconds timeout = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            std::istringstream lines(read_text(program_output()));
            std::size_t n = 0;
            for (std::string line; std::getline(lines, line);) {
                if (++n > from && line.find(text) != std::string::npos) {
                    return n;
                }
            }
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    // The last line of the programs' output that has `text`.
    std::string last_output_line(const std::string& text) const {
        std::istringstream lines(read_text(program_output()));
        std::string found;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(text) != std::string::npos) {
                found = line;
            }
        }
        return found;
    }

    std::string output_tail() const {
        std::string text = read_text(program_output());
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }

    std::string current_version() const {
        std::error_code ec;
        return fs::read_symlink(lib() / "current", ec).string();
    }

private:
    TempDir dir_{"installer"};
};

// Every file, folder and link under `root` with its kind, mode, size and target: what a failed
// install must leave exactly as it was.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> listing;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) {
            continue;
        }
        std::ostringstream what;
        what << std::oct << (info.st_mode & 07777) << std::dec;
        if (S_ISLNK(info.st_mode)) {
            what << " link " << fs::read_symlink(it->path()).string();
        } else if (S_ISREG(info.st_mode)) {
            what << " file " << info.st_size << " " << info.st_mtim.tv_sec << "."
                 << info.st_mtim.tv_nsec;
        } else {
            what << " folder";
        }
        listing[fs::relative(it->path(), root).string()] = what.str();
    }
    return listing;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// A virtual X server with a session bus, in which the installers start the program.
// With `notifications`, python-dbusmock's notification server records on that bus what it is
// sent, in that file.
class Session {
public:
    explicit Session(const std::string& notifications = {})
        : run_(under_xvfb({"sh", "-c",
                           "echo X-SERVER $DISPLAY $XAUTHORITY; exec dbus-run-session -- sh -c "
                           "'if [ -n \"$0\" ]; then /usr/bin/python3 -m dbusmock --template "
                           "notification_daemon -l \"$0\" & gdbus wait --session --timeout 30 "
                           "org.freedesktop.Notifications; fi; "
                           "echo SESSION-BUS $DBUS_SESSION_BUS_ADDRESS; exec sleep 600' \"$0\"",
                           notifications},
                          "1280x1200")) {
        auto bus = run_.wait_for("SESSION-BUS ", 30s);
        if (!bus) {
            throw std::runtime_error("no session:" + run_.transcript(20));
        }
        env_ = run_.x_environment();
        env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus->substr(bus->find(' ') + 1));
    }

    const std::vector<std::string>& environment() const { return env_; }

    // Whether a window of the class `window_class` shows.
    bool shows_window_of_class(const std::string& window_class) {
        auto found =
            xdotool({"search", "--sync", "--onlyvisible", "--class", "^" + window_class + "$"},
                    run_.x_environment());
        return found && !found->empty();
    }

    bool resize_main_window(int width, int height) {
        return xdotool({"search", "--sync", "--onlyvisible", "--name", "^Merrowtalk$", "windowsize",
                        "%1", std::to_string(width), std::to_string(height)},
                       run_.x_environment())
            .has_value();
    }

    // Clicks at (x, y) of the main window with the primary button, through the X server.
    bool click_main_window(int x, int y) {
        auto moved = xdotool({"search", "--sync", "--onlyvisible", "--name", "^Merrowtalk$",
                              "mousemove", "--window", "%1", std::to_string(x), std::to_string(y)},
                             run_.x_environment());
        return moved && xdotool({"click", "1"}, run_.x_environment());
    }

private:
    ProgramRun run_;
    std::vector<std::string> env_;
};

// Where the stand-in chat page says that the button `id` is, from its last report.
std::optional<std::pair<int, int>> button_position(const Home& home, const std::string& id) {
    const std::string line = home.last_output_line(id == "notify" ? "[stand-in] button notify at "
                                                                  : "[stand-in] update buttons: ");
    const auto at = line.find(id + " at ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream words(line.substr(at + id.size() + 4));
    int x = 0, y = 0;
    if (!(words >> x >> y)) {
        return std::nullopt;
    }
    return std::make_pair(x, y);
}

// Presses an update button of the page once the page offers it.
bool press(Session& session, const Home& home, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto at = button_position(home, id)) {
            return session.click_main_window(at->first, at->second);
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string entry_value(const std::string& entry, const std::string& key) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + "=")) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

TEST(Installer, InstallsForTheUserStartsTheProgramAndReplacesARunningOlderVersion) {
    Home home;
    const fs::path notifications = home.path() / "notifications.log";
    Session session(notifications.string());
    auto installed = home.install(packages().installer_a, {}, session.environment());
    ASSERT_EQ(installed.code, 0) << lines_of(installed.err);
    EXPECT_TRUE(installed.err.empty()) << lines_of(installed.err);
    EXPECT_TRUE(installed.out.empty())
        << "it prints only in a terminal:" << lines_of(installed.out);

    // The program, beside its web process module, in a folder of its version.
    const fs::path program_dir = home.lib() / version_a;
    EXPECT_EQ(home.current_version(), version_a);
    for (const auto& [path, mode] :
         {std::pair{program_dir, 0755},
          {program_dir / "merrowtalk", 0755},
          {program_dir / "merrowtalk-web-process", 0755},
          {program_dir / "merrowtalk-web-process/libmerrowtalk_page_bridge.so", 0644}}) {
        EXPECT_EQ(mode_of(path) & 07777, static_cast<mode_t>(mode)) << path;
    }
    const fs::path launcher = home.local() / "bin/merrowtalk";
    EXPECT_EQ(fs::read_symlink(launcher), "../lib/merrowtalk/current/merrowtalk");
    EXPECT_EQ(fs::canonical(launcher), fs::canonical(program_dir / "merrowtalk"));

    // The desktop's files, valid, the entry naming the launcher and the icon.
    const fs::path entry = home.local() / "share/applications" / (identifier + ".desktop");
    const fs::path metainfo = home.local() / "share/metainfo" / (identifier + ".metainfo.xml");
    ProgramRun validate_entry({"desktop-file-validate", entry.string()});
    EXPECT_EQ(validate_entry.wait_exit(), 0) << lines_of(validate_entry.lines());
    EXPECT_TRUE(validate_entry.lines().empty()) << lines_of(validate_entry.lines());
    ProgramRun validate_metainfo({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(validate_metainfo.wait_exit(), 0) << lines_of(validate_metainfo.lines());
    const std::string entry_text = read_text(entry);
    EXPECT_EQ(entry_value(entry_text, "Exec"), launcher.string());
    EXPECT_EQ(entry_value(entry_text, "Icon"), identifier);
    EXPECT_NE(read_text(metainfo).find("<release version=\"" + version_a + "\""),
              std::string::npos);
    for (const auto& [theme_size, source] :
         {std::pair{"32x32", "32x32"}, {"128x128", "128x128"}, {"256x256", "128x128@2x"}}) {
        const fs::path icon =
            home.local() / "share/icons/hicolor" / theme_size / "apps" / (identifier + ".png");
        EXPECT_EQ(read_text(icon), read_text(fs::path(MERROWTALK_SOURCE_DIR) / "icons" /
                                             (std::string(source) + ".png")))
            << icon;
    }

    // Started, and its windows are the entry's.
    ASSERT_TRUE(home.wait_for_output("[stand-in] update state idle " + version_a))
        << home.output_tail();
    EXPECT_TRUE(session.shows_window_of_class(entry_value(entry_text, "StartupWMClass")))
        << entry_value(entry_text, "StartupWMClass");
    // Its notifications name the entry too (its file name without ".desktop").
    const auto reported = home.wait_for_output("[stand-in] button notify at ");
    ASSERT_TRUE(session.resize_main_window(1100, 1100));
    ASSERT_TRUE(home.wait_for_output("[stand-in] button notify at ", *reported));
    ASSERT_TRUE(press(session, home, "notify"));
    std::string recorded;
    for (int i = 0; i < 300 && recorded.find(" Notify ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        recorded = read_text(notifications);
    }
    EXPECT_NE(recorded.find("\"desktop-entry\": \"" + identifier + "\""), std::string::npos)
        << recorded;

    // Version B over the running A: A ends, B starts, and A stays beside it.
    const auto seen = home.wait_for_output("[stand-in] update state idle " + version_a);
    auto replaced = home.install(packages().installer_b, {}, session.environment());
    ASSERT_EQ(replaced.code, 0) << lines_of(replaced.err);
    EXPECT_EQ(home.current_version(), version_b);
    ASSERT_TRUE(home.wait_for_output("[stand-in] update state idle " + version_b, *seen))
        << home.output_tail();
    EXPECT_TRUE(fs::is_directory(program_dir));
    EXPECT_NE(read_text(metainfo).find("<release version=\"" + version_b + "\""),
              std::string::npos);
    EXPECT_TRUE(session.shows_window_of_class("Merrowtalk"));
}

TEST(Installer, ADamagedInstallerChangesNothingAndSaysWhy) {
    Home home;
    ASSERT_EQ(home.install(packages().installer_a).code, 0);
    const auto before = tree(home.local());
    const std::string intact = read_text(packages().installer_b);
    const auto header_bytes = std::stoul(intact.substr(intact.find("\nheader_bytes=") + 14, 12));

    struct Damage {
        const char* name;
        std::string bytes;
    };
    std::string flipped = intact;
    flipped[header_bytes + (intact.size() - header_bytes) / 2] ^= 0x01;
    const std::vector<Damage> damages = {
        {"a flipped byte in the archive", flipped},
        {"the end cut off", intact.substr(0, intact.size() - 1000)},
        {"only the header", intact.substr(0, header_bytes)},
    };
    for (const auto& damage : damages) {
        const fs::path installer = home.path() / "damaged.run";
        std::ofstream(installer, std::ios::binary | std::ios::trunc) << damage.bytes;
        fs::permissions(installer, fs::perms::owner_all);
        auto outcome = home.install(installer);
        EXPECT_NE(outcome.code, 0) << damage.name;
        ASSERT_EQ(outcome.err.size(), 1u) << damage.name << lines_of(outcome.err);
        EXPECT_NE(outcome.err[0].find("this installer is damaged"), std::string::npos)
            << outcome.err[0];
        EXPECT_EQ(tree(home.local()), before) << damage.name;
    }
}

// The updating program ends when it starts the installer; when the install fails, the version
// in use starts again.
TEST(Installer, AFailedInstallStartsTheVersionInUseAgain) {
    Home home;
    Session session;
    ASSERT_EQ(home.install(packages().installer_a, {}, session.environment()).code, 0);
    const auto started = home.wait_for_output("[stand-in] update state idle " + version_a);
    ASSERT_TRUE(started) << home.output_tail();
    end_programs_under(home.path(), SIGTERM);

    std::string damaged = read_text(packages().installer_b);
    damaged.resize(damaged.size() - 1000);
    const fs::path installer = home.path() / "damaged.run";
    std::ofstream(installer, std::ios::binary) << damaged;
    fs::permissions(installer, fs::perms::owner_all);
    auto outcome = home.install(installer, {}, session.environment());
    EXPECT_NE(outcome.code, 0);
    ASSERT_EQ(outcome.err.size(), 1u) << lines_of(outcome.err);
    EXPECT_NE(outcome.err[0].find("this installer is damaged"), std::string::npos);
    EXPECT_EQ(home.current_version(), version_a);
    EXPECT_TRUE(home.wait_for_output("[stand-in] update state idle " + version_a, *started))
        << home.output_tail();
}

TEST(Installer, WhatAnInterruptedInstallLeftIsNotInTheWay) {
    Home home;
    ASSERT_EQ(home.install(packages().installer_a).code, 0);
    // An install of B killed while it unpacked, and one killed after it moved B beside A.
    fs::create_directories(home.lib() / ".install-Xy12Ab/new/lib");
    fs::create_directories(home.lib() / version_b / "merrowtalk-web-process");
    std::ofstream(home.lib() / version_b / "merrowtalk") << "half";

    auto outcome = home.install(packages().installer_b);
    ASSERT_EQ(outcome.code, 0) << lines_of(outcome.err);
    EXPECT_EQ(home.current_version(), version_b);
    EXPECT_FALSE(fs::exists(home.lib() / ".install-Xy12Ab"));
    EXPECT_GT(fs::file_size(home.lib() / version_b / "merrowtalk"), 100000u);
    EXPECT_TRUE(fs::exists(home.lib() / version_a / "merrowtalk"));

    // The same version again goes beside the one in use; the next install drops the oldest.
    ASSERT_EQ(home.install(packages().installer_b).code, 0);
    EXPECT_EQ(home.current_version(), version_b + "_2");
    EXPECT_TRUE(fs::exists(home.lib() / version_b / "merrowtalk"));
    EXPECT_FALSE(fs::exists(home.lib() / version_a)) << "older than the one replaced";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.lib())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{".lock", "current", version_b, version_b + "_2"}));
}

TEST(Installer, UninstallRemovesWhatItInstalledAndKeepsTheData) {
    Home home;
    ASSERT_EQ(home.install(packages().installer_a).code, 0);
    const fs::path share = home.local() / "share";
    // The user's data, and files of other programs beside the installed ones.
    const std::vector<fs::path> data = {share / identifier / "desktop-update-state.json",
                                        share / "merrowtalk/storage",
                                        home.path() / ".cache/merrowtalk/cache"};
    const std::vector<fs::path> others = {share / "applications/other.desktop",
                                          share / "icons/hicolor/32x32/apps/other.png",
                                          home.local() / "bin/other"};
    for (const auto& file : data) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "kept";
    }
    for (const auto& file : others) {
        std::ofstream(file) << "not ours";
    }

    auto removed = home.install(packages().installer_b, {"--uninstall"});
    ASSERT_EQ(removed.code, 0) << lines_of(removed.err);
    for (const auto& gone : {home.lib(), home.local() / "bin/merrowtalk",
                             share / "applications" / (identifier + ".desktop"),
                             share / "metainfo" / (identifier + ".metainfo.xml"),
                             share / "icons/hicolor/32x32/apps" / (identifier + ".png"),
                             share / "icons/hicolor/128x128/apps" / (identifier + ".png"),
                             share / "icons/hicolor/256x256/apps" / (identifier + ".png")}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    for (const auto& file : data) {
        EXPECT_EQ(read_text(file), "kept") << file;
    }
    for (const auto& file : others) {
        EXPECT_EQ(read_text(file), "not ours") << file;
    }

    ASSERT_EQ(home.install(packages().installer_a).code, 0);
    auto purged = home.install(packages().installer_a, {"--uninstall", "--purge"});
    ASSERT_EQ(purged.code, 0) << lines_of(purged.err);
    EXPECT_FALSE(fs::exists(home.lib()));
    for (const auto& file : data) {
        EXPECT_FALSE(fs::exists(file.parent_path())) << file.parent_path();
    }
    for (const auto& file : others) {
        EXPECT_EQ(read_text(file), "not ours") << file;
    }
}

TEST(Installer, OptionsAndAnotherPrefix) {
    Home home;
    auto help = home.install(packages().installer_a, {"--help"});
    EXPECT_EQ(help.code, 0);
    ASSERT_FALSE(help.out.empty());
    EXPECT_NE(help.out[0].find("Usage:"), std::string::npos) << help.out[0];
    EXPECT_FALSE(fs::exists(home.local()));

    for (const auto& wrong :
         std::vector<std::vector<std::string>>{{"--frobnicate"}, {"--purge"}, {"--prefix"}}) {
        auto refused = home.install(packages().installer_a, wrong);
        EXPECT_NE(refused.code, 0) << wrong[0];
        EXPECT_EQ(refused.err.size(), 1u) << lines_of(refused.err);
        EXPECT_FALSE(fs::exists(home.local())) << wrong[0];
    }

    const fs::path prefix = home.path() / "opt with space";
    auto installed = home.install(packages().installer_a, {"--prefix", prefix.string()});
    ASSERT_EQ(installed.code, 0) << lines_of(installed.err);
    EXPECT_TRUE(fs::exists(prefix / "lib/merrowtalk" / version_a / "merrowtalk"));
    EXPECT_FALSE(fs::exists(home.local()));
    const fs::path entry = prefix / "share/applications" / (identifier + ".desktop");
    EXPECT_EQ(entry_value(read_text(entry), "Exec"),
              "\"" + (prefix / "bin/merrowtalk").string() + "\"");
    ProgramRun validate({"desktop-file-validate", entry.string()});
    EXPECT_EQ(validate.wait_exit(), 0) << lines_of(validate.lines());

    auto removed =
        home.install(packages().installer_a, {"--uninstall", "--prefix=" + prefix.string()});
    ASSERT_EQ(removed.code, 0) << lines_of(removed.err);
    EXPECT_FALSE(fs::exists(prefix / "lib/merrowtalk"));
    EXPECT_FALSE(fs::exists(entry));
}

// A full disk and a read-only folder, on a small file system of the test's own (a mount
// namespace of its own, so it needs the right to mount).
TEST(Installer, AFullDiskOrAReadOnlyFolderLeavesTheOldVersionWorking) {
    ProgramRun probe({"unshare", "-m", "true"});
    if (probe.wait_exit() != 0) {
        GTEST_SKIP() << "cannot make a mount namespace here";
    }
    Home home;
    const fs::path prefix = home.path() / "small";
    const fs::path results = home.path() / "results";
    fs::create_directories(prefix);
    fs::create_directories(results);
    // Leaves room for the archive but not for the unpacked program.
    const std::string script = R"(
        prefix=$1; results=$2; a=$3; b=$4
        mount -t tmpfs -o size=16m,mode=755 tmpfs "$prefix" || exit 1
        list() {
            cd "$prefix" && find . -type f ! -name filler -printf '%p %M %s\n' -o \
                ! -type f -printf '%p %M %l\n' | sort
        }
        sh "$a" --prefix "$prefix" || exit 1
        list >"$results/before"
        avail=$(df --output=avail -B1 "$prefix" | tail -n 1)
        head -c $((avail - 1500000)) /dev/zero >"$prefix/filler"
        sh "$b" --prefix "$prefix" 2>"$results/full.err"; echo $? >"$results/full.code"
        list >"$results/after-full"
        rm "$prefix/filler"
        mount -o remount,ro "$prefix"
        sh "$b" --prefix "$prefix" 2>"$results/read-only.err"; echo $? >"$results/read-only.code"
        list >"$results/after-read-only"
        mount -o remount,rw "$prefix"
        sh "$b" --prefix "$prefix"; echo $? >"$results/again.code"
        readlink "$prefix/lib/merrowtalk/current" >"$results/again.current"
    )";
    ProgramRun run({"unshare", "-m", "sh", "-c", script, "sh", prefix.string(), results.string(),
                    packages().installer_a.string(), packages().installer_b.string()},
                   home.environment());
    ASSERT_EQ(run.wait_exit(120s), 0) << run.transcript(20);

    const std::string before = read_text(results / "before");
    EXPECT_NE(before.find("./lib/merrowtalk/current l"), std::string::npos) << before;
    for (const std::string failure : {"full", "read-only"}) {
        EXPECT_NE(read_text(results / (failure + ".code")), "0\n") << failure;
        const std::string error = read_text(results / (failure + ".err"));
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << failure << ": " << error;
        EXPECT_TRUE(error.starts_with("Merrowtalk installer: ")) << error;
        EXPECT_EQ(read_text(results / ("after-" + failure)), before) << failure << ": " << error;
    }
    EXPECT_EQ(read_text(results / "again.code"), "0\n");
    EXPECT_EQ(read_text(results / "again.current"), version_b + "\n");
}

// The whole road in the real program: version A, installed by its installer, finds version B on
// the update host, downloads and verifies it, installs it, and B's first start confirms it.
TEST(UpdateRoad, AnUpdateInstallsRestartsTheProgramInItsNewVersionAndIsConfirmed) {
    HttpsTestHost host("updates.merrowtalk.org");
    const std::string installer_b = read_text(packages().installer_b);
    host.serve("/downloads/" + packages().installer_b.filename().string(), 200, installer_b,
               "application/octet-stream");
    // The entry that scripts/package --sign wrote is a whole manifest by itself.
    host.serve("/updates/preview.json", 200, read_text(packages().manifest_b));
    const auto transport = host.transport();

    Home home;
    Session session;
    std::vector<std::string> env = session.environment();
    env.push_back("MERROWTALK_TEST_UPDATE_AUTHORITY=" + transport.ca_file->string());
    env.push_back("MERROWTALK_TEST_UPDATE_CONNECT_TO=" + transport.connect_to.at(0));
    ASSERT_EQ(home.install(packages().installer_a, {}, env).code, 0);
    ASSERT_TRUE(home.wait_for_output("[stand-in] update state idle " + version_a))
        << home.output_tail();

    ASSERT_TRUE(press(session, home, "update-check")) << home.output_tail();
    auto offered = home.wait_for_output("[stand-in] update state available " + version_a);
    ASSERT_TRUE(offered) << home.output_tail();
    ASSERT_TRUE(press(session, home, "update-download")) << home.output_tail();
    ASSERT_TRUE(home.wait_for_output("[stand-in] update state ready " + version_a, *offered))
        << home.output_tail();
    ASSERT_TRUE(press(session, home, "update-install")) << home.output_tail();

    ASSERT_TRUE(home.wait_for_output("[stand-in] update state idle " + version_b +
                                     " preview install confirmed"))
        << home.output_tail();
    EXPECT_EQ(home.current_version(), version_b);
    EXPECT_TRUE(fs::exists(home.lib() / version_a / "merrowtalk"));
    EXPECT_EQ(host.hits("/downloads/" + packages().installer_b.filename().string()), 1);
    EXPECT_TRUE(session.shows_window_of_class("Merrowtalk"));
    // No error on the way, and A's installer folder went with B's start.
    EXPECT_EQ(home.last_output_line("update state error"), "");
    const fs::path data = home.local() / "share" / identifier;
    for (const auto& entry : fs::directory_iterator(data)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("installer-")) << entry.path();
    }
}

// The manifest names the installer so that curl, handed the text itself, would read another
// host: a browser, and the trust check with it, ends the host at the backslash, where curl takes
// what comes before the "@" for a user name. The installer comes from the update host all the
// same, where the check read it to lie.
TEST(UpdateRoad, AnInstallerIsFetchedFromWhereItsAddressWasCheckedToLie) {
    HttpsTestHost host("updates.merrowtalk.org");
    const std::string file = packages().installer_b.filename().string();
    host.serve("/downloads/" + file, 200, read_text(packages().installer_b),
               "application/octet-stream");
    std::string manifest = read_text(packages().manifest_b);
    const std::string plain = "https://updates.merrowtalk.org/downloads/";
    const std::size_t at = manifest.find(plain);
    ASSERT_NE(at, std::string::npos) << manifest;
    manifest.replace(at, plain.size(),
                     "https://updates.merrowtalk.org\\\\@evil.example/../downloads/");
    host.serve("/updates/preview.json", 200, manifest);
    const auto transport = host.transport();

    Home home;
    Session session;
    std::vector<std::string> env = session.environment();
    env.push_back("MERROWTALK_TEST_UPDATE_AUTHORITY=" + transport.ca_file->string());
    env.push_back("MERROWTALK_TEST_UPDATE_CONNECT_TO=" + transport.connect_to.at(0));
    ASSERT_EQ(home.install(packages().installer_a, {}, env).code, 0);
    ASSERT_TRUE(home.wait_for_output("[stand-in] update state idle " + version_a))
        << home.output_tail();

    ASSERT_TRUE(press(session, home, "update-check")) << home.output_tail();
    auto offered = home.wait_for_output("[stand-in] update state available " + version_a);
    ASSERT_TRUE(offered) << home.output_tail();
    ASSERT_TRUE(press(session, home, "update-download")) << home.output_tail();
    EXPECT_TRUE(home.wait_for_output("[stand-in] update state ready " + version_a, *offered))
        << home.output_tail();
    EXPECT_EQ(host.hits("/downloads/" + file), 1);
    EXPECT_EQ(home.last_output_line("update state error"), "");
}

} // namespace
} // namespace merrowtalk::testing
