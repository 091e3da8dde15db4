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
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/file.h>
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

// Where in the home folder the programs that installers start write their output.
constexpr const char* home_output_name = "program-output.log";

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
    fs::path program_output() const { return path() / home_output_name; }
    // The program's data folder, where the installer's log is, by default.
    fs::path data() const { return local() / "share" / identifier; }

    // The variables of this user, with no display and no session bus unless `session` adds them;
    // a variable of `session` replaces one of the same name.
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
        const auto name_of = [](const std::string& entry) {
            return entry.substr(0, entry.find('='));
        };
        for (const auto& variable : session) {
            std::erase_if(
                env, [&](const std::string& entry) { return name_of(entry) == name_of(variable); });
            env.push_back(variable);
        }
        return env;
    }

    // Makes the home folder the user's `uid`'s, as it would be; what is in it stays root's.
    void give_to(uid_t uid, gid_t gid) const {
        for (const auto& dir : {path(), run_dir()}) {
            if (::chown(dir.c_str(), uid, gid) != 0) {
                throw std::runtime_error("cannot give " + dir.string() + " to its user");
            }
        }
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

    // The lines of the programs' output that have `text`.
    std::vector<std::string> output_lines_with(const std::string& text) const {
        std::istringstream lines(read_text(program_output()));
        std::vector<std::string> found;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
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

    std::string current_version() const { return current_version_in(local()); }

    static std::string current_version_in(const fs::path& prefix) {
        std::error_code ec;
        return fs::read_symlink(prefix / "lib/merrowtalk/current", ec).string();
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

// The installers' private folders that the program left in its data folder `data`.
std::vector<std::string> installers_in(const fs::path& data) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(data)) {
        if (entry.path().filename().string().starts_with("installer-")) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// The tests run as root; "nobody" stands for an ordinary user.
constexpr uid_t ordinary_user = 65534;
constexpr gid_t ordinary_group = 65534;

// argv that runs `argv` as the ordinary user, with the same variables.
std::vector<std::string> as_ordinary_user(std::vector<std::string> argv) {
    std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(ordinary_user),
                                    "--regid=" + std::to_string(ordinary_group), "--clear-groups",
                                    "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// A virtual X server with a session bus, in which the installers start the program.
// With `notifications`, python-dbusmock's notification server records on that bus what it is
// sent, in that file. With `ordinary`, the server and the bus are the ordinary user's.
class Session {
public:
    explicit Session(const std::string& notifications = {}, bool ordinary = false)
        : run_(maybe_ordinary(
              ordinary,
              under_xvfb({"sh", "-c",
                          "echo X-SERVER $DISPLAY $XAUTHORITY; exec dbus-run-session -- sh -c "
                          "'if [ -n \"$0\" ]; then /usr/bin/python3 -m dbusmock --template "
                          "notification_daemon -l \"$0\" & gdbus wait --session --timeout 30 "
                          "org.freedesktop.Notifications; fi; "
                          "echo SESSION-BUS $DBUS_SESSION_BUS_ADDRESS; exec sleep 600' \"$0\"",
                          notifications},
                         "1280x1200"))) {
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
    static std::vector<std::string> maybe_ordinary(bool ordinary, std::vector<std::string> argv) {
        return ordinary ? as_ordinary_user(std::move(argv)) : argv;
    }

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

// The first line that `argv` writes on standard output ("" when none), once it has ended.
std::string first_output_line(const std::vector<std::string>& argv) {
    ProgramRun run(argv);
    run.wait_exit(60s);
    const auto out = run.stdout_lines();
    return out.empty() ? std::string() : out[0];
}

void write_installer(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms::owner_all);
}

// The installer's closing checksum, of everything before it.
constexpr std::size_t checksum_bytes = 64;

// Writes `bytes` to `path` with the installer's closing checksum made right again: an installer
// damaged inside in a way that its first check does not see.
void write_with_new_checksum(const fs::path& path, std::string bytes) {
    bytes.resize(bytes.size() - checksum_bytes);
    write_installer(path, bytes);
    const std::string sum = first_output_line({"sh", "-c", "sha256sum <\"$0\"", path.string()});
    write_installer(path, bytes + sum.substr(0, checksum_bytes));
}

std::size_t header_bytes_of(const std::string& installer) {
    return std::stoul(installer.substr(installer.find("\nheader_bytes=") + 14, 12));
}

// The line with which every damaged installer ends.
const std::string damaged_line = "Merrowtalk installer: this installer is damaged (its checksum is "
                                 "wrong); download it again";

// The update host's manifest for version B with `installer` (its file name) and its signature.
std::string manifest_b(const std::string& installer, const std::string& signature) {
    return R"({"version": ")" + version_b +
           R"(", "platforms": {"linux-x86_64": {"url": "https://updates.merrowtalk.org/downloads/)" +
           installer + R"(", "signature": ")" + signature + R"("}}})";
}

// Signs `installer` with the tests' key, as scripts/package does: the signature in Base64.
std::string signature_of(const fs::path& installer) {
    const fs::path signature = installer.string() + ".minisig";
    fs::remove(signature);
    ProgramRun sign({"minisign", "-S", "-s", UPDATE_TEST_KEY, "-m", installer.string(), "-x",
                     signature.string(), "-t", "version:" + version_b});
    if (sign.wait_exit(60s) != 0) {
        throw std::runtime_error("minisign failed:" + lines_of(sign.lines()));
    }
    return first_output_line({"base64", "-w0", signature.string()});
}

// The variables that point the test builds at the tests' update host.
std::vector<std::string> update_host_environment(const net::TransportSettings& transport,
                                                 const fs::path& authority) {
    return {"MERROWTALK_TEST_UPDATE_AUTHORITY=" + authority.string(),
            "MERROWTALK_TEST_UPDATE_CONNECT_TO=" + transport.connect_to.at(0)};
}

// Installs version A (with the installer's `options`) in `session`, its program pointed at the
// tests' update host and given `more` of an environment, and waits for its page. Answers the
// output line where the page was ready, or nothing.
std::optional<std::size_t> install_a_for_updates(Home& home, const Session& session,
                                                 const net::TransportSettings& transport,
                                                 std::vector<std::string> options = {},
                                                 const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = session.environment();
    const auto update_env = update_host_environment(transport, *transport.ca_file);
    env.insert(env.end(), update_env.begin(), update_env.end());
    env.insert(env.end(), more.begin(), more.end());
    if (home.install(packages().installer_a, std::move(options), env).code != 0) {
        return std::nullopt;
    }
    return home.wait_for_output("[stand-in] update state idle " + version_a);
}

// Has `host` offer version B: its installer and the channel's manifest, which is the entry that
// scripts/package --sign wrote (a whole manifest by itself).
void offer_version_b(HttpsTestHost& host) {
    host.serve("/downloads/" + packages().installer_b.filename().string(), 200,
               read_text(packages().installer_b), "application/octet-stream");
    host.serve("/updates/preview.json", 200, read_text(packages().manifest_b));
}

// Has the page of the program that runs check and download, each once it offers it, looking at
// the programs' output from line `from` on. Answers what went wrong, or "".
std::string check_and_download(Session& session, const Home& home, std::size_t from) {
    const auto buttons = home.wait_for_output("[stand-in] update buttons: update-check", from);
    if (!buttons || !press(session, home, "update-check")) {
        return "no check button:\n" + home.output_tail();
    }
    const auto offered =
        home.wait_for_output("[stand-in] update state available " + version_a, *buttons);
    if (!offered || !press(session, home, "update-download")) {
        return "not offered:\n" + home.output_tail();
    }
    const auto ready = home.wait_for_output("[stand-in] update state ready " + version_a, *offered);
    if (!ready || !home.wait_for_output("[stand-in] update buttons: update-check at", *ready)) {
        return "not downloaded:\n" + home.output_tail();
    }
    return "";
}

// As check_and_download, and then install.
std::string check_download_and_install(Session& session, const Home& home, std::size_t from) {
    if (std::string failed = check_and_download(session, home, from); !failed.empty()) {
        return failed;
    }
    if (!press(session, home, "update-install")) {
        return "no install button:\n" + home.output_tail();
    }
    return "";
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
        {"a changed checksum", intact.substr(0, intact.size() - 1) + "x"},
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

// A shell reads its script as it runs it: the installer checks the whole of itself first, so a
// changed byte in its script runs nothing of it.
TEST(Installer, AChangedByteInItsScriptChangesNothingAndSaysWhy) {
    Home home;
    ASSERT_EQ(home.install(packages().installer_a).code, 0);
    const auto before = tree(home.local());
    const std::string intact = read_text(packages().installer_b);
    const std::size_t header_bytes = header_bytes_of(intact);
    // The checks are the first four lines; past them every change gives the one line.
    std::size_t checks_end = 0;
    for (int line = 0; line < 4; ++line) {
        checks_end = intact.find('\n', checks_end) + 1;
    }
    ASSERT_LT(checks_end, 1000u);

    std::vector<std::size_t> positions;
    constexpr std::size_t samples = 60;
    for (std::size_t k = 0; k < samples; ++k) {
        positions.push_back(checks_end + k * (header_bytes - checks_end) / samples);
    }
    positions.push_back(header_bytes - 1); // the line break before the archive
    const fs::path installer = home.path() / "changed.run";
    for (const std::size_t at : positions) {
        for (const bool line_break : {false, true}) {
            std::string changed = intact;
            changed[at] = line_break ? (changed[at] == '\n' ? ' ' : '\n')
                                     : static_cast<char>(changed[at] ^ 0x01);
            write_installer(installer, changed);
            auto outcome = home.install(installer, {"--prefix", home.local().string()});
            const std::string what =
                "byte " + std::to_string(at) + (line_break ? " (a line break)" : "");
            EXPECT_NE(outcome.code, 0) << what;
            EXPECT_EQ(outcome.err, std::vector<std::string>{damaged_line})
                << what << lines_of(outcome.err);
            EXPECT_TRUE(outcome.out.empty()) << what << lines_of(outcome.out);
            EXPECT_EQ(tree(home.local()), before) << what;
        }
    }
    // A change in the checks themselves may leave the shell's own message, but runs nothing.
    for (std::size_t at = 0; at < checks_end; at += 7) {
        std::string changed = intact;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        write_installer(installer, changed);
        auto outcome = home.install(installer, {"--prefix", home.local().string()});
        EXPECT_NE(outcome.code, 0) << "byte " << at;
        EXPECT_EQ(tree(home.local()), before) << "byte " << at << lines_of(outcome.err);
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

    // Its archive damaged in a way that only the archive's own checksum sees.
    std::string damaged = read_text(packages().installer_b);
    const std::size_t header_bytes = header_bytes_of(damaged);
    damaged[header_bytes + (damaged.size() - header_bytes) / 2] ^= 0x01;
    const fs::path installer = home.path() / "damaged.run";
    write_with_new_checksum(installer, damaged);
    auto outcome = home.install(installer, {}, session.environment());
    EXPECT_NE(outcome.code, 0);
    ASSERT_EQ(outcome.err.size(), 1u) << lines_of(outcome.err);
    EXPECT_NE(outcome.err[0].find("this installer is damaged (its archive's checksum is wrong)"),
              std::string::npos)
        << outcome.err[0];
    EXPECT_EQ(home.current_version(), version_a);
    EXPECT_TRUE(home.wait_for_output("[stand-in] update state idle " + version_a, *started))
        << home.output_tail();
}

// A publisher cannot sign an update that the program it carries would refuse.
TEST(Installer, PackagingRefusesAKeyThatTheProgramDoesNotTrust) {
    TempDir dir{"foreign-key"};
    const fs::path foreign = fs::path(dir.path) / "foreign.key";
    const fs::path foreign_public = fs::path(dir.path) / "foreign.pub";
    ProgramRun make_key(
        {"minisign", "-G", "-W", "-p", foreign_public.string(), "-s", foreign.string()});
    ASSERT_EQ(make_key.wait_exit(60s), 0) << lines_of(make_key.lines());
    // The key ids as minisign names them in the public keys' first lines.
    const std::string named = "minisign public key ";
    const auto key_id_in = [&](const std::string& comment) {
        const auto at = comment.find(named);
        return at == std::string::npos
                   ? std::string("?")
                   : comment.substr(at + named.size(), comment.find('\n', at) - at - named.size());
    };
    const auto key_id = [&](const fs::path& public_key) {
        return key_id_in(read_text(public_key));
    };
    const fs::path test_public = fs::path(UPDATE_TEST_KEY).replace_extension(".pub");
    // The key of the program's own configuration, whose public key file is in Base64 there.
    const std::string real_comment = first_output_line(
        {"sh", "-c", "sed -n 's/^update_pubkey=//p' \"$0\" | base64 -d | head -n 1",
         std::string(MERROWTALK_BUILD_DIR) + "/packaging/merrowtalk.env"});
    const std::string real_key_id = key_id_in(real_comment);

    const struct {
        const char* name;
        std::string component;
        fs::path key;
        std::string key_id;
        std::string trusted_id;
    } cases[] = {
        {"a foreign key", "update-test-b", foreign, key_id(foreign_public), key_id(test_public)},
        {"the tests' key for the real program", "merrowtalk", UPDATE_TEST_KEY, key_id(test_public),
         real_key_id},
    };
    for (const auto& c : cases) {
        const fs::path out = fs::path(dir.path) / "out";
        ProgramRun package({std::string(MERROWTALK_SOURCE_DIR) + "/scripts/package", "--build-dir",
                            MERROWTALK_BUILD_DIR, "--component", c.component, "--out", out.string(),
                            "--sign", c.key.string()});
        EXPECT_NE(package.wait_exit(120s), 0) << c.name;
        const auto said = package.lines();
        ASSERT_EQ(said.size(), 1u) << c.name << lines_of(said);
        EXPECT_TRUE(said[0].starts_with("scripts/package: ")) << said[0];
        EXPECT_NE(said[0].find("is key id " + c.key_id + ","), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("trusts only key id " + c.trusted_id + ";"), std::string::npos)
            << said[0];
        EXPECT_FALSE(fs::exists(out)) << c.name << ": nothing is written";
    }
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
    EXPECT_EQ(names, (std::set<std::string>{".lock", ".made-by-install", "current", version_b,
                                            version_b + "_2"}));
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

// A folder whose name holds these can still hold a program, moved there after its install, say;
// a menu entry cannot name it.
const std::string unnameable_folder = "moved \"$HOME\" 100% `id`";

// The line with which the installer refuses a prefix whose name the menu entry cannot hold.
std::string unnameable_reason(const fs::path& prefix) {
    return "the folder \"" + prefix.string() +
           "\" cannot be named in a menu entry (its name holds one of \" ` $ \\ %); choose "
           "another";
}

// The installer and CMake's install step refuse the same prefixes, by the same rule, in one line,
// before they write anything.
TEST(Installer, APrefixThatAMenuEntryCannotNameIsRefusedBeforeAnythingIsWritten) {
    Home home;
    const fs::path parent = home.path() / "prefixes";
    fs::create_directories(parent);
    const auto shown = [&](const std::string& name) { return (parent / name).string(); };
    const struct {
        const char* what;
        std::string name;
        std::string reason;
    } cases[] = {
        {"\" $ % and a backtick", unnameable_folder, unnameable_reason(parent / unnameable_folder)},
        {"a tab", "a\tb",
         "the name of the folder \"" + shown("a?b") +
             "\" holds a control character (a tab or a line break, say), which a menu entry "
             "cannot hold; choose another"},
        {"a line break", "a\nb",
         "the name of the folder \"" + shown("a?b") +
             "\" holds a control character (a tab or a line break, say), which a menu entry "
             "cannot hold; choose another"},
        {"bytes that are not UTF-8",
         "a\xff\xfe"
         "b",
         "the name of the folder \"" + shown("a??b") +
             "\" is not UTF-8 text, which a menu entry needs; choose another"},
    };
    for (const auto& c : cases) {
        const fs::path prefix = parent / c.name;
        for (const auto& options : std::vector<std::vector<std::string>>{
                 {"--prefix", prefix.string()},
                 {"--check", "--prefix", prefix.string()},
                 {"--update", "--check", "--prefix", prefix.string()}}) {
            auto refused = home.install(packages().installer_a, options);
            EXPECT_EQ(refused.code, 1) << c.what << ": " << options[0];
            EXPECT_EQ(refused.err, std::vector<std::string>{"Merrowtalk installer: " + c.reason})
                << c.what << ": " << options[0];
        }
        ProgramRun install({"cmake", "--install", MERROWTALK_BUILD_DIR, "--component",
                            "update-test-a", "--prefix", prefix.string()});
        EXPECT_NE(install.wait_exit(120s), 0) << c.what;
        const auto said = install.lines();
        EXPECT_EQ(std::count(said.begin(), said.end(), "   " + c.reason), 1)
            << c.what << lines_of(said);
        EXPECT_TRUE(fs::is_empty(parent)) << c.what;
    }
    EXPECT_FALSE(fs::exists(home.local()));
}

// The updating program has ended when its installer refuses the prefix: the version in use
// starts again.
TEST(Installer, AnUpdateIntoAPrefixThatItRefusesStartsTheVersionInUseAgain) {
    Home home;
    Session session;
    const fs::path installed = home.path() / "opt";
    ASSERT_EQ(home.install(packages().installer_a, {"--prefix", installed.string()}).code, 0);
    const fs::path moved = home.path() / unnameable_folder;
    fs::rename(installed, moved);
    const auto before = tree(moved);

    auto outcome = home.install(packages().installer_b, {"--update", "--prefix", moved.string()},
                                session.environment());
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err,
              std::vector<std::string>{"Merrowtalk installer: " + unnameable_reason(moved)});
    ASSERT_EQ(outcome.out.size(), 1u) << lines_of(outcome.out);
    EXPECT_TRUE(outcome.out[0].starts_with("Started Merrowtalk again (process ")) << outcome.out[0];
    ASSERT_TRUE(home.wait_for_output("[stand-in] update state idle " + version_a))
        << home.output_tail();
    EXPECT_TRUE(process_of((moved / "lib/merrowtalk" / version_a / "merrowtalk").string()));
    EXPECT_TRUE(session.shows_window_of_class("Merrowtalk"));
    EXPECT_EQ(tree(moved), before);
}

// What an install made beside the program's files goes with the uninstall, once nothing else is
// in it; what something else put there stays.
TEST(Installer, AnUninstallRemovesWhatTheInstallMadeAndNothingElse) {
    Home home;
    const fs::path fresh = home.path() / "fresh prefix";
    ASSERT_EQ(home.install(packages().installer_a, {"--prefix", fresh.string()}).code, 0);
    ASSERT_EQ(home.install(packages().installer_b, {"--prefix", fresh.string()}).code, 0);
    // The program's data, where it keeps it by default, with the chat signed in.
    const fs::path data = home.local() / "share" / identifier / "desktop-update-state.json";
    fs::create_directories(data.parent_path());
    std::ofstream(data) << "{}";
    auto purged = home.install(packages().installer_a,
                               {"--uninstall", "--purge", "--prefix", fresh.string()});
    ASSERT_EQ(purged.code, 0) << lines_of(purged.err);
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_EQ(tree(fresh), (std::map<std::string, std::string>{}));
    EXPECT_FALSE(fs::exists(data.parent_path()));

    // A folder that was there before, an entry of another program that the menu cache lists, and
    // a file of someone else's in a folder that the install made.
    const fs::path shared = home.path() / "shared prefix";
    fs::create_directories(shared / "bin");
    ASSERT_EQ(home.install(packages().installer_a, {"--prefix", shared.string()}).code, 0);
    const fs::path applications = shared / "share/applications";
    std::ofstream(applications / "other.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=other\nMimeType=text/x-other;\n";
    ProgramRun refresh({"update-desktop-database", applications.string()});
    ASSERT_EQ(refresh.wait_exit(60s), 0) << lines_of(refresh.lines());
    std::ofstream(shared / "share/icons/hicolor/32x32/apps/other.png") << "not ours";
    ASSERT_EQ(
        home.install(packages().installer_a, {"--uninstall", "--prefix", shared.string()}).code, 0);
    std::set<std::string> left;
    for (const auto& [path, what] : tree(shared)) {
        left.insert(path);
    }
    EXPECT_EQ(left, (std::set<std::string>{
                        "bin", "share", "share/applications", "share/applications/mimeinfo.cache",
                        "share/applications/other.desktop", "share/icons", "share/icons/hicolor",
                        "share/icons/hicolor/32x32", "share/icons/hicolor/32x32/apps",
                        "share/icons/hicolor/32x32/apps/other.png"}));
    EXPECT_NE(read_text(applications / "mimeinfo.cache").find("text/x-other=other.desktop"),
              std::string::npos);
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
    // The disk is sized from the program installed (a sanitized build's is many times larger):
    // room for A, and for B's archive and B unpacked beside it. The filler then leaves room for
    // the archive but not for the unpacked program.
    const std::string script = R"sh(
        prefix=$1; results=$2; a=$3; b=$4
        archive=$(wc -c <"$b") || exit 1
        header=$(sed -n 's/^header_bytes=//p' "$b" | head -n 1)
        unpacked=$(tail -c "+$((header + 1))" "$b" | gzip -dc | wc -c) || exit 1
        size=$((2 * (archive + unpacked) + 8 * 1024 * 1024))
        mount -t tmpfs -o size=$size,mode=755 tmpfs "$prefix" || exit 1
        list() {
            cd "$prefix" && find . -type f ! -name filler -printf '%p %M %s\n' -o \
                ! -type f -printf '%p %M %l\n' | sort
        }
        sh "$a" --prefix "$prefix" || exit 1
        list >"$results/before"
        avail=$(df --output=avail -B1 "$prefix" | tail -n 1)
        head -c $((avail - archive - (unpacked - archive) / 2)) /dev/zero >"$prefix/filler"
        sh "$b" --prefix "$prefix" 2>"$results/full.err"; echo $? >"$results/full.code"
        list >"$results/after-full"
        rm "$prefix/filler"
        mount -o remount,ro "$prefix"
        sh "$b" --prefix "$prefix" 2>"$results/read-only.err"; echo $? >"$results/read-only.code"
        list >"$results/after-read-only"
        mount -o remount,rw "$prefix"
        sh "$b" --prefix "$prefix"; echo $? >"$results/again.code"
        readlink "$prefix/lib/merrowtalk/current" >"$results/again.current"
    )sh";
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
    // The disk filled up while the program was being unpacked, not before.
    EXPECT_NE(read_text(results / "full.err").find("cannot unpack the program"), std::string::npos)
        << read_text(results / "full.err");
    EXPECT_EQ(read_text(results / "again.code"), "0\n");
    EXPECT_EQ(read_text(results / "again.current"), version_b + "\n");
}

// The whole road in the real program: version A, installed by its installer, finds version B on
// the update host, downloads and verifies it, installs it, and B's first start confirms it.
TEST(UpdateRoad, AnUpdateInstallsRestartsTheProgramInItsNewVersionAndIsConfirmed) {
    HttpsTestHost host("updates.merrowtalk.org");
    offer_version_b(host);
    const auto transport = host.transport();

    Home home;
    Session session;
    const auto started = install_a_for_updates(home, session, transport);
    ASSERT_TRUE(started) << home.output_tail();

    const std::string failed = check_download_and_install(session, home, *started);
    ASSERT_EQ(failed, "");

    ASSERT_TRUE(home.wait_for_output("[stand-in] update state idle " + version_b +
                                     " preview install confirmed"))
        << home.output_tail();
    EXPECT_EQ(home.current_version(), version_b);
    EXPECT_TRUE(fs::exists(home.lib() / version_a / "merrowtalk"));
    EXPECT_EQ(host.hits("/downloads/" + packages().installer_b.filename().string()), 1);
    EXPECT_TRUE(session.shows_window_of_class("Merrowtalk"));
    // No error on the way, and A's installer folder went with B's start.
    EXPECT_EQ(home.last_output_line("update state error"), "");
    EXPECT_EQ(installers_in(home.local() / "share" / identifier), std::vector<std::string>{});
}

// A copy installed elsewhere than ~/.local is updated where it is, and nothing lands in ~/.local.
TEST(UpdateRoad, ACopyInstalledInAPrefixIsUpdatedInThatPrefix) {
    HttpsTestHost host("updates.merrowtalk.org");
    offer_version_b(host);
    const auto transport = host.transport();

    Home home;
    Session session;
    const fs::path prefix = home.path() / "opt";
    // The program's data and cache outside ~/.local too, so that nothing at all goes there.
    const auto started =
        install_a_for_updates(home, session, transport, {"--prefix", prefix.string()},
                              {"XDG_DATA_HOME=" + (home.path() / "data").string(),
                               "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
                               "XDG_STATE_HOME=" + (home.path() / "state").string()});
    ASSERT_TRUE(started) << home.output_tail();

    const std::string failed = check_download_and_install(session, home, *started);
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(home.wait_for_output("[stand-in] update state idle " + version_b +
                                     " preview install confirmed"))
        << home.output_tail();
    EXPECT_EQ(Home::current_version_in(prefix), version_b);
    EXPECT_TRUE(fs::exists(prefix / "lib/merrowtalk" / version_a / "merrowtalk"));
    EXPECT_FALSE(fs::exists(home.local())) << "something was written under ~/.local";
    // The installer said where it installed, in the log in the program's data folder.
    const std::string log = read_text(home.path() / "data" / identifier / "installer.log");
    EXPECT_NE(log.find("installing " + version_b + " over " + version_a + " into " +
                       prefix.string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Installed Merrowtalk " + version_b + " in " + prefix.string() + ":"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Started Merrowtalk " + version_b), std::string::npos) << log;
}

// A copy installed by someone else (here root) cannot be updated by an ordinary user: the
// program says so in one line and runs on.
TEST(UpdateRoad, ACopyThatTheUserCannotWriteIsNotUpdatedAndKeepsRunning) {
    HttpsTestHost host("updates.merrowtalk.org");
    offer_version_b(host);
    const auto transport = host.transport();

    Home home;
    const fs::path prefix = home.path() / "system";
    ASSERT_EQ(home.install(packages().installer_a, {"--prefix", prefix.string()}).code, 0);
    const auto before = tree(prefix);
    home.give_to(ordinary_user, ordinary_group);
    // The tests' authority, where the ordinary user may read it.
    const fs::path authority = home.path() / "authority.pem";
    fs::copy_file(*transport.ca_file, authority);
    fs::permissions(authority,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    Session session({}, true);
    std::vector<std::string> env = session.environment();
    const auto update_env = update_host_environment(transport, authority);
    env.insert(env.end(), update_env.begin(), update_env.end());
    ProgramRun program(as_ordinary_user({(prefix / "bin/merrowtalk").string()}),
                       home.environment(env));
    const auto started = home.wait_for_output("[stand-in] update state idle " + version_a);
    ASSERT_TRUE(started) << home.output_tail();

    const std::string failed = check_download_and_install(session, home, *started);
    ASSERT_EQ(failed, "");
    const auto answered = home.wait_for_output(
        "[stand-in] update state ready " + version_a + " preview installFailed", *started);
    ASSERT_TRUE(answered) << home.output_tail();

    // Still the same program, with its window, and the one line that says why.
    EXPECT_EQ(::kill(program.pid(), 0), 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe"),
              fs::canonical(prefix / "lib/merrowtalk" / version_a / "merrowtalk"));
    EXPECT_TRUE(session.shows_window_of_class("Merrowtalk"));
    const std::string why = "[updates] cannot update the copy in " + prefix.string() +
                            ": this user cannot write to " + (prefix / "lib/merrowtalk").string() +
                            " (Permission denied); whoever installed it updates it";
    EXPECT_EQ(home.output_lines_with("[updates] "), std::vector<std::string>{why})
        << home.output_tail();
    EXPECT_EQ(tree(prefix), before);
    // No installer was written; the log says why too.
    EXPECT_EQ(installers_in(home.data()), std::vector<std::string>{});
    const std::string log = read_text(home.data() / "installer.log");
    EXPECT_TRUE(log.ends_with(why.substr(std::string("[updates] ").size()) + "\n")) << log;
}

// A copy whose prefix was renamed to a name that the installer refuses for the menu entry: the
// program asks the installer first, says why in one line and runs on, and writes nothing outside
// its prefix and its data.
TEST(UpdateRoad, ACopyInAPrefixThatTheInstallerRefusesIsNotUpdatedAndKeepsRunning) {
    HttpsTestHost host("updates.merrowtalk.org");
    offer_version_b(host);
    const auto transport = host.transport();

    Home home;
    const fs::path installed = home.path() / "opt";
    ASSERT_EQ(home.install(packages().installer_a, {"--prefix", installed.string()}).code, 0);
    const fs::path prefix = home.path() / unnameable_folder;
    fs::rename(installed, prefix);

    Session session;
    std::vector<std::string> env = session.environment();
    const auto update_env = update_host_environment(transport, *transport.ca_file);
    env.insert(env.end(), update_env.begin(), update_env.end());
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        env.push_back(std::string(variable) + "=" + (home.path() / "own" / variable).string());
    }
    ProgramRun program({(prefix / "bin/merrowtalk").string()}, home.environment(env));
    const auto started = home.wait_for_output("[stand-in] update state idle " + version_a);
    ASSERT_TRUE(started) << home.output_tail();
    // Everything but the program's own data and output, its prefix included.
    const auto outside_data = [&] {
        auto listing = tree(home.path());
        std::erase_if(listing, [](const auto& entry) {
            return entry.first.starts_with("own") || entry.first.starts_with("run") ||
                   entry.first == home_output_name;
        });
        return listing;
    };
    const auto before = outside_data();

    const std::string failed = check_download_and_install(session, home, *started);
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(home.wait_for_output(
        "[stand-in] update state ready " + version_a + " preview installFailed", *started))
        << home.output_tail();

    EXPECT_EQ(::kill(program.pid(), 0), 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe"),
              fs::canonical(prefix / "lib/merrowtalk" / version_a / "merrowtalk"));
    EXPECT_TRUE(session.shows_window_of_class("Merrowtalk"));
    const std::string why =
        "cannot update the copy in " + prefix.string() + ": " + unnameable_reason(prefix);
    EXPECT_EQ(home.output_lines_with("[updates] "), std::vector<std::string>{"[updates] " + why})
        << home.output_tail();
    const fs::path data = home.path() / "own/XDG_DATA_HOME" / identifier;
    const std::string log = read_text(data / "installer.log");
    EXPECT_TRUE(log.ends_with("\n" + why + "\n")) << log;
    EXPECT_EQ(installers_in(data), std::vector<std::string>{});
    EXPECT_EQ(outside_data(), before);
}

// However an install that the program started fails, before the installer's lock or after it,
// the version in use starts again, says that the update did not come, and the installer's log
// says why.
TEST(UpdateRoad, AnInstallThatFailsStartsTheVersionInUseAgainAndTheLogSaysWhy) {
    HttpsTestHost host("updates.merrowtalk.org");
    const std::string installer_name = packages().installer_b.filename().string();
    const auto serve_b = [&](const std::string& installer, const std::string& signature) {
        host.serve("/downloads/" + installer_name, 200, installer, "application/octet-stream");
        host.serve("/updates/preview.json", 200, manifest_b(installer_name, signature));
    };
    const auto transport = host.transport();

    Home home;
    Session session;
    // The installer's flock, with a wait of two seconds in place of its two minutes.
    const fs::path tools = home.path() / "tools";
    fs::create_directories(tools);
    std::ofstream(tools / "flock") << "#!/bin/sh\n"
                                      "if [ \"$1\" = -w ]; then shift 2; set -- -w 2 \"$@\"; fi\n"
                                      "exec /usr/bin/flock \"$@\"\n";
    fs::permissions(tools / "flock", fs::perms::owner_all);
    auto from = install_a_for_updates(home, session, transport, {},
                                      {"PATH=" + tools.string() + ":" + std::getenv("PATH")});
    ASSERT_TRUE(from) << home.output_tail();

    // B with its archive damaged in a way that only the archive's own checksum sees, signed.
    std::string damaged = read_text(packages().installer_b);
    const std::size_t header_bytes = header_bytes_of(damaged);
    damaged[header_bytes + (damaged.size() - header_bytes) / 2] ^= 0x01;
    const fs::path damaged_file = home.path() / installer_name;
    write_with_new_checksum(damaged_file, damaged);
    const std::string damaged_signature = signature_of(damaged_file);
    const std::string intact_signature = signature_of(packages().installer_b);

    const fs::path lock = home.lib() / ".lock";
    int held = -1;
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string reason;
        std::function<void()> tidy;
    } cases[] = {
        {"its lock file cannot be written",
         [&] {
             fs::remove(lock);
             fs::create_directory(lock);
             serve_b(read_text(packages().installer_b), intact_signature);
         },
         "cannot write to " + lock.string(), [&] { fs::remove(lock); }},
        {"another install holds the lock",
         [&] {
             held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
             ASSERT_GE(held, 0);
             ASSERT_EQ(::flock(held, LOCK_EX), 0);
         },
         "another installation into " + home.local().string() +
             " did not finish within two minutes",
         [&] { ::close(held); }},
        {"its archive is damaged (after the lock)",
         [&] { serve_b(read_text(damaged_file), damaged_signature); },
         "this installer is damaged (its archive's checksum is wrong); download it again", [] {}},
    };
    for (const auto& c : cases) {
        c.arrange();
        const std::string failed = check_download_and_install(session, home, *from);
        ASSERT_EQ(failed, "") << c.name;
        // The version in use again, with the notice that the update did not come.
        const auto again = home.wait_for_output("[stand-in] update state error " + version_a +
                                                    " preview installNotConfirmed install "
                                                    "unconfirmed",
                                                *from);
        ASSERT_TRUE(again) << c.name << "\n" << home.output_tail();
        from = again;
        c.tidy();
        EXPECT_EQ(home.current_version(), version_a) << c.name;
        EXPECT_TRUE(session.shows_window_of_class("Merrowtalk")) << c.name;
        // The last entry of the log: the install, its one line of failure, the new start.
        const std::string log = read_text(home.data() / "installer.log");
        const std::string entry = log.substr(log.rfind("\n--- ") + 1);
        std::vector<std::string> lines;
        std::istringstream entry_lines(entry);
        for (std::string line; std::getline(entry_lines, line);) {
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), 3u) << c.name << "\n" << log;
        EXPECT_NE(lines[0].find("installing " + version_b + " over " + version_a + " into " +
                                home.local().string()),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(lines[1], "Merrowtalk installer: " + c.reason) << c.name;
        EXPECT_TRUE(lines[2].starts_with("Started Merrowtalk again (process ")) << lines[2];
    }
    EXPECT_EQ(home.current_version(), version_a);
    EXPECT_FALSE(fs::exists(home.lib() / version_b));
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
    const auto started = install_a_for_updates(home, session, transport);
    ASSERT_TRUE(started) << home.output_tail();

    EXPECT_EQ(check_and_download(session, home, *started), "");
    EXPECT_EQ(host.hits("/downloads/" + file), 1);
    EXPECT_EQ(home.last_output_line("update state error"), "");
}
} // namespace
} // namespace merrowtalk::testing
