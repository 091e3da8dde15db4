// Memory of the whole program with and without its mascot on the desktop: the proportional set
// size (PSS) of the native process and of every WebKit process it started, summed, once the chat
// page has settled and again once the chat is hidden to the tray and the mascot shows. Whole
// processes on their own X server and session bus, so this is a plain program rather than a
// Google Benchmark: bench/startup/mascot_memory_bench [--runs=K] [--compare=OTHER_BUILD]

#include "integration/harness.hpp"
#include "proc_memory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#if !defined(MASCOT_MERROWTALK) || !defined(MASCOT_TRAY_HOST)
#error "the paths of the program and of the stand-in tray host are compile definitions"
#endif

namespace {

using namespace std::chrono_literals;
using merrowtalk::testing::ProgramRun;
using merrowtalk::testing::TempDir;

// How long the pages are left to settle before a reading: the chat's first layout and the
// mascot's first frames allocate, then the engine gives some of it back.
constexpr auto settle_time = 3s;
// What showing the mascot may add to the program as a whole, in MB (10^6 bytes).
constexpr double goal_mb = 30.0;

// PSS divides a shared page among the processes that map it, so the figures of several processes
// can be added. RSS counts such a page in full for each process, which is why the total is made of
// PSS alone.
struct Reading {
    long native_pss_kb = 0;
    long web_pss_kb = 0;
    long native_rss_kb = 0;
    long web_rss_kb = 0;
    int web_processes = 0;
    long total_pss_kb() const { return native_pss_kb + web_pss_kb; }
};

// Both readings come from one run of the program, so their difference is not blurred by variation
// between starts.
struct Sample {
    Reading without;
    Reading with;
};

// The kernel's kB is 1024 bytes while the goal is in units of 10^6 bytes: 30000 kB is 30.72 MB.
double mb(long kb) {
    return static_cast<double>(kb) * 1024.0 / 1e6;
}

// Takes a copy because it sorts. An even count averages the middle two, so 1, 2, 3, 10 gives 2.5;
// the early return for an empty list keeps middle - 1 from wrapping around.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// If the program's process information cannot be read, the web figures and the process count stay
// zero.
Reading read_memory(pid_t program) {
    Reading reading;
    reading.native_pss_kb = merrowtalk::bench::pss_kb(program);
    reading.native_rss_kb = merrowtalk::bench::rss_kb(program);
    const auto group = merrowtalk::bench::proc_info(program);
    if (!group) {
        return reading;
    }
    for (const auto& p : merrowtalk::bench::processes_in_group(group->pgid)) {
        // Parentage is the only test for a web process: direct children count, deeper descendants
        // do not. It also keeps the program itself, a member of its own group, from being added
        // twice.
        if (p.ppid == program) {
            reading.web_pss_kb += merrowtalk::bench::pss_kb(p.pid);
            reading.web_rss_kb += merrowtalk::bench::rss_kb(p.pid);
            ++reading.web_processes;
        }
    }
    return reading;
}

// The program under the stand-in tray host on a fresh X server and session bus, in a fresh home.
class MascotRun {
public:
    // Each wrapper starts the next, with the program innermost. The shell prints the display and
    // authority file that xvfb-run chose, which mascot_visible needs later, and then replaces
    // itself with the rest of the command. The second "sh" only fills $0; without it "$@" would
    // lose dbus-run-session.
    explicit MascotRun(const std::string& program)
        : run_({"xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", "sh", "-c",
                "echo X-SERVER $DISPLAY $XAUTHORITY; exec \"$@\"", "sh", "dbus-run-session", "--",
                MASCOT_TRAY_HOST, "--", program},
               {"XDG_DATA_HOME=" + home_.path, "XDG_RUNTIME_DIR=" + home_.path,
                "HOME=" + home_.path, "NO_AT_BRIDGE=1"},
               ProgramRun::Input::piped) {}

    ProgramRun& run() { return run_; }

