#include "support/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace merrowtalk::support {
namespace {

Error errno_error(const char* what) {
    return make_error(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                    std::string_view bytes, Durability durability) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno_error("cannot create temporary file");
    }
    auto fail = [&](const char* what) {
        Error e = errno_error(what);
        ::close(fd);
        ::unlink(temporary.c_str());
        return e;
    };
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
    if (durability == Durability::flushed && ::fsync(fd) != 0) {
        return fail("cannot flush temporary file");
    }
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

} // namespace merrowtalk::support
