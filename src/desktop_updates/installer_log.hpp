#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace merrowtalk::updates {

// What the installers that the program started said, in the program's data folder: one entry
// per install, each begun by a heading line that starts with "--- ", the last few kept.
inline constexpr const char* installer_log_name = "installer.log";
inline constexpr std::size_t installer_log_installs = 5;
inline constexpr std::size_t installer_log_max_bytes = 64 * 1024;

// The log's text before a new entry: its last `installs - 1` entries that fit, whole, into
// `max_bytes`, ending with a line break. What precedes the first heading is dropped.
[[nodiscard]] std::string installer_log_before_entry(std::string_view text, std::size_t installs,
                                                     std::size_t max_bytes);

// The entry of one install, open for appending: the installer writes what it does into it.
class InstallerLog {
public:
    // Trims the log in `folder` and begins an entry with `heading`. A log that cannot be written
    // is said in one line, and the install goes on without it (`fd` is then -1).
    InstallerLog(const std::filesystem::path& folder, std::string_view heading);
    ~InstallerLog();
    InstallerLog(const InstallerLog&) = delete;
    InstallerLog& operator=(const InstallerLog&) = delete;

    int fd() const { return fd_; }
    // Adds a line of the program's own to the entry.
    void add_line(std::string_view line);

private:
    int fd_ = -1;
};

} // namespace merrowtalk::updates
