// Start-up of the real program to its chat page's first answered command, against a minimal GTK +
// WebKitGTK program that loads the same page from a loopback server. Whole processes are timed,
// so this is a plain program rather than a Google Benchmark: each program runs K times, the two
// taking turns under one X server, each run from fork to the mark line on its output, with the
// native process's resident memory read at that moment and again once the window has settled.

#include "integration/harness.hpp"
#include "proc_memory.hpp"
#include "support/owned_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

#if !defined(STARTUP_MERROWTALK) || !defined(STARTUP_MINIMAL) || !defined(STARTUP_WEB_DIR)
#error "the paths of both programs and of the stand-in page are compile definitions"
#endif

// Each run is an isolated session: run_once starts the program in its own process group with a
// fresh home and a private session bus, reads its two output pipes for the mark, samples memory
// and ends the group before returning. main turns options into a list of programs, runs them in
// rotating rounds and keeps one vector of samples per program. summarize reduces each vector to
// medians, which main prints against its goals. The first failed run ends the bench, so a sample's
// position in its vector equals its round number. Options are parsed before the process
// re-executes itself under the virtual display, so a usage error needs no X server.
extern char** environ;

using namespace merrowtalk::bench;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::uint16_t asset_port = 44548;
// Counted from just before fork to the mark line; the settle time and the ending of the group come
// on top of it.
constexpr auto run_timeout = std::chrono::seconds(60);
// Applies twice in end_group, once after SIGTERM and once after SIGKILL, so ending a stubborn
// group takes about 10 s at most.
constexpr auto end_timeout = std::chrono::seconds(5);
constexpr auto port_timeout = std::chrono::seconds(120);
constexpr std::size_t kept_lines = 30;
// The programs reach their marks at different points of the first paint; memory read this long
// after the mark compares them in the same, settled state.
constexpr auto settle_time = std::chrono::seconds(1);

// The executable must be spelled exactly as /proc/<pid>/exe resolves, because sample_memory finds
// the process by comparing the two strings.
struct Program {
    std::string name;
    std::string executable;
    std::vector<std::string> args;
    // The line that ends the timing, and an earlier one timed on the way when not empty.
    std::string mark;
    // Looked for as a substring of a line, like the mark; its first appearance counts and later
    // ones are ignored.
    std::string ready_mark;
    // A mark line that also holds this text is a failed run.
    std::string failure;
    // When set, run_once waits for asset_port to be free before it starts the clock, so the wait
    // is not in the timing.
    bool needs_asset_port = false;
};

// All fields stay 0 when the native process was not found, so a zero means "not measured" rather
// than a process without memory.
struct Memory {
    long native_rss_kb = 0;
    long children_rss_kb = 0;
    // Proportional set sizes: the pages the processes share with each other, and with other
    // programs, are counted once in all.
    long native_pss_kb = 0;
    long children_pss_kb = 0;
    int children = 0;
};

struct Sample {
    double mark_ms = 0;
    // Empty when the program has no ready_mark, or when that line did not come before the mark.
    std::optional<double> ready_ms;
    Memory at_mark;
    Memory settled;
};

struct Failure {
    std::string text;
};

using Fd = merrowtalk::support::OwnedFd;

// The program itself, found among the processes of its group (dbus-run-session stands between
// it and the bench), with the WebKit processes it started.
Memory sample_memory(pid_t group, const std::string& executable) {
    // The group is listed anew at each call, so the two samples of one run can hold different
    // children. Those counted are the direct children of the native process; deeper descendants
    // are left out.
    Memory memory;
    const auto found = program_processes(group, executable);
    if (found.native == 0) {
        return memory;
    }
    memory.native_rss_kb = rss_kb(found.native);
    memory.native_pss_kb = pss_kb(found.native);
    // A child that exits between the listing and these reads adds 0 kB, as proc_kb returns 0 for a
    // file it cannot open, but it is still counted in children.
    for (pid_t child : found.children) {
        memory.children_rss_kb += rss_kb(child);
        memory.children_pss_kb += pss_kb(child);
        ++memory.children;
    }
    return memory;
}

