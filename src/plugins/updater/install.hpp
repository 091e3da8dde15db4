#pragma once

#include "plugins/updater/updater.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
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
    // Where the installer's standard output and error go (the descriptor stays the caller's);
    // -1: /dev/null.
    int output = -1;
    // Unset: `end_process_now`.
    ProcessEnd end_process;
};

// Flushes the standard streams and ends the process with code 0 at once: no exit handlers, no
// destructors, no joining of threads that may still be working.
[[noreturn]] void end_process_now();

// Writes the verified installer into a fresh folder only this user can enter (created
// exclusively, flushed, made executable), runs the record's before-exit hook, starts the
// installer with the options' arguments in a session of its own, with standard input on
// /dev/null, standard output and error on the options' output and no other descriptor, and ends
// the process. Answers an error, leaving no file behind, when
// the installer cannot be written or started; the hook's effects then stay.
[[nodiscard]] Status install_update(const UpdateRecord& record,
                                    std::span<const std::uint8_t> installer,
                                    const InstallOptions& options);

} // namespace merrowtalk::plugins::updater