    // The process started here is xvfb-run, so the program's own id has to come from the output:
    // "HOST started 4321" gives 4321. Returns nothing if the line does not appear within 60 s.
    std::optional<pid_t> program_pid() {
        const std::string prefix = "HOST started ";
        auto index = run_.wait_for_from(0, prefix, 60s);
        if (!index) {
            return std::nullopt;
        }
        const std::string line = run_.lines().at(*index);
        return static_cast<pid_t>(std::atoi(line.c_str() + line.find(prefix) + prefix.size()));
    }

    // Takes a single look without waiting for the window; measure repeats it. The anchored pattern
    // matches the whole title, and only exit status 0 within 10 s counts as visible.
    bool mascot_visible() {
        const std::string prefix = "X-SERVER ";
        auto index = run_.wait_for_from(0, prefix, 1s);
        if (!index) {
            return false;
        }
        const std::string line = run_.lines().at(*index);
        const std::string rest = line.substr(line.find(prefix) + prefix.size());
        // For ":99 /tmp/auth" the space is at 3, giving display ":99" and the path behind it.
        // Without a space the whole text is the display and the authority stays empty; npos + 1
        // would wrap to 0 and pass the display as the path.
        const auto space = rest.find(' ');
        ProgramRun tool(
            {"xdotool", "search", "--onlyvisible", "--name", "^Мокс$"},
            {"DISPLAY=" + rest.substr(0, space),
             "XAUTHORITY=" + (space == std::string::npos ? "" : rest.substr(space + 1))});
        return tool.wait_exit(10s) == 0;
    }

private:
    // Must stay declared before run_: the constructor of run_ reads its path, and reverse
    // destruction lets the run go before its home folder.
    TempDir home_{"mascot-mem"};
    ProgramRun run_;
};

// Measures one start of the program: wait for the page, read, hide the chat, wait for the mascot,
// read again. `failure` is set only when nothing is returned.
std::optional<Sample> measure(const std::string& program, std::string& failure) {
    MascotRun mascot(program);
    const auto pid = mascot.program_pid();
    if (!pid || !mascot.run().wait_for("HOST ready", 60s) ||
        !mascot.run().wait_for("Канал обновлений", 60s)) {
        failure = "the chat page did not get ready";
        return std::nullopt;
    }
    std::this_thread::sleep_for(settle_time);
    Sample sample;
    sample.without = read_memory(*pid);

    // Taken before the click, so that only a confirmation printed after it counts.
    const std::size_t mark = mascot.run().line_count();
    if (!mascot.run().send_line("click Убрать в трей") ||
        !mascot.run().wait_for_from(mark, "HOST clicked Убрать в трей", 10s)) {
        failure = "the tray did not hide the chat";
        return std::nullopt;
    }
    // The limit is checked between looks, and one look may itself wait several seconds, so the
    // loop can end somewhat after 20 s.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        shown = mascot.mascot_visible();
        if (!shown) {
            std::this_thread::sleep_for(100ms);
        }
    }
    if (!shown) {
        failure = "the mascot did not show";
        return std::nullopt;
    }
    std::this_thread::sleep_for(settle_time);
    sample.with = read_memory(*pid);
    mascot.run().terminate();
    return sample;
}

struct Program {
    std::string name;
    std::string executable;
    std::vector<Sample> samples;
};

void print_summary(const Program& program) {
    std::vector<double> without, with, added, web_without, web_with;
    int processes_without = 0, processes_with = 0;
    for (const auto& s : program.samples) {
        without.push_back(mb(s.without.total_pss_kb()));
        with.push_back(mb(s.with.total_pss_kb()));
        // The difference is taken per run and its median afterwards, which is not the difference
        // of the medians. Runs of 100, 200, 300 MB without and 130, 205, 340 MB with the mascot
        // add 30, 5 and 40, median 30, while the medians differ by only 5.
        added.push_back(mb(s.with.total_pss_kb() - s.without.total_pss_kb()));
        web_without.push_back(mb(s.without.web_pss_kb));
        web_with.push_back(mb(s.with.web_pss_kb));
        // The process counts are the highest of all runs, unlike the medians printed beside them.
        processes_without = std::max(processes_without, s.without.web_processes);
        processes_with = std::max(processes_with, s.with.web_processes);
    }
    const double median_added = median(added);
    std::printf("%-16s PSS of all processes, medians: without the mascot %7.1f MB (%d WebKit "
                "processes %7.1f MB), with it %7.1f MB (%d WebKit processes %7.1f MB)\n",
                program.name.c_str(), median(without), processes_without, median(web_without),
                median(with), processes_with, median(web_with));
    // The verdict uses the unrounded value, so 30.04 prints as +30.0 and still misses the goal.
    std::printf("%-16s showing the mascot adds %+.1f MB (goal: at most %+.0f MB) %s\n", "",
                median_added, goal_mb, median_added <= goal_mb ? "met" : "NOT met");
}