// Collects every member of the group that has already ended, without blocking. waitpid returns 0
// when the remaining children still run and -1 when there are none; both end the loop.
void reap_group(pid_t group) {
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
}

// Reaping comes first because a zombie still belongs to its group: without it, kill with signal 0
// would go on succeeding after every process had ended. ESRCH is the one answer taken as gone; any
// other error counts as still there.
bool group_gone(pid_t group) {
    reap_group(group);
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

// SIGTERM to the whole group, then SIGKILL to whatever is left; every process is reaped, as the
// bench is the subreaper of the group's orphans.
void end_group(pid_t group) {
    ::kill(-group, SIGTERM);
    const auto deadline = Clock::now() + end_timeout;
    while (!group_gone(group) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!group_gone(group)) {
        ::kill(-group, SIGKILL);
        const auto last = Clock::now() + end_timeout;
        while (!group_gone(group) && Clock::now() < last) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Tests the port by binding it on loopback and giving it up again on return. The answer holds for
// that moment and reserves nothing. A socket that cannot be made counts as a port in use.
bool asset_port_free() {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        return false;
    }
    // Lets the bind succeed while connections of the previous run linger in TIME_WAIT; a socket
    // still listening on the port makes it fail all the same.
    int yes = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(asset_port);
    return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Another program on the port (a test run, say) usually goes soon; the bench waits for it.
bool wait_for_asset_port() {
    const auto deadline = Clock::now() + port_timeout;
    bool told = false;
    while (!asset_port_free()) {
        if (Clock::now() > deadline) {
            return false;
        }
        // True once the wait has lasted longer than end_timeout. With a deadline 120 s after the
        // start, now + 120 - 5 passes it when more than 5 s have gone by, so a short wait passes
        // without a message.
        if (!told && Clock::now() + port_timeout - end_timeout > deadline) {
            std::fprintf(stderr, "  waiting for port %u to be free\n", unsigned{asset_port});
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string last_lines(const std::vector<std::string>& lines) {
    std::string out;
    const std::size_t first = lines.size() > kept_lines ? lines.size() - kept_lines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        out += "    " + lines[i] + "\n";
    }
    return out;
}

// Prepares everything that can be prepared before the clock starts, then forks and follows both
// output streams until a mark, a failure, the end of both streams or the timeout. From the fork
// on, every path out of the loop reaches end_group, so no early return may be added between the
// two.
std::variant<Sample, Failure> run_once(const Program& program) {
    if (program.needs_asset_port && !wait_for_asset_port()) {
        return Failure{"port " + std::to_string(asset_port) + " is taken"};
    }
    // A new directory for each run, so that no run starts with settings or caches that an earlier
    // one left in its home.
    merrowtalk::testing::TempDir home("startup");
    if (home.path.empty()) {
        return Failure{"cannot make a temporary home"};
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // Dropped rather than overridden later: a second entry of the same name would leave it to
        // the reader which one wins, and the bench's own session bus must not be reached by the
        // measured program.
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_") ||
            entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
            continue;
        }
        env.emplace_back(entry);
    }
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
        env.push_back(std::string(name) + "=" + home.path);
    }
    env.emplace_back("NO_AT_BRIDGE=1");
    // dbus-run-session starts a session bus for the command after "--" and ends it with that
    // command. Its own start is part of the measured time, equally for all programs.
    std::vector<std::string> argv = {"dbus-run-session", "--", program.executable};
    argv.insert(argv.end(), program.args.begin(), program.args.end());

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC closes the original descriptors at exec. The copies dup2 puts on stdout and stderr
    // do not carry the flag, so those are what the program keeps of the pipes.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return Failure{"pipe failed"};
    }
    // The first pair has no owner yet, so it is closed by hand if this call fails; once both
    // exist, the Fd objects below take them over.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return Failure{"pipe failed"};
    }
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
    // These hold pointers into the strings of argv and env, so neither vector may change from here
    // until the child has called exec. Building them before the fork leaves the child with nothing
    // to allocate.
    std::vector<char*> args, envp;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // Taken before the fork, so the time covers process creation, exec, the session bus and the
    // program itself.
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return Failure{"fork failed"};
    }
    // Parent and child both call setpgid, so the group exists whichever of them runs first, and
    // its id is the child's pid. If exec fails, the child exits with 127, both pipes close and the
    // loop reports an end before the mark line.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(out_write.get(), STDOUT_FILENO);
        ::dup2(err_write.get(), STDERR_FILENO);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    // While the parent held its own write ends, the pipes would never reach end of file, and a
    // program that died early would be noticed at the timeout instead.
    out_write.reset();
    err_write.reset();

    Sample sample;
    std::optional<std::string> failure;
    bool marked = false;
    std::vector<std::string> lines;
    // The unfinished last line of each stream, kept apart so that pieces of stdout and stderr are
    // never joined into one line.
    std::array<std::string, 2> pending;
    std::array<pollfd, 2> fds = {pollfd{out_read.get(), POLLIN, 0},
                                 pollfd{err_read.get(), POLLIN, 0}};
    const auto deadline = start + run_timeout;
    while (!marked && !failure) {
        // Rounded down to whole milliseconds, so with less than 1 ms left this is 0 and the run
        // ends as timed out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            failure = "no mark line within " + std::to_string(run_timeout.count()) + " s";
            break;
        }
        if (fds[0].fd < 0 && fds[1].fd < 0) {
            failure = "the program ended before its mark line";
            break;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            failure = "poll failed";
            break;
        }
        for (std::size_t i = 0; i < fds.size() && !marked && !failure; ++i) {
            // Hang-ups and errors count as well as data: the read that follows then returns 0 or
            // less and retires the stream. Setting its fd to -1 makes poll ignore that entry.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                fds[i].fd = -1;
                continue;
            }
            // One time for the whole chunk: lines that arrive in the same read get the same time,
            // and the work of splitting them is not added.
            const auto now = Clock::now();
            pending[i].append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            // One read may bring several lines or part of one. With "ab\ncd" pending, "ab" is
            // handled and "cd" waits for its newline, so a mark without a newline is not
            // recognised.
            while (!marked && (newline = pending[i].find('\n')) != std::string::npos) {
                std::string line = pending[i].substr(0, newline);
                pending[i].erase(0, newline + 1);
                if (!program.ready_mark.empty() && !sample.ready_ms &&
                    line.find(program.ready_mark) != std::string::npos) {
                    sample.ready_ms = Millis(now - start).count();
                }
                if (line.find(program.mark) != std::string::npos) {
                    // The failure text matters on a mark line and nowhere else; other output may
                    // contain it without spoiling the run.
                    if (!program.failure.empty() &&
                        line.find(program.failure) != std::string::npos) {
                        failure = "failed mark line: " + line;
                    } else {
                        sample.mark_ms = Millis(now - start).count();
                        marked = true;
                    }
                }
                lines.push_back(std::move(line));
            }
        }
    }
    // Both samples need the processes alive, so they come before end_group. The group id passed
    // here is the child's pid, set by setpgid above.
    if (marked) {
        sample.at_mark = sample_memory(pid, program.executable);
        std::this_thread::sleep_for(settle_time);
        sample.settled = sample_memory(pid, program.executable);
    }
    end_group(pid);
    if (failure) {
        return Failure{*failure + "\n  last lines:\n" + last_lines(lines)};
    }
    return sample;
}

