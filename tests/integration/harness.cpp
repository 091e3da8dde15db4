/*
 * Runs programs as child processes in process groups of their own, so a test can wait on what they
 * print, write to their input and end them, with helpers for X displays, temporary directories and
 * /proc. Two reader threads per run append output to line lists guarded by one mutex and wake
 * waiters through a condition variable. Destroying a run ends the group, then joins the readers,
 * then scans the lines for sanitizer reports; the readers stop at end of file, so the group has to
 * go first. Process lookups see /proc as it is at that moment, and a process that vanishes midway
 * is skipped.
 */
#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace merrowtalk::testing {

// Returns a reference to one function-local static, so a test binary can assign its own handler
// and the ProgramRun destructor then calls that one. Until then a report goes to standard error
// and fails nothing.
std::function<void(const std::string&)>& sanitizer_report_handler() {
    static std::function<void(const std::string&)> handler = [](const std::string& report) {
        std::cerr << "a sanitizer reported a fault:" << report << '\n';
    };
    return handler;
}

// The processes of process group `group` but its leader, with their commands.
std::vector<std::pair<pid_t, std::string>> group_members(pid_t group) {
    std::vector<std::pair<pid_t, std::string>> members;
    // With an error code, a /proc that cannot be opened gives an empty range instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "<pid> (<command>) <state> <parent> <group> …"; the command may hold spaces.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // If the process ended since the directory was read, the line stays empty, no parenthesis
        // is found and the entry is skipped.
        std::getline(stat, line);
        const std::size_t open = line.find('(');
        // The last ')' is taken because a command may hold parentheses itself: "42 (a) b) S 1 40"
        // gives the command "a) b" and the group 40.
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long parent = 0;
        long member_group = 0;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // The leader's pid equals the group number, which is how it is left out.
        if (rest >> state >> parent >> member_group && member_group == group && pid != group) {
            members.emplace_back(pid, line.substr(open + 1, close - open - 1));
        }
    }
    return members;
}

// The processes of process group `group` but its leader and the X server.
std::vector<pid_t> group_members_but_server(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& [pid, command] : group_members(group)) {
        if (command != "Xvfb") {
            members.push_back(pid);
        }
    }
    return members;
}

// Compares with the command name from /proc, which Linux cuts to 15 characters, so a longer name
// finds nothing. The group leader is not searched.
std::optional<pid_t> ProgramRun::member_named(const std::string& name) const {
    for (const auto& [pid, command] : group_members(pid_)) {
        if (command == name) {
            return pid;
        }
    }
    return std::nullopt;
}

std::vector<std::string> home_environment(const TempDir& home) {
    return {"XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path, "HOME=" + home.path,
            "NO_AT_BRIDGE=1"};
}

// The trailing space in the marker keeps label "size" from matching "PROBE sizes". The result
// starts with the marker itself: "x PROBE size 3 4" gives {"PROBE", "size", "3", "4"}, so values
// start at index 2 for a label of one word.
std::optional<std::vector<std::string>> probe_words(ProgramRun& run, const std::string& label,
                                                    std::chrono::milliseconds timeout) {
    auto line = run.wait_for("PROBE " + label + " ", timeout);
    if (!line) {
        return std::nullopt;
    }
    std::istringstream stream(line->substr(line->find("PROBE " + label + " ")));
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// Gives nothing for a process that is gone or has no VmRSS line, as with a zombie. From "VmRSS:
// 1234 kB", stol skips the blanks after the colon and stops before the unit, giving 1234.
std::optional<long> resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return std::nullopt;
}

// Whether process `pid` has ended: it is gone, or a zombie that its parent has yet to reap.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The state letter stands two characters after the last ')': in "42 (prog) Z 1" the
    // parenthesis is at 8 and the state at 10. A line too short to hold a state counts as ended.
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

bool is_sanitizer_report(const std::string& line) {
    // "==<pid>==ERROR: …" covers AddressSanitizer, LeakSanitizer and a sanitizer's own failures
    // (an unreadable suppressions file, say).
    return line.find("==ERROR: ") != std::string::npos ||
           line.find("runtime error: ") != std::string::npos;
}

// Picks a display number from 100 to 499 that no other test process holds and no X server seems to
// use. The start depends on the process id (1234 % 400 = 34 starts at 134), so parallel test
// binaries seldom compete for the same number.
int reserve_display() {
    static std::mutex mutex;
    static int next = 100 + static_cast<int>(::getpid() % 400);
    std::lock_guard lock(mutex);
    // 400 tries cover the range once, wrapping from 499 to 100.
    for (int tries = 0; tries < 400; ++tries, next = next >= 499 ? 100 : next + 1) {
        const int n = next;
        // Held until this process ends: the kernel drops the lock with it, even on a crash.
        const std::string reservation = "/tmp/merrowtalk-display-" + std::to_string(n) + ".lock";
        const int fd = ::open(reservation.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            continue;
        }
        // The lock belongs to this one opening of the file, so it also conflicts with an earlier
        // reservation by this same process.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        const std::string n_text = std::to_string(n);
        std::error_code ec;
        // Servers started by other means know nothing of the reservation files but leave their own
        // lock or socket, so those are checked too.
        if (std::filesystem::exists("/tmp/.X" + n_text + "-lock", ec) ||
            std::filesystem::exists("/tmp/.X11-unix/X" + n_text, ec)) {
            ::close(fd);
            continue;
        }
        // The return skips the loop's own step, so the next call would otherwise begin with the
        // number just taken.
        next = next >= 499 ? 100 : next + 1;
        return n; // the descriptor stays open on purpose
    }
    throw std::runtime_error("no free X display number");
}

