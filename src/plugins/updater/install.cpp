#include "plugins/updater/install.hpp"

#include "support/owned_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace merrowtalk::plugins::updater {
namespace {

std::string errno_text(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

InstallFailure not_started(std::string reason) {
    return {InstallFailure::Kind::not_started, std::move(reason)};
}

InstallFailure refused(std::string reason) {
    return {InstallFailure::Kind::refused, std::move(reason)};
}

using support::OwnedFd;

// The private folder and the installer in it, removed again unless the installer started.
class InstallerFolder {
public:
    ~InstallerFolder() {
        if (keep_ || folder_.empty()) {
            return;
        }
        if (!file_.empty()) {
            ::unlink(file_.c_str());
        }
        ::rmdir(folder_.c_str());
    }

    Status create(const std::filesystem::path& base) {
        std::string pattern = (base / (std::string(installer_folder_prefix) + "XXXXXX")).string();
        // mkdtemp makes the folder with mode 0700.
        if (::mkdtemp(pattern.data()) == nullptr) {
            return make_error(errno_text("cannot create the installer folder", errno));
        }
        folder_ = pattern;
        return {};
    }

    Status write(const std::string& name, std::span<const std::uint8_t> bytes) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            return make_error("the installer's file name is not a plain name");
        }
        std::filesystem::path path = folder_ / name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0) {
            return make_error(errno_text("cannot create the installer file", errno));
        }
        file_ = path;
        std::size_t written = 0;
        while (written < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                int error = errno;
                ::close(fd);
                return make_error(errno_text("cannot write the installer", error));
            }
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0) {
            int error = errno;
            ::close(fd);
            return make_error(errno_text("cannot flush the installer", error));
        }
        // The file was created with mode 0700, but a umask may have taken bits away.
        if (::fchmod(fd, 0700) != 0) {
            int error = errno;
            ::close(fd);
            return make_error(errno_text("cannot make the installer executable", error));
        }
        // A file still open for writing cannot be executed (ETXTBSY).
        if (::close(fd) != 0) {
            return make_error(errno_text("cannot close the installer", errno));
        }
        return {};
    }

    const std::filesystem::path& file() const { return file_; }
    void keep() { keep_ = true; }

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
    bool keep_ = false;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    bool attributes_ready = false;
    bool actions_ready = false;

    ~SpawnAttributes() {
        if (attributes_ready) {
            posix_spawnattr_destroy(&attributes);
        }
        if (actions_ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
    }

    // A session of its own, default signal handling, nothing blocked, standard input on
    // /dev/null, standard output and error on `output` (or /dev/null) and no other descriptor of
    // ours.
    int prepare(int output) {
        if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
            return rc;
        }
        attributes_ready = true;
        if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
            return rc;
        }
        actions_ready = true;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        int rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF);
        if (rc == 0) {
            rc = posix_spawnattr_setsigmask(&attributes, &none);
        }
        if (rc == 0) {
            rc = posix_spawnattr_setsigdefault(&attributes, &all);
        }
        if (rc == 0) {
            rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        if (rc == 0) {
            rc = output >= 0
                     ? posix_spawn_file_actions_adddup2(&actions, output, 1)
                     : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        if (rc == 0) {
            rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        if (rc == 0) {
            rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        }
        return rc;
    }
};

// Starts the installer at `path` with `arguments` as SpawnAttributes::prepare says, its output on
// `output`; `what` names the run in the error ("start", "check").
Result<pid_t> spawn_installer(const std::string& path, const std::vector<std::string>& arguments,
                              int output, std::string_view what) {
    SpawnAttributes spawn;
    if (int rc = spawn.prepare(output); rc != 0) {
        return make_error(errno_text(fmt::format("cannot prepare to {} the installer", what), rc));
    }
    std::string program = path;
    std::vector<std::string> words = arguments;
    std::vector<char*> argv = {program.data()};
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attributes, argv.data(),
                             environ);
        rc != 0) {
        return make_error(errno_text(fmt::format("cannot {} the installer", what), rc));
    }
    return pid;
}

// What a check may say that is kept; the rest is read and dropped.
constexpr std::size_t max_check_output = 16 * 1024;
constexpr std::size_t max_reason_bytes = 512;