// Takes its argument by value because it sorts it; the caller's vector keeps its round order. With
// {50, 10, 40, 20} the middle pair is 20 and 40 and the result 30; with three values it is the
// second smallest. An empty vector gives 0.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double mib(long kb) {
    return static_cast<double>(kb) / 1024.0;
}

// Each figure is a median of its own, so the native and the children's value may come from
// different runs and their sum need not match any one run.
struct MemorySummary {
    double native_mib = 0;
    double children_mib = 0;
    double native_pss_mib = 0;
    double children_pss_mib = 0;
    int children = 0;
};

struct Summary {
    double mark_ms = 0;
    double min_ms = 0;
    double max_ms = 0;
    std::optional<double> ready_ms;
    MemorySummary at_mark;
    MemorySummary settled;
};

// The member pointer chooses the moment, at_mark or settled, so both go through the same code.
MemorySummary summarize_memory(const std::vector<Sample>& samples, Memory Sample::*which) {
    std::vector<double> native, children, native_pss, children_pss;
    MemorySummary s;
    for (const auto& sample : samples) {
        const Memory& memory = sample.*which;
        native.push_back(mib(memory.native_rss_kb));
        children.push_back(mib(memory.children_rss_kb));
        native_pss.push_back(mib(memory.native_pss_kb));
        children_pss.push_back(mib(memory.children_pss_kb));
        // The largest number of children seen in any run, not a median.
        s.children = std::max(s.children, memory.children);
    }
    s.native_mib = median(native);
    s.children_mib = median(children);
    s.native_pss_mib = median(native_pss);
    s.children_pss_mib = median(children_pss);
    return s;
}

