#include "plugins/updater/download.hpp"

#include <algorithm>

namespace merrowtalk::plugins::updater {
namespace {

bool names_accept(const std::vector<std::pair<std::string, std::string>>& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        const std::string& name = header.first;
        return name.size() == 6 &&
               std::equal(name.begin(), name.end(), "accept",
                          [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
    });
}

} // namespace

support::Expected<std::vector<std::uint8_t>, DownloadError>
download_and_verify(const UpdateRecord& record, const DownloadCallbacks& callbacks,
                    const DownloadLimits& limits) {
    // The key and the signature are read first so that the digest can be taken as the bytes
    // arrive; a fault in them is still reported only once the transfer has succeeded.
    auto verifier = MinisignVerifier::create(record.pubkey, record.signature);

    HttpClientSettings settings = record.client_settings();
    if (!names_accept(settings.headers)) {
        settings.headers.emplace_back("Accept", "application/octet-stream");
    }

    std::vector<std::uint8_t> bytes;
    HttpGetOptions options;
    options.max_body = limits.max_bytes;
    options.stop = limits.stop;
    options.sink = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
        if (callbacks.on_chunk) {
            callbacks.on_chunk(chunk.size(), total);
        }
        auto data = reinterpret_cast<const std::uint8_t*>(chunk.data());
        bytes.insert(bytes.end(), data, data + chunk.size());
        if (verifier) {
            verifier->update({data, chunk.size()});
        }
        return true;
    };

    auto response = https_get(record.download_url, settings, options);
    if (!response) {
        return DownloadError{response.error().kind, response.error().text};
    }
    if (response->status < 200 || response->status > 299) {
        return DownloadError{HttpStatusFailure{response->status},
                             "Download request failed with status: " +
                                 std::to_string(response->status)};
    }
    if (callbacks.on_finish) {
        callbacks.on_finish();
    }
    if (!verifier) {
        return DownloadError{verifier.error().kind, verifier.error().text};
    }
    auto verified = verifier->finish(bytes, record.version, record.require_signed_version);
    if (!verified) {
        return DownloadError{verified.error().kind, verified.error().text};
    }
    return bytes;
}

} // namespace merrowtalk::plugins::updater
