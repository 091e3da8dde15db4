/*
 * Reads stored files under a size limit and sorts what it finds into missing, read, damaged and
 * unreadable. Paths that cannot be read go into a process-wide set behind a mutex, and so do
 * damaged files that set_damaged_aside fails to rename; keeps_unreadable looks them up there. The
 * set itself stops no write, so code that writes has to ask first. read_stored_file only reports
 * damage and leaves the moving to its caller.
 */
#include "support/stored_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace merrowtalk::support {
namespace {

// More tries than that and the folder is not in a state worth adding to.
constexpr int max_aside_names = 1000;

// Guards the set below, which only grows: a path once added stays until the process ends.
std::mutex kept_mutex;
std::set<std::string>& kept_paths() {
    static std::set<std::string> paths;
    return paths;
}

// Works on the text alone: "a/./b" and "a/b" share a key, but a relative and an absolute path to
// one file do not, nor do two paths joined by a link.
std::string key_of(const std::filesystem::path& path) {
    return path.lexically_normal().string();
}

void keep_from_writes(const std::filesystem::path& path) {
    std::lock_guard lock(kept_mutex);
    kept_paths().insert(key_of(path));
}

std::string errno_text(int error) {
    return std::strerror(error);
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode)) {
        return "a pipe";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "not a regular file";
}

// Records the path before answering, so a later keeps_unreadable is true without any step by the
// caller.
StoredFileRead unreadable(const std::filesystem::path& path, std::string problem) {
    keep_from_writes(path);
    return {StoredFileStatus::unreadable, {}, std::move(problem)};
}

StoredFileRead damaged(std::string problem) {
    return {StoredFileStatus::damaged, {}, std::move(problem)};
}

// The file descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Renames without ever replacing: false with EEXIST when `to` exists.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Only these two errors lead to the fallback; any other, EEXIST among them, goes to the caller
    // in errno.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: a second name then the first removed, which also never
    // replaces; a folder cannot have a second name, and is renamed when the name is free.
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) {
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        // link fails with EEXIST when the name is taken, so the check and the claim of the name
        // are one step.
        if (::link(from.c_str(), to.c_str()) != 0) {
            return false;
        }
        ::unlink(from.c_str());
        return true;
    }
    if (::lstat(to.c_str(), &info) == 0) {
        // Set by hand because lstat succeeded; move_aside reads errno to know that it should try
        // the next name.
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace

StoredFileRead read_stored_file(const std::filesystem::path& path, std::size_t max_bytes) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so nothing can stand at this
        // path.
        if (errno == ENOENT || errno == ENOTDIR) {
            return {};
        }
        return unreadable(path, errno_text(errno));
    }
    // Decided before opening: opening a pipe or a device could block or act on the device.
    if (!S_ISREG(before.st_mode)) {
        return damaged(std::string("it is ") + kind_of(before.st_mode));
    }
    if (static_cast<std::uintmax_t>(before.st_size) > max_bytes) {
        return damaged("it holds " + std::to_string(before.st_size) + " bytes, more than " +
                       std::to_string(max_bytes));
    }
    // O_NOFOLLOW makes open fail with ELOOP if a link has appeared since the lstat, and O_NONBLOCK
    // keeps a pipe that has appeared from holding up the open.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return {};
        }
        if (error == ELOOP) {
            return damaged("it is a symbolic link");
        }
        return unreadable(path, errno_text(error));
    }
    // What was opened is what was looked at: something put in its place meanwhile is not read.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        return unreadable(path, errno_text(errno));
    }
    if (!S_ISREG(opened.st_mode)) {
        return damaged(std::string("it is ") + kind_of(opened.st_mode));
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(opened.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unreadable(path, errno_text(errno));
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may grow after its size was looked at, so the limit is checked again on what
        // was really read. Exactly max_bytes is still accepted.
        if (bytes.size() > max_bytes) {
            return damaged("it holds more than " + std::to_string(max_bytes) + " bytes");
        }
    }
    return {StoredFileStatus::read, std::move(bytes), {}};
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& path) {
    for (int n = 0; n < max_aside_names; ++n) {
        std::filesystem::path aside = path;
        // The suffix is added to the file name itself, so the copy stays in the same folder:
        // "a.json" becomes "a.json.damaged", then "a.json.damaged-1", and at the last try
        // "a.json.damaged-999".
        aside += n == 0 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
        if (rename_no_replace(path, aside)) {
            return aside;
        }
        // Only a taken name is worth another try; a missing permission, for one, would fail the
        // same way under each name.
        if (errno != EEXIST && errno != ENOTEMPTY) {
            return make_error(errno_text(errno));
        }
    }
    return make_error("every name for a kept copy is taken");
}

bool keeps_unreadable(const std::filesystem::path& path) {
    std::lock_guard lock(kept_mutex);
    return kept_paths().count(key_of(path)) != 0;
}

void set_damaged_aside(const std::filesystem::path& path, std::string_view problem, LogTopic topic,
                       std::string_view what) {
    auto aside = move_aside(path);
    if (aside) {
        log_line(topic, "{} ({}) is damaged ({}); moved aside to {}, starting without it", what,
                 path.string(), problem, aside->string());
        return;
    }
    // The damaged file still stands under its own name, so its path is recorded to have
    // keeps_unreadable answer true for it.
    keep_from_writes(path);
    log_line(topic,
             "{} ({}) is damaged ({}) and cannot be moved aside: {}; it is left as it is and not "
             "written this run",
             what, path.string(), problem, aside.error());
}

} // namespace merrowtalk::support
