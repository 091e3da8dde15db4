#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace merrowtalk::testing {

#ifndef MERROWTALK_TIME_SCALE
#define MERROWTALK_TIME_SCALE 1
#endif
// How many times longer the program takes in this build than in an optimised one: a sanitizer
// build runs slower and checks the whole heap for leaks as it ends. Limits that say "it does not
// hang" are stretched by it.
inline constexpr int time_scale = MERROWTALK_TIME_SCALE;

// A program started in a process group of its own (usually under xvfb-run), whose output lines
// the test reads as they come. The whole group is killed when the object goes.
class ProgramRun {
public:
    // Whether the program shares the test's standard input or reads lines that the test sends.
    enum class Input { inherited, piped };

    explicit ProgramRun(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                        Input input = Input::inherited);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Waits until a line of standard output or standard error contains `text`; answers that line.
    std::optional<std::string>
    wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the program to end and for what it wrote to be read (a short while at most, in
    // case something it started still holds its output); answers its exit code, or none on
    // time-out or a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Like wait_for, among the lines from index `first` on; answers the index of the line.
    std::optional<std::size_t>
    wait_for_from(std::size_t first, const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<std::string> lines() const;
    // The last `count` lines, each on a line of its own and indented, for a failure message.
    std::string transcript(std::size_t count) const;
    // DISPLAY and XAUTHORITY of the virtual X server, from the "X-SERVER <display> <authority>"
    // line that a run under xvfb-run writes first; empty when it never came.
    std::vector<std::string> x_environment();
    // The lines that came on standard output alone.
    std::vector<std::string> stdout_lines() const;
    std::size_t line_count() const;
    // Writes `line` and a newline to the program's standard input (Input::piped); false when the
    // program no longer reads it.
    bool send_line(const std::string& line);
    void terminate();
    // The process that was started (the head of its process group).
    pid_t pid() const { return pid_; }
    // A process of the group whose command (as /proc/<pid>/comm gives it) is `name`; none when
    // there is none.
    std::optional<pid_t> member_named(const std::string& name) const;

private:
    void read_from(int fd, bool is_stdout);

    pid_t pid_ = -1;
    int input_fd_ = -1;
    std::optional<int> exit_code_;
    bool exited_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::string> stdout_lines_;
    int readers_done_ = 0;
    std::vector<std::thread> readers_;
};

// The words of the first line of `run` that holds "PROBE <label> ", from "PROBE" on (a page's
// report); none when it never came within `timeout`.
std::optional<std::vector<std::string>>
probe_words(ProgramRun& run, const std::string& label,
            std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The resident memory of process `pid` in KiB; none once it has ended.
std::optional<long> resident_kib(pid_t pid);

// Runs xdotool with `arguments` in `x_environment`; answers its output lines, or none when it
// failed.
std::optional<std::vector<std::string>> xdotool(std::vector<std::string> arguments,
                                                const std::vector<std::string>& x_environment);

// A fresh folder under /tmp, removed with everything in it when the object goes. `path` is empty
// when the folder could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& name);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

// The environment of a program whose data, runtime and home folders are all `home`, without the
// accessibility bus.
std::vector<std::string> home_environment(const TempDir& home);

// The processes whose parent is `parent` and whose name begins with `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name);
// The process running the program file `program` (its full path).
std::optional<pid_t> process_of(const std::string& program);

// argv for running `program` under a fresh virtual X server of the given size, on a display
// number that this test process holds (see reserve_display).
std::vector<std::string> under_xvfb(std::vector<std::string> argv,
                                    const std::string& screen = "1280x800");

// Whether an output line begins a report of AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer.
bool is_sanitizer_report(const std::string& line);
// Called with the report when a program run ends that wrote one; the integration tests make it a
// test failure, elsewhere it is written to standard error.
std::function<void(const std::string&)>& sanitizer_report_handler();

// A display number that no X server uses and that no other test process can take while this one
// runs: tests run side by side, and xvfb-run's own pick ("-a") lets two of them choose the same
// number at once.
int reserve_display();

} // namespace merrowtalk::testing