// Needs at least one sample, as min_element on an empty vector would give nothing to dereference.
// parse_options insists on one run or more, and main leaves at the first failure, so every program
// has its samples here.
Summary summarize(const std::vector<Sample>& samples) {
    std::vector<double> marks, readies;
    Summary s;
    for (const auto& sample : samples) {
        marks.push_back(sample.mark_ms);
        if (sample.ready_ms) {
            readies.push_back(*sample.ready_ms);
        }
    }
    s.mark_ms = median(marks);
    s.min_ms = *std::min_element(marks.begin(), marks.end());
    s.max_ms = *std::max_element(marks.begin(), marks.end());
    if (!readies.empty()) {
        s.ready_ms = median(readies);
    }
    s.at_mark = summarize_memory(samples, &Sample::at_mark);
    s.settled = summarize_memory(samples, &Sample::settled);
    return s;
}

void print_sample(const Program& program, int round, const Sample& s) {
    std::printf("  round %2d  %-16s %8.1f ms", round, program.name.c_str(), s.mark_ms);
    if (s.ready_ms) {
        std::printf(" (page ready %7.1f ms)", *s.ready_ms);
    }
    std::printf(
        "  native RSS %6.1f MiB (settled %6.1f), %d WebKit processes %6.1f MiB; settled PSS "
        "%6.1f + %6.1f MiB\n",
        mib(s.at_mark.native_rss_kb), mib(s.settled.native_rss_kb), s.at_mark.children,
        mib(s.at_mark.children_rss_kb), mib(s.settled.native_pss_kb),
        mib(s.settled.children_pss_kb));
    // Output to a pipe or file is held in a buffer; flushing shows each run as it ends and keeps
    // it in order with messages on stderr.
    std::fflush(stdout);
}

void print_summary(const Program& program, const Summary& s) {
    std::printf("%-16s median %8.1f ms (min %7.1f, max %7.1f)", program.name.c_str(), s.mark_ms,
                s.min_ms, s.max_ms);
    if (s.ready_ms) {
        std::printf(", page ready %7.1f ms", *s.ready_ms);
    }
    std::printf("\n%-16s native RSS at the mark %6.1f MiB, %g s later %6.1f MiB\n", "",
                s.at_mark.native_mib, std::chrono::duration<double>(settle_time).count(),
                s.settled.native_mib);
    std::printf("%-16s its %d WebKit processes at the mark %6.1f MiB, later %6.1f MiB\n", "",
                s.at_mark.children, s.at_mark.children_mib, s.settled.children_mib);
    std::printf("%-16s PSS settled: native %6.1f MiB, WebKit processes %6.1f MiB\n", "",
                s.settled.native_pss_mib, s.settled.children_pss_mib);
}

// Native and WebKit processes together, settled.
double total_rss(const Summary& s) {
    return s.settled.native_mib + s.settled.children_mib;
}

double total_pss(const Summary& s) {
    return s.settled.native_pss_mib + s.settled.children_pss_mib;
}

