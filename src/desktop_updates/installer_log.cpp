/*
 * Keeps one log file across installs and hands out a descriptor for the newest entry. The
 * constructor loads the earlier text, trims it, appends the new heading, replaces the file and
 * then opens it, in that order, so the descriptor belongs to the file with the new heading. If it
 * returns early or the open fails, fd_ stays negative and add_line does nothing.
 */
#include "desktop_updates/installer_log.hpp"

#include "support/atomic_file.hpp"
#include "support/log.hpp"
#include "support/stored_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace merrowtalk::updates {
namespace {

constexpr std::string_view heading_start = "--- ";
// Anything larger is not a log that this program kept.
constexpr std::size_t max_read_bytes = 4 * 1024 * 1024;

// A write may take only part of the bytes, so the loop goes on with the rest, and it repeats a
// call that a signal interrupted.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

std::string installer_log_before_entry(std::string_view text, std::size_t installs,
                                       std::size_t max_bytes) {
    std::vector<std::size_t> starts;
    // `at` is moved from line start to line start, so a "--- " in the middle of a line does not
    // begin an entry.
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with(heading_start)) {
            starts.push_back(at);
        }
        const std::size_t end = text.find('\n', at);
        at = end == std::string_view::npos ? text.size() : end + 1;
    }
    // One place is left for the entry about to begin. With 7 entries and `installs` 5, 4 are kept
    // and `first` is 3. Zero is handled apart because the subtraction would wrap around.
    const std::size_t kept = installs == 0 ? 0 : installs - 1;
    std::size_t first = starts.size() > kept ? starts.size() - kept : 0;
    // A line break is added to an entry that ends without one.
    const auto bytes_from = [&](std::size_t index) {
        return text.size() - starts[index] + (text.ends_with('\n') ? 0 : 1);
    };
    // Drops whole entries from the oldest on until the rest fits. If even the newest is larger
    // than `max_bytes`, nothing is kept.
    while (first < starts.size() && bytes_from(first) > max_bytes) {
        ++first;
    }
    if (first == starts.size()) {
        return {};
    }
    std::string kept_text(text.substr(starts[first]));
    if (!kept_text.ends_with('\n')) {
        kept_text += '\n';
    }
    return kept_text;
}

InstallerLog::InstallerLog(const std::filesystem::path& folder, std::string_view heading) {
    const std::filesystem::path path = folder / installer_log_name;
    auto earlier = support::load_stored_file(
        path, max_read_bytes, support::LogTopic::updates, "the installer's log",
        [](std::string_view bytes) -> Result<std::string> { return std::string(bytes); });
    // Leaves before the replacement, so in this case the file on disk stays as it is and no entry
    // is begun.
    if (support::keeps_unreadable(path)) {
        return;
    }
    // A load that gave no text counts as an empty log. The size limit covers the earlier entries
    // alone: the new heading and what the installer writes come on top, and are weighed when the
    // next entry begins.
    std::string text = installer_log_before_entry(earlier.value_or(std::string()),
                                                  installer_log_installs, installer_log_max_bytes);
    text.append(heading).append("\n");
    if (Status written = support::replace_file(path, text, support::Durability::closed); !written) {
        support::log_line(support::LogTopic::updates,
                          "the installer's log ({}) cannot be written: {}", path.string(),
                          written.error());
        return;
    }
    // O_APPEND puts each write at the current end of the file, also when another process writes to
    // it. O_NOFOLLOW refuses a symbolic link at this path, and O_CLOEXEC closes this descriptor
    // when another program is executed, so an installer needs a duplicate of it.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        support::log_line(support::LogTopic::updates,
                          "the installer's log ({}) cannot be opened: {}", path.string(),
                          std::strerror(errno));
    }
}

InstallerLog::~InstallerLog() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The line and its break go out as one buffer, and a failed write is not reported to the caller.
void InstallerLog::add_line(std::string_view line) {
    if (fd_ >= 0) {
        (void)write_all(fd_, std::string(line) + "\n");
    }
}

} // namespace merrowtalk::updates
