#pragma once

// What the kernel holds for TCP sockets, as /proc shows it: for tests that a server leaves nothing
// behind it.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

namespace merrowtalk::testing {

// Sockets of `port` that no process owns any more but that still hold bytes they have not sent
// (beyond the end-of-stream mark, which a peer may take a moment to acknowledge): answers left
// for the kernel to deliver. Answers how many, and their bytes.
inline std::pair<int, long> orphans_with_unsent_bytes(std::uint16_t port) {
    int sockets = 0;
    long bytes = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if (colon == std::string::npos ||
                std::stoul(local.substr(colon + 1), nullptr, 16) != port || inode != "0") {
                continue;
            }
            const long unsent = std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
            if (unsent > 1) {
                ++sockets;
                bytes += unsent;
            }
        }
    }
    return {sockets, bytes};
}

// The memory that TCP sockets take in the kernel, machine-wide, in MiB.
inline double kernel_tcp_mib() {
    std::ifstream sockstat("/proc/net/sockstat");
    for (std::string line; std::getline(sockstat, line);) {
        const std::size_t at = line.find(" mem ");
        if (line.starts_with("TCP:") && at != std::string::npos) {
            return std::stod(line.substr(at + 5)) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
                   (1 << 20);
        }
    }
    return 0;
}

} // namespace merrowtalk::testing