// Each call uses up one display number for the life of the test process. A screen of "1280x800"
// becomes "-screen 0 1280x800x24", 24 being the colour depth.
std::vector<std::string> under_xvfb(std::vector<std::string> argv, const std::string& screen) {
    std::vector<std::string> out = {"xvfb-run", "-n", std::to_string(reserve_display()), "-s",
                                    "-screen 0 " + screen + "x24 -nolisten tcp"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

ProgramRun::ProgramRun(std::vector<std::string> argv, std::vector<std::string> extra_env,
                       Input input) {
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy
    // of a write end would hold off end of file for the readers. The dup2 copies in the child do
    // not inherit the flag.
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // A socket rather than a pipe: send() with MSG_NOSIGNAL reports a program that stopped
    // reading as an error instead of a SIGPIPE that would end the test binary.
    int in_pair[2] = {-1, -1};
    if (input == Input::piped &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    // The extra variables replace inherited ones of the same name.
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : extra_env) {
            replaced = replaced || name_of(extra) == name_of(entry);
        }
        if (!replaced) {
            env.push_back(std::move(entry));
        }
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // Parent and child both call setpgid, so the group exists whichever runs first: before the
    // child's exec, and before terminate() signals the group.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // Without piped input the child keeps the standard input of the test binary.
        if (in_pair[1] >= 0) {
            ::dup2(in_pair[1], STDIN_FILENO);
        }
        std::vector<char*> args, envp;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        // execvpe returns only on failure. The child then leaves with 127, the shell's code for a
        // command not found, and _exit skips the exit handlers and stream buffers copied from the
        // test binary.
        envp.push_back(nullptr);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (in_pair[1] >= 0) {
        ::close(in_pair[1]);
        input_fd_ = in_pair[0];
    }
    // A reader sees end of file once every write end is closed, hence the closing of the parent's
    // copies above. Descendants that inherited the output count too.
    readers_.emplace_back([this, fd = out_pipe[0]] { read_from(fd, true); });
    readers_.emplace_back([this, fd = err_pipe[0]] { read_from(fd, false); });
}

ProgramRun::~ProgramRun() {
    terminate();
    // After the joins nothing else appends to lines_, so the scan below needs no lock.
    for (auto& t : readers_) {
        t.join();
    }
    if (input_fd_ >= 0) {
        ::close(input_fd_);
    }
    // In a sanitizer build a fault of the program, or a leak at its end, fails the test that ran
    // it, whatever the test looked at.
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (is_sanitizer_report(lines_[i])) {
            std::string report;
            // At most 60 lines from the first report on are passed on, and the scan stops there,
            // so one run reports once.
            for (std::size_t k = i; k < lines_.size() && k < i + 60; ++k) {
                report += "\n  " + lines_[k];
            }
            sanitizer_report_handler()(report);
            break;
        }
    }
}

// Body of a reader thread, which owns and closes fd. Both threads append to lines_, so it mixes
// the two streams in order of arrival, while stdout_lines_ holds standard output alone.
void ProgramRun::read_from(int fd, bool is_stdout) {
    std::string pending;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        // A read can end in mid-line: "ab\ncd" stores "ab" and keeps "cd" until its newline
        // arrives.
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            if (is_stdout) {
                stdout_lines_.push_back(pending.substr(0, newline));
            }
            lines_.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            changed_.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // A last line without a newline is still stored.
    if (!pending.empty()) {
        if (is_stdout) {
            stdout_lines_.push_back(pending);
        }
        lines_.push_back(pending);
    }
    // Counted after the last line is stored and under the same lock, so wait_exit() sees complete
    // output once both readers are counted.
    ++readers_done_;
    changed_.notify_all();
}

// Searches from the first line of the run, so text printed before the call matches at once.
// Returns the earliest line that contains the text, or nothing after the timeout.
std::optional<std::string> ProgramRun::wait_for(const std::string& text,
                                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Like wait_for(), but ignores lines before index `first`. Taking line_count() before an action
// and passing it here keeps older output from matching; the returned index plus one continues the
// search.
std::optional<std::size_t> ProgramRun::wait_for_from(std::size_t first, const std::string& text,
                                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = first; i < lines_.size(); ++i) {
            if (lines_[i].find(text) != std::string::npos) {
                found = i;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t ProgramRun::line_count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

// Returns false if the input is not piped or the program no longer reads. The loop is needed
// because send() may take only part of the data.
bool ProgramRun::send_line(const std::string& line) {
    if (input_fd_ < 0) {
        return false;
    }
    std::string data = line + "\n";
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(input_fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Polls every 20 ms, and at least once even with a zero timeout. exited_ is remembered because a
// reaped child cannot be waited for again; later calls return the stored code. A death by signal
// sets exited_ but no exit code.
std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            if (WIFEXITED(status)) {
                exit_code_ = WEXITSTATUS(status);
            }
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The last output may still be in the pipes when the process is reaped. The wait is bounded
    // because a surviving descendant can keep them open.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(2),
                      [&] { return readers_done_ == static_cast<int>(readers_.size()); });
    return exit_code_;
}

std::vector<std::string> ProgramRun::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ProgramRun::transcript(std::size_t count) const {
    std::lock_guard lock(mutex_);
    std::string text;
    // The comparison comes before the subtraction, which would wrap round on unsigned values: 10
    // lines with count 3 start at 7, and 2 lines with count 3 start at 0.
    for (std::size_t i = lines_.size() > count ? lines_.size() - count : 0; i < lines_.size();
         ++i) {
        text += "\n  " + lines_[i];
    }
    return text;
}

std::optional<std::vector<std::string>> xdotool(std::vector<std::string> arguments,
                                                const std::vector<std::string>& x_environment) {
    arguments.insert(arguments.begin(), "xdotool");
    ProgramRun tool(arguments, x_environment);
    // An empty result, from a timeout say, also differs from 0, so it counts as failure.
    if (tool.wait_exit(std::chrono::seconds(10)) != 0) {
        return std::nullopt;
    }
    return tool.lines();
}

std::vector<std::string> ProgramRun::stdout_lines() const {
    std::lock_guard lock(mutex_);
    return stdout_lines_;
}

void ProgramRun::terminate() {
    // Guards the group signals below: kill() with 0 would reach the test binary's own group.
    if (pid_ <= 0) {
        return;
    }
    if (!exited_) {
        // The programs end first, while their X server still runs: one that loses its display
        // ends at once, without the leak check of a sanitizer build.
        const std::vector<pid_t> members = group_members_but_server(pid_);
        for (const pid_t member : members) {
            ::kill(member, SIGTERM);
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(5) * time_scale;
        // Zombies count as ended here, since their parent in the group may be slow to reap them.
        while (!std::all_of(members.begin(), members.end(), has_ended) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(-pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(5) * time_scale)) {
            ::kill(-pid_, SIGKILL);
            (void)wait_exit(std::chrono::seconds(5));
        }
    }
    // Whatever the program left in its group goes too (the X server of xvfb-run).
    ::kill(-pid_, SIGKILL);
}

// Waits for a line such as "X-SERVER :134 /tmp/a/Xauthority" and splits it at the first space
// after the display, so a path with spaces stays whole. Without a path XAUTHORITY is set but
// empty; without the line the result is empty.
std::vector<std::string> ProgramRun::x_environment() {
    const std::string prefix = "X-SERVER ";
    auto index = wait_for_from(0, prefix);
    if (!index) {
        return {};
    }
    std::string line = lines().at(*index);
    std::string rest = line.substr(line.find(prefix) + prefix.size());
    std::size_t space = rest.find(' ');
    return {"DISPLAY=" + rest.substr(0, space),
            "XAUTHORITY=" + (space == std::string::npos ? "" : rest.substr(space + 1))};
}

TempDir::TempDir(const std::string& name) {
    std::string pattern = "/tmp/merrowtalk-" + name + "-XXXXXX";
    // mkdtemp writes the real name over the X's in pattern, which is therefore read only after the
    // call. On failure path is empty, and the destructor then removes nothing.
    path = ::mkdtemp(pattern.data()) ? pattern : "";
}

TempDir::~TempDir() {
    if (!path.empty()) {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

namespace {

bool is_process(const std::filesystem::path& entry) {
    const std::string name = entry.filename().string();
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

// Finds direct children only. The comparison covers just the length of `name`, so it works as a
// prefix: "web" also finds "webhelper".
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        if (!is_process(entry.path())) {
            continue;
        }
        // Read through getline, which turns a read error into a failed stream: a process that
        // ends meanwhile fails the read with ESRCH, which a stream buffer iterator would throw.
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid ...
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        // Also keeps substr() below from throwing on a line cut short after the command.
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.compare(open + 1, name.size(), name) == 0) {
            // The line begins with the pid, and stol stops at the space after it.
            found.push_back(static_cast<pid_t>(std::stol(stat)));
        }
    }
    return found;
}

// Compares with the target of the exe link, so `program` has to be the absolute path with symbolic
// links resolved. The first match in directory order is returned, even if several processes run
// the program.
std::optional<pid_t> process_of(const std::string& program) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        // Links of other users' processes are often unreadable; the error code makes them a
        // mismatch instead of an exception.
        std::error_code link_error;
        if (is_process(entry.path()) &&
            std::filesystem::read_symlink(entry.path() / "exe", link_error) == program) {
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
    }
    return std::nullopt;
}

} // namespace merrowtalk::testing
