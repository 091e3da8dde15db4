#include "plugins/updater/install.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace merrowtalk::plugins::updater {
namespace {

std::string errno_text(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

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

} // namespace

void end_process_now() {
    // A reader of our output that is gone must not turn the end into a death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(0);
}

Status install_update(const UpdateRecord& record, std::span<const std::uint8_t> installer,
                      const InstallOptions& options) {
    InstallerFolder folder;
    if (Status made = folder.create(options.folder); !made) {
        return made;
    }
    if (Status written = folder.write(options.file_name, installer); !written) {
        return written;
    }

    if (record.before_exit && *record.before_exit) {
        try {
            (*record.before_exit)();
        } catch (...) {
            // The installer still starts: the hook only tidies up before the end.
        }
    }

    SpawnAttributes spawn;
    if (int rc = spawn.prepare(options.output); rc != 0) {
        return make_error(errno_text("cannot prepare the installer's start", rc));
    }
    std::string path = folder.file().string();
    std::vector<std::string> arguments = options.arguments;
    std::vector<char*> argv = {path.data()};
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attributes, argv.data(),
                             environ);
        rc != 0) {
        return make_error(errno_text("cannot start the installer", rc));
    }
    // The installer runs from the folder; it is its to remove.
    folder.keep();
    if (options.end_process) {
        options.end_process(pid);
        return {};
    }
    end_process_now();
}

} // namespace merrowtalk::plugins::updater
