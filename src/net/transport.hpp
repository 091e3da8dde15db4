#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::net {

// Where requests go and whom they trust. Both are empty in the program; tests use them to reach
// a local host under a real host's name, with its own certificate authority.
struct TransportSettings {
    // A PEM file of the certificate authorities to trust in place of the system's.
    std::optional<std::filesystem::path> ca_file;
    // Curl connect-to mappings, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT".
    std::vector<std::string> connect_to;
};

} // namespace merrowtalk::net