// Reads what the pipe holds into `output`; false once it is closed, empty for now (when it does
// not block) or broken.
bool read_some(int fd, std::string& output) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
        return errno == EINTR;
    }
    const std::size_t room = max_check_output - std::min(output.size(), max_check_output);
    output.append(buffer, std::min(static_cast<std::size_t>(n), room));
    return n > 0;
}

// The first line of the check's output that says something, cut short.
std::string first_line(std::string_view output) {
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
            return std::string(line.substr(0, max_reason_bytes));
        }
        if (end == std::string_view::npos) {
            break;
        }
        output.remove_prefix(end + 1);
    }
    return {};
}

std::string silent_end(int status) {
    if (WIFSIGNALED(status)) {
        return fmt::format("its check ended by signal {} without a word", WTERMSIG(status));
    }
    return fmt::format("its check ended with code {} without a word", WEXITSTATUS(status));
}

// Runs the installer at `path` with `arguments` in a session of its own, its output read here;
// success only when it ends with 0 within `time_limit`. Whatever it started that is still there
// at its end goes with it.
InstallResult check_installer(const std::string& path, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds time_limit) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return not_started(errno_text("cannot prepare the installer's check", errno));
    }
    OwnedFd reader(ends[0]);
    OwnedFd writer(ends[1]);
    auto started = spawn_installer(path, arguments, writer.get(), "check");
    if (!started) {
        return not_started(started.error());
    }
    const pid_t pid = *started;
    writer.reset();
    // The session leader's id names its process group until it is reaped.
    const auto end_all = [pid] {
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    };
    // Through syscall(): glibc 2.36 declares pidfd_open for C only.
    OwnedFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process.get() < 0) {
        const int error = errno;
        end_all();
        return not_started(errno_text("cannot watch the installer's check", error));
    }

    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    std::string output;
    bool reading = true;
    for (bool ended = false; !ended;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            end_all();
            const auto seconds = (time_limit.count() + 999) / 1000;
            return refused(fmt::format("its check did not end within {} second{}", seconds,
                                       seconds == 1 ? "" : "s"));
        }
        pollfd watched[2] = {{process.get(), POLLIN, 0}, {reading ? reader.get() : -1, POLLIN, 0}};
        if (::poll(watched, 2, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            end_all();
            return not_started(errno_text("cannot wait for the installer's check", error));
        }
        if (watched[1].revents != 0) {
            reading = read_some(reader.get(), output);
        }
        ended = watched[0].revents != 0;
    }
    // What it wrote before it ended, without waiting for what it left running.
    if (reading && ::fcntl(reader.get(), F_SETFL, O_NONBLOCK) == 0) {
        while (read_some(reader.get(), output)) {
        }
    }
    const int status = end_all();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return std::monostate{};
    }
    std::string line = first_line(output);
    return refused(line.empty() ? silent_end(status) : std::move(line));
}

} // namespace

void end_process_now() {
    // A reader of our output that is gone must not turn the end into a death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(0);
}

InstallResult install_update(const UpdateRecord& record, std::span<const std::uint8_t> installer,
                             const InstallOptions& options) {
    InstallerFolder folder;
    if (Status made = folder.create(options.folder); !made) {
        return not_started(made.error());
    }
    if (Status written = folder.write(options.file_name, installer); !written) {
        return not_started(written.error());
    }
    if (!options.check_arguments.empty()) {
        if (auto checked = check_installer(folder.file().string(), options.check_arguments,
                                           options.check_time);
            !checked) {
            return checked;
        }
    }

    if (record.before_exit && *record.before_exit) {
        try {
            (*record.before_exit)();
        } catch (...) {
            // The installer still starts: the hook only tidies up before the end.
        }
    }

    auto started =
        spawn_installer(folder.file().string(), options.arguments, options.output, "start");
    if (!started) {
        return not_started(started.error());
    }
    // The installer runs from the folder; it is its to remove.
    folder.keep();
    if (options.end_process) {
        options.end_process(*started);
        return std::monostate{};
    }
    end_process_now();
}

} // namespace merrowtalk::plugins::updater
