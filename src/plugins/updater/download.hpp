#pragma once

#include "net/https_client.hpp"
#include "plugins/updater/installer_bytes.hpp"
#include "plugins/updater/minisign.hpp"
#include "plugins/updater/updater.hpp"
#include "support/expected.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace merrowtalk::plugins::updater {

// The update host answered with a status outside 200 to 299 (a redirect included).
struct HttpStatusFailure {
    long status = 0;
};

// Why a download failed: its transfer, the answer's status, or the verification of the bytes.
struct DownloadError {
    std::variant<net::HttpFailure, HttpStatusFailure, VerifyFailure> cause;
    std::string text; // for people; callers decide by `cause`
};

struct DownloadCallbacks {
    // Called once per chunk, before the chunk joins the result, with the chunk's length and the
    // length the answer announced.
    std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> total)> on_chunk;
    // Called once the whole body arrived, before the verification.
    std::function<void()> on_finish;
};

struct DownloadLimits {
    // An installer announced or found longer than this is refused.
    std::uint64_t max_bytes = 0;
    std::stop_token stop;
};

// Fetches the record's installer with the record's client settings (its time-out, its HTTP-client
// hook) and an Accept header "application/octet-stream" unless the record names one, and keeps
// the bytes only when the record's signature verifies them with the record's public key. Nothing
// is written anywhere: the bytes stay in memory.
[[nodiscard]] support::Expected<InstallerBytes, DownloadError>
download_and_verify(const UpdateRecord& record, const DownloadCallbacks& callbacks,
                    const DownloadLimits& limits);

} // namespace merrowtalk::plugins::updater
