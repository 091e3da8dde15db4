/*
 * Works out from a program's path which install prefix it belongs to, and whether this user can
 * write there. Folder names are compared first, and the file system is consulted only when they
 * fit. The rest supplies the running program's path and makes paths fit for a log line.
 */
#include "desktop_updates/install_location.hpp"

#include "support/json_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace merrowtalk::updates {

std::optional<std::filesystem::path> installed_prefix(const std::filesystem::path& executable) {
    if (!executable.is_absolute() || !executable.has_filename()) {
        return std::nullopt;
    }
    // For /opt/app/lib/merrowtalk/1.2.0/prog the version folder is 1.2.0, `lib` is
    // /opt/app/lib/merrowtalk and the prefix returned is /opt/app.
    const std::filesystem::path version_dir = executable.parent_path();
    const std::filesystem::path lib = version_dir.parent_path();
    const std::string version_name = version_dir.filename().string();
    // The installer's own names there ("current", ".install-…", ".lock") are never a version.
    if (version_name.empty() || version_name.starts_with('.') || version_name == "current" ||
        lib.filename() != "merrowtalk" || lib.parent_path().filename() != "lib") {
        return std::nullopt;
    }
    struct stat current {};
    // lstat looks at the entry itself, so a link whose target is gone still counts, while a
    // regular file does not.
    if (::lstat((lib / "current").c_str(), &current) != 0 ||
        !(S_ISLNK(current.st_mode) || S_ISDIR(current.st_mode))) {
        return std::nullopt;
    }
    return lib.parent_path().parent_path();
}

std::filesystem::path running_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The empty path is not absolute, so installed_prefix answers none for it.
    return ec ? std::filesystem::path() : path;
}

std::string printable_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The cast matters where char is signed: bytes of 0x80 and above would be negative and pass
    // for control characters.
    const bool plain = support::is_utf8(text) && std::none_of(text.begin(), text.end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                       });
    if (plain) {
        return text;
    }
    std::string quoted;
    support::append_json_string(quoted, text);
    return quoted;
}

Status check_prefix_writable(const std::filesystem::path& prefix) {
    const std::filesystem::path lib = prefix / "lib" / "merrowtalk";
    // Adding entries to a folder takes both write and search permission on it.
    if (::access(lib.c_str(), W_OK | X_OK) != 0) {
        return make_error(std::strerror(errno));
    }
    return {};
}

} // namespace merrowtalk::updates
