#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace merrowtalk::bench {

// The settings folder of a benchmark application: the system's temporary folder (on disk), or
// /dev/shm where flushing a file to its device costs nothing.
inline std::filesystem::path settings_folder(bool in_memory) {
    std::filesystem::path base = in_memory && std::filesystem::is_directory("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (base / "merrowtalk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

} // namespace merrowtalk::bench
