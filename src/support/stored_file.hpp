#pragma once

#include "support/log.hpp"
#include "support/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// The files that the program keeps in the user's data folder are read by one set of rules:
// whatever stands there (a link, a pipe, a folder, a huge or garbled file, one we may not read)
// must neither hang the program nor be lost.
namespace merrowtalk::support {

enum class StoredFileStatus {
    missing,    // nothing of that name
    read,       // a regular file, read whole
    damaged,    // not a regular file of a sane size: to be moved aside
    unreadable, // there, but we may not or cannot read it: to be left as it is
};

struct StoredFileRead {
    StoredFileStatus status = StoredFileStatus::missing;
    std::string bytes;   // status read
    std::string problem; // status damaged or unreadable: why
};

// Reads a stored file without following a final symbolic link and without blocking (a pipe or a
// device is never opened for reading as such): anything but a regular file of at most
// `max_bytes` is damaged. A file found unreadable is kept from every write for the rest of the
// process's life (see keeps_unreadable).
[[nodiscard]] StoredFileRead read_stored_file(const std::filesystem::path& path,
                                              std::size_t max_bytes);

// Renames `path` aside to "<name>.damaged", or "<name>.damaged-N" with the first N that is free,
// in the same folder. Nothing is copied and nothing that exists is replaced. Answers the new
// path.
[[nodiscard]] Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

// Whether `path` was found unreadable, or damaged and impossible to move aside, during this run:
// such a file is never written over.
[[nodiscard]] bool keeps_unreadable(const std::filesystem::path& path);

// Handles a damaged stored file: moves it aside and says so in one line; when it cannot be moved,
// keeps it from every write and says that instead. `what` names the file for the user ("the
// window geometry").
void set_damaged_aside(const std::filesystem::path& path, std::string_view problem, LogTopic topic,
                       std::string_view what);

// Reads a stored file and hands its bytes to `parse` (bytes → Result<T>). Answers the value, or
// none when the file is missing, damaged (moved aside, one line) or unreadable (left as it is and
// never written over during this run, one line; it is not read again). A file that `parse`
// refuses is damaged.
template <class Parse, class R = std::invoke_result_t<Parse&, std::string_view>,
          class T = std::decay_t<decltype(std::declval<R&>().value())>>
std::optional<T> load_stored_file(const std::filesystem::path& path, std::size_t max_bytes,
                                  LogTopic topic, std::string_view what, Parse&& parse) {
    // Said once: the run goes on without it.
    if (keeps_unreadable(path)) {
        return std::nullopt;
    }
    StoredFileRead read = read_stored_file(path, max_bytes);
    switch (read.status) {
    case StoredFileStatus::missing:
        return std::nullopt;
    case StoredFileStatus::unreadable:
        log_line(topic, "{} ({}) cannot be read: {}; it is left as it is and not written this run",
                 what, path.string(), read.problem);
        return std::nullopt;
    case StoredFileStatus::damaged:
        set_damaged_aside(path, read.problem, topic, what);
        return std::nullopt;
    case StoredFileStatus::read:
        break;
    }
    R parsed = parse(std::string_view(read.bytes));
    if (!parsed) {
        set_damaged_aside(path, parsed.error(), topic, what);
        return std::nullopt;
    }
    return std::move(parsed.value());
}

} // namespace merrowtalk::support