struct Options {
    int runs = 5;
    std::string compare;
};

// One unknown or malformed argument rejects the whole command line.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The prefix is 10 characters long, so a bare "--compare=" fails here and ends up refused
        // in the last branch.
        if (arg.starts_with("--compare=") && arg.size() > 10) {
            options.compare = std::string(arg.substr(10));
        } else if (arg.starts_with("--runs=")) {
            char* end = nullptr;
            const std::string text(arg.substr(7));
            const long runs = std::strtol(text.c_str(), &end, 10);
            // "12x" stops at the x and is refused. An empty text needs its own test because its
            // end is a terminator too, and a number too large for long comes back as the maximum,
            // above 100.
            if (text.empty() || *end != '\0' || runs < 1 || runs > 100) {
                return std::nullopt;
            }
            options.runs = static_cast<int>(runs);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

} // namespace

// Exits with 2 for bad arguments and 1 when a program cannot be run or measured. A missed goal is
// only printed and still exits with 0.
int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--runs=K] [--compare=OTHER_BUILD]\n", argv[0]);
        return 2;
    }
    std::vector<Program> programs = {{"merrowtalk", MASCOT_MERROWTALK, {}}};
    if (!options->compare.empty()) {
        std::error_code ec;
        // A bare file name would pass the access check in the current folder, yet be looked up in
        // PATH when the wrappers start it; an absolute path means the same file in both places.
        const auto absolute = std::filesystem::absolute(options->compare, ec);
        programs.push_back({"compared build", ec ? options->compare : absolute.string(), {}});
    }
    // Checked before the first round, so a wrong path does not surface only after minutes of
    // measuring.
    for (const auto& program : programs) {
        if (::access(program.executable.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "cannot run %s\n", program.executable.c_str());
            return 1;
        }
    }
    std::printf("PSS with and without the mascot, %d runs each, settled %lld s\n", options->runs,
                static_cast<long long>(std::chrono::seconds(settle_time).count()));
    for (int round = 0; round < options->runs; ++round) {
        // With two programs, round 0 runs them as 0, 1 and round 1 as 1, 0.
        for (std::size_t i = 0; i < programs.size(); ++i) {
            // Rotate which build goes first, so neither always follows the other.
            auto& program = programs[(i + static_cast<std::size_t>(round)) % programs.size()];
            std::string failure;
            const auto sample = measure(program.executable, failure);
            // One failed run ends the benchmark without a summary, so the medians cover equally
            // many runs of each program.
            if (!sample) {
                std::fprintf(stderr, "%s: %s\n", program.name.c_str(), failure.c_str());
                return 1;
            }
            std::printf("  round %2d  %-16s without %7.1f MB (native %6.1f, %d WebKit %7.1f), "
                        "with %7.1f MB (native %6.1f, %d WebKit %7.1f)\n",
                        round, program.name.c_str(), mb(sample->without.total_pss_kb()),
                        mb(sample->without.native_pss_kb), sample->without.web_processes,
                        mb(sample->without.web_pss_kb), mb(sample->with.total_pss_kb()),
                        mb(sample->with.native_pss_kb), sample->with.web_processes,
                        mb(sample->with.web_pss_kb));
            // Output to a pipe or file is buffered in blocks; flushing shows each round as it
            // finishes.
            std::fflush(stdout);
            program.samples.push_back(*sample);
        }
    }
    std::printf("\n");
    for (const auto& program : programs) {
        print_summary(program);
    }
    return 0;
}
