// What the whole-process benchmarks read of /proc: the processes of a group, their executables
// and their resident and proportional set sizes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace merrowtalk::bench {

struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
};

inline std::optional<ProcInfo> proc_info(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses; the fields after the last ')' do not.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    ProcInfo info;
    info.pid = pid;
    if (!(fields >> state >> info.ppid >> info.pgid)) {
        return std::nullopt;
    }
    return info;
}

inline std::vector<ProcInfo> processes_in_group(pid_t group) {
    std::vector<ProcInfo> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (auto info = proc_info(static_cast<pid_t>(std::stol(name)));
            info && info->pgid == group) {
            out.push_back(*info);
        }
    }
    return out;
}

inline std::string executable_of(pid_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

// The value in kB of the line of /proc/<pid>/<file> that starts with `key`.
inline long proc_kb(pid_t pid, const char* file, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return 0;
}

inline long rss_kb(pid_t pid) {
    return proc_kb(pid, "status", "VmRSS:");
}

// Proportional set size: a page shared by n processes counts 1/n in each, so the sum over the
// program's processes counts what they share among themselves once.
inline long pss_kb(pid_t pid) {
    return proc_kb(pid, "smaps_rollup", "Pss:");
}

// The program's own process in `group` (found by its executable) and the WebKit processes it
// started.
struct ProgramProcesses {
    pid_t native = 0;
    std::vector<pid_t> children;
};

inline ProgramProcesses program_processes(pid_t group, const std::string& executable) {
    ProgramProcesses found;
    const auto group_processes = processes_in_group(group);
    for (const auto& p : group_processes) {
        if (executable_of(p.pid) == executable) {
            found.native = p.pid;
            break;
        }
    }
    if (found.native == 0) {
        return found;
    }
    for (const auto& p : group_processes) {
        if (p.ppid == found.native) {
            found.children.push_back(p.pid);
        }
    }
    return found;
}

} // namespace merrowtalk::bench