// One X server for every run: the bench puts itself under xvfb-run unless it already is.
void ensure_virtual_display(char** argv) {
    // The variable is inherited through exec and marks the second pass through main; without it
    // the bench would wrap itself again without end.
    if (std::getenv("STARTUP_BENCH_UNDER_XVFB")) {
        return;
    }
    ::setenv("STARTUP_BENCH_UNDER_XVFB", "1", 1);
    // Resolved here: under xvfb-run's shell, /proc/self would name the shell.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::vector<std::string> wrapped = {"xvfb-run", "-a", "-s",
                                        "-screen 0 1280x800x24 -nolisten tcp",
                                        ec ? std::string(argv[0]) : self.string()};
    for (char** a = argv + 1; *a; ++a) {
        wrapped.emplace_back(*a);
    }
    std::vector<char*> args;
    for (auto& a : wrapped) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached when execvp fails, since on success it does not return.
    std::fprintf(stderr, "cannot run xvfb-run: %s\n", std::strerror(errno));
    std::exit(1);
}

struct Options {
    int runs = 10;
    int warmup = 1;
    // Another build of the program, timed in the same rounds (an earlier commit, say).
    std::string compare;
};

// Returns nothing for an unknown argument or a bad value, which main answers with the usage text.
// An option given twice takes its last value.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        int* target = nullptr;
        std::string_view value;
        if (arg.starts_with("--compare=")) {
            options.compare = std::string(arg.substr(10));
            if (options.compare.empty()) {
                return std::nullopt;
            }
            continue;
        }
        if (arg.starts_with("--runs=")) {
            target = &options.runs;
            value = arg.substr(7);
        } else if (arg.starts_with("--warmup=")) {
            target = &options.warmup;
            value = arg.substr(9);
        } else {
            return std::nullopt;
        }
        char* end = nullptr;
        const std::string text(value);
        const long parsed = std::strtol(text.c_str(), &end, 10);
        // Each test catches a different input: "--runs=" is empty, "--runs=5x" leaves end at the
        // x, and a number too large for long becomes LONG_MAX and fails the upper bound.
        if (text.empty() || *end != '\0' || parsed < 0 || parsed > 1000) {
            return std::nullopt;
        }
        *target = static_cast<int>(parsed);
    }
    // Zero is fine for warm-up rounds but not for runs, as summarize needs a sample.
    if (options.runs < 1) {
        return std::nullopt;
    }
    return options;
}

} // namespace

