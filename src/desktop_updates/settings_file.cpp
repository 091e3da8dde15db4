#include "desktop_updates/settings_file.hpp"

#include "support/uuid.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace merrowtalk::updates {

Status write_settings_file(const std::filesystem::path& target, std::string_view text) {
    std::filesystem::path temporary = target;
    temporary.replace_extension(support::uuid_v4() + ".tmp");

    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return make_error(std::string("cannot create ") + temporary.string() + ": " +
                          std::strerror(errno));
    }
    auto fail = [&](const char* what) {
        Error error = make_error(std::string(what) + ": " + std::strerror(errno));
        ::close(fd);
        ::unlink(temporary.c_str());
        return error;
    };
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("cannot write the settings");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        return fail("cannot flush the settings");
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return fail("cannot replace the settings file");
    }
    // The data is flushed and in place; a failing close changes nothing on disk.
    ::close(fd);
    return {};
}

} // namespace merrowtalk::updates
