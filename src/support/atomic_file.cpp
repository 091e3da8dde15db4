/*
 * Replaces a file in one step and clears away what interrupted replacements left behind. A write
 * goes to a temporary sibling with a fresh random name, and only a fully written and closed
 * sibling is renamed over the target, so a reader finds either the old content or the new. The
 * cleanup recognises the siblings by the same name pattern that the writer builds, so the two must
 * change together.
 */
#include "support/atomic_file.hpp"

#include "support/stored_file.hpp"
#include "support/uuid.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace merrowtalk::support {
namespace {

constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::size_t uuid_length = 36;

// Reads errno, so it has to run before any other call that may overwrite it.
Error errno_error(const char* what) {
    return make_error(std::string(what) + ": " + std::strerror(errno));
}

// Swaps the last extension, so "settings.json" gives "settings.<uuid>.tmp". Staying in the
// target's folder keeps both names on one file system, which rename needs.
std::filesystem::path temporary_for(const std::filesystem::path& target) {
    std::filesystem::path temporary = target;
    temporary.replace_extension(uuid_v4() + std::string(temporary_suffix));
    return temporary;
}

// "<stem>.<uuid>.tmp" of `target`'s stem.
bool is_temporary_of(const std::string& name, const std::string& stem) {
    // For the stem "settings" this is 8 + 1 + 36 + 4 = 49. The exact length is tested first, which
    // keeps the index and the substring below within the name.
    const std::size_t length = stem.size() + 1 + uuid_length + temporary_suffix.size();
    if (name.size() != length || !name.starts_with(stem) || name[stem.size()] != '.' ||
        !name.ends_with(temporary_suffix)) {
        return false;
    }
    return is_canonical_uuid(name.substr(stem.size() + 1, uuid_length));
}

} // namespace

Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                    Durability durability) {
    if (keeps_unreadable(target)) {
        return make_error(target.string() + " could not be read, so it is not written over");
    }
    const std::filesystem::path temporary = temporary_for(target);
    // O_EXCL refuses a name that already exists, so no other file is ever opened and truncated
    // here.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno_error("cannot create temporary file");
    }
    // The error is built before close and unlink, since either may change errno.
    auto fail = [&](const char* what) {
        Error e = errno_error(what);
        ::close(fd);
        ::unlink(temporary.c_str());
        return e;
    };
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. Empty
    // input skips it and yields an empty file.
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("cannot write temporary file");
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushing comes before the rename, so that the target's name does not come to stand for bytes
    // still unwritten.
    if (durability == Durability::flushed && ::fsync(fd) != 0) {
        return fail("cannot flush temporary file");
    }
    // The descriptor is given up even when close fails, so this path does not use `fail`, which
    // would close it a second time.
    if (::close(fd) != 0) {
        Error e = errno_error("cannot close temporary file");
        ::unlink(temporary.c_str());
        return e;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        Error e = errno_error("cannot replace file");
        ::unlink(temporary.c_str());
        return e;
    }
    return {};
}

void remove_stale_temporaries(const std::filesystem::path& target) {
    const std::string stem = target.stem().string();
    const std::string legacy = target.filename().string() + std::string(temporary_suffix);
    // Matches are collected first and removed after the scan, so the folder does not change under
    // the iterator. A scan error ends the loop, and what was found until then is still removed.
    std::vector<std::filesystem::path> stale;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != legacy && !is_temporary_of(name, stem)) {
            continue;
        }
        // Only files that a writer made; whatever else bears such a name is not ours to remove.
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            stale.push_back(it->path());
        }
    }
    for (const auto& path : stale) {
        ::unlink(path.c_str());
    }
}

} // namespace merrowtalk::support