// Exits with 2 for bad usage and 1 when a program cannot be run or a run fails. Missing a goal is
// printed but still exits with 0.
int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--runs=K] [--warmup=W] [--compare=OTHER_BUILD]\n",
                     argv[0]);
        return 2;
    }
    ensure_virtual_display(argv);
    // Orphans of a run (the program under dbus-run-session, WebKit's processes) come back to the
    // bench to be reaped, so that a run's end is certain before the next one starts.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    // Positions matter: the summaries below take index 0 as the baseline and index 1 as the real
    // program, and a compared build is appended after them.
    std::vector<Program> programs = {
        Program{"minimal_webview",
                STARTUP_MINIMAL,
                {STARTUP_WEB_DIR},
                "Связи с программой нет",
                "",
                "",
                false},
        Program{"merrowtalk",
                STARTUP_MERROWTALK,
                {},
                "[stand-in] session ",
                "[stand-in] Связь с программой есть.",
                "failed",
                true},
    };
    if (!options->compare.empty()) {
        // Copies the marks, failure text and port need, so the other build must print the same
        // lines as the real program to be timed.
        Program other = programs[1];
        other.name = "compared build";
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(options->compare, ec);
        // A relative path would never equal the target of /proc/<pid>/exe, and every memory figure
        // of this build would be 0.
        other.executable = ec ? options->compare : absolute.string();
        programs.push_back(other);
    }
    // Checked before the first round, so that a missing build shows at once and not after runs
    // have been spent.
    for (const auto& program : programs) {
        if (::access(program.executable.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "cannot run %s\n", program.executable.c_str());
            return 1;
        }
    }
    std::printf("start-up to the mark line, %d runs each (+%d warm-up), display %s\n",
                options->runs, options->warmup, std::getenv("DISPLAY"));
    std::printf("  minimal_webview: until \"%s\"; merrowtalk: until \"%s\"\n",
                programs[0].mark.c_str(), programs[1].mark.c_str());

    std::vector<std::vector<Sample>> samples(programs.size());
    // Negative rounds are the warm-up. With the defaults of 1 and 10, round goes from -1 to 9, and
    // samples are kept from 0 on.
    for (int round = -options->warmup; round < options->runs; ++round) {
        // Rotate which program goes first, so none always follows another.
        std::vector<std::size_t> order(programs.size());
        // With three programs and one warm-up round, the orders are 0 1 2, then 1 2 0, then 2 0 1.
        // Adding warmup keeps the shift from being negative before the cast.
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = (i + static_cast<std::size_t>(round + options->warmup)) % order.size();
        }
        for (std::size_t index : order) {
            const auto result = run_once(programs[index]);
            if (const auto* failed = std::get_if<Failure>(&result)) {
                std::fprintf(stderr, "%s: %s\n", programs[index].name.c_str(),
                             failed->text.c_str());
                return 1;
            }
            const auto& sample = std::get<Sample>(result);
            if (round < 0) {
                std::printf("  warm-up   %-16s %8.1f ms\n", programs[index].name.c_str(),
                            sample.mark_ms);
                continue;
            }
            print_sample(programs[index], round, sample);
            samples[index].push_back(sample);
        }
    }

    const Summary minimal = summarize(samples[0]);
    const Summary real = summarize(samples[1]);
    std::printf("\n");
    for (std::size_t i = 0; i < programs.size(); ++i) {
        print_summary(programs[i], summarize(samples[i]));
    }
    // A user should pay nothing for the shell: the program starts no slower than the bare page
    // loader, with no more than a few MiB of its own on top.
    constexpr double ratio_goal = 1.0;
    constexpr double memory_goal_mib = 3.0;
    // Medians of 450 ms and 500 ms give 0.900, which meets the goal; exactly 1.0 meets it too.
    const double ratio = real.mark_ms / minimal.mark_ms;
    std::printf("\nratio merrowtalk / minimal_webview (medians): %.3f (goal: at most %.2f) %s\n",
                ratio, ratio_goal, ratio <= ratio_goal ? "met" : "NOT met");
    // The load of the machine drifts during a long series; the runs of one round share it.
    for (std::size_t p = 1; p < programs.size(); ++p) {
        std::vector<double> round_ratios;
        // Index i is the same round in both vectors. If minimal takes 400 and 800 ms and the
        // program 380 and 760 ms, both ratios are 0.95, although the times themselves doubled.
        for (std::size_t i = 0; i < samples[0].size(); ++i) {
            round_ratios.push_back(samples[p][i].mark_ms / samples[0][i].mark_ms);
        }
        std::printf("median of the per-round ratios, %s: %.3f\n", programs[p].name.c_str(),
                    median(round_ratios));
    }
    std::printf(
        "native RSS merrowtalk / minimal_webview at the mark: %.1f / %.1f MiB (%+.1f MiB)\n",
        real.at_mark.native_mib, minimal.at_mark.native_mib,
        real.at_mark.native_mib - minimal.at_mark.native_mib);
    std::printf(
        "native RSS merrowtalk / minimal_webview settled:     %.1f / %.1f MiB (%+.1f MiB)\n",
        real.settled.native_mib, minimal.settled.native_mib,
        real.settled.native_mib - minimal.settled.native_mib);
    // RSS counts a shared page in full in each process that maps it, so these totals run above the
    // PSS ones printed last. Totals of 310 and 308 MiB give +2.0, within the goal of 3.0.
    const double rss_over = total_rss(real) - total_rss(minimal);
    std::printf(
        "RSS of all processes settled: %.1f / %.1f MiB (%+.1f MiB, goal: at most %+.1f) %s\n",
        total_rss(real), total_rss(minimal), rss_over, memory_goal_mib,
        rss_over <= memory_goal_mib ? "met" : "NOT met");
    std::printf("PSS of all processes settled: %.1f / %.1f MiB (%+.1f MiB)\n", total_pss(real),
                total_pss(minimal), total_pss(real) - total_pss(minimal));
    return 0;
}
