#pragma once

#include "plugins/updater/updater.hpp"
#include "support/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace merrowtalk::plugins::updater {

// The start of the name of each installer's private folder.
inline constexpr std::string_view installer_folder_prefix = "installer-";

// Ends the process once the installer runs, given the installer's process id. The program's
// never returns; tests put one in its place that does.
using ProcessEnd = std::function<void(pid_t installer)>;

struct InstallOptions {
    // Where the installer's private folder is made; it must allow running programs.
    std::filesystem::path folder;
    // The installer's file name inside that folder.
    std::string file_name;
    // What the installer is started with, after its own path.
    std::vector<std::string> arguments;
    // Unless empty, the installer is first run with these arguments, as a check that it would
    // install with `arguments`, and must end with 0 within `check_time`: nothing ends before
    // it has.
    std::vector<std::string> check_arguments;
    std::chrono::milliseconds check_time{30000};
    // Where the installer's standard output and error go (the descriptor stays the caller's);
    // -1: /dev/null.
    int output = -1;
    // Unset: `end_process_now`.
    ProcessEnd end_process;
};

// Flushes the standard streams and ends the process with code 0 at once: no exit handlers, no
// destructors, no joining of threads that may still be working.
[[noreturn]] void end_process_now();

// Why an install did not go ahead.
struct InstallFailure {
    enum class Kind : std::uint8_t {
        // The installer could not be written or started.
        not_started,
        // Its check refused, or did not end in time; nothing else ran.
        refused,
    };
    Kind kind = Kind::not_started;
    // One line: the system's reason, or the first line that the installer's check wrote.
    std::string reason;
};

using InstallResult = support::Expected<std::monostate, InstallFailure>;

// Writes the verified installer into a fresh folder only this user can enter (created
// exclusively, flushed, made executable), runs its check when the options ask for one, runs the
// record's before-exit hook, starts the installer with the options' arguments in a session of
// its own, with standard input on /dev/null, standard output and error on the options' output
// and no other descriptor, and ends the process. The check runs the same way, but with its
// output read here and waited for; one that outlasts its time is killed with all it started.
// Answers a failure, leaving no file behind, when the installer cannot be written or started or
// its check refuses; after a refusal the hook has not run, after a failed start its effects stay.
[[nodiscard]] InstallResult install_update(const UpdateRecord& record,
                                           std::span<const std::uint8_t> installer,
                                           const InstallOptions& options);

} // namespace merrowtalk::plugins::updater
