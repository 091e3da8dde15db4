#include "plugins/updater/download.hpp"

#include "plugins/updater/url.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

// The installer's bytes as they arrive, their digest taken on a thread of its own so that hashing
// overlaps the transfer instead of following each chunk.
class ArrivingBytes {
public:
    explicit ArrivingBytes(MinisignVerifier* verifier) : verifier_(verifier) {
        if (verifier_ == nullptr || !verifier_->prehashed()) {
            return;
        }
        try {
            hasher_ = support::start_thread(
                "update-digest",
                [this] {
                    try {
                        hash_as_they_come();
                    } catch (...) {
                        // Only the locking can throw, and then the buffer's guard is broken.
                        support::log_line(support::LogTopic::updates,
                                          "the installer's digest thread failed");
                        std::abort();
                    }
                },
                support::LogTopic::updates);
        } catch (const std::system_error&) {
            // Without a thread the digest is taken chunk by chunk below.
        }
    }

    ~ArrivingBytes() { stop_hashing(); }

    ArrivingBytes(const ArrivingBytes&) = delete;
    ArrivingBytes& operator=(const ArrivingBytes&) = delete;

    // Room for the announced length, which the limit bounds.
    void reserve(std::size_t length) {
        std::lock_guard lock(mutex_);
        if (bytes_.empty()) {
            bytes_.reserve(length);
            base_ = bytes_.data();
        }
    }

    void append(std::span<const std::uint8_t> chunk) {
        if (!hasher_.joinable()) {
            bytes_.append(chunk);
            if (verifier_ != nullptr) {
                verifier_->update(chunk);
            }
            return;
        }
        std::unique_lock lock(mutex_);
        if (bytes_.capacity() - bytes_.size() < chunk.size()) {
            // The bytes are about to move: the hasher must be done reading them.
            draining_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return hashed_ == published_; });
            draining_ = false;
        }
        // Written past what the hasher may read, so it reads on meanwhile.
        bytes_.append(chunk);
        base_ = bytes_.data();
        published_ = bytes_.size();
        // Woken per batch rather than per chunk, the hasher costs a few switches, not thousands.
        if (published_ - hashed_ >= batch) {
            changed_.notify_all();
        }
    }

    // Waits until every byte is hashed and hands them over.
    InstallerBytes finish() {
        stop_hashing();
        return std::move(bytes_);
    }

private:
    void hash_as_they_come() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] {
                return published_ - hashed_ >= batch ||
                       ((closing_ || draining_) && hashed_ < published_) || closing_;
            });
            if (hashed_ == published_) {
                return; // closing, and all is hashed
            }
            const std::uint8_t* from = base_ + hashed_;
            std::size_t length = std::min(published_ - hashed_, 4 * batch);
            lock.unlock();
            verifier_->update({from, length});
            lock.lock();
            hashed_ += length;
            changed_.notify_all();
        }
    }

    void stop_hashing() {
        if (!hasher_.joinable()) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        hasher_.join();
    }

    static constexpr std::size_t batch = 256 * 1024;

    MinisignVerifier* verifier_;
    InstallerBytes bytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::uint8_t* base_ = nullptr;
    std::size_t published_ = 0; // bytes the hasher may read
    std::size_t hashed_ = 0;
    bool closing_ = false;
    bool draining_ = false; // the appender waits until all is hashed
    support::Thread hasher_;
};

} // namespace

support::Expected<InstallerBytes, DownloadError>
download_and_verify(const UpdateRecord& record, const DownloadCallbacks& callbacks,
                    const DownloadLimits& limits) {
    // The key and the signature are read first so that the digest can be taken as the bytes
    // arrive; a fault in them is still reported only once the transfer has succeeded.
    auto verifier = MinisignVerifier::create(record.pubkey, record.signature);

    net::HttpClientSettings settings = record.client_settings();
    if (!names_accept(settings.headers)) {
        settings.headers.emplace_back("Accept", "application/octet-stream");
    }

    ArrivingBytes arriving(verifier ? &*verifier : nullptr);
    bool first = true;
    net::HttpGetOptions options;
    options.max_body = limits.max_bytes;
    options.stop = limits.stop;
    options.sink = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
        if (callbacks.on_chunk) {
            callbacks.on_chunk(chunk.size(), total);
        }
        if (std::exchange(first, false) && total && limits.max_bytes != 0) {
            // Growing 100 MB step by step costs more than the transfer; the limit keeps an
            // announced length from asking for more than an installer may have.
            arriving.reserve(static_cast<std::size_t>(std::min(*total, limits.max_bytes)));
        }
        arriving.append({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
        return true;
    };

    // The installer comes from where the address was read to lie (and checked there), not from
    // wherever curl would read the same text to lie.
    const auto address = parse_url(record.download_url);
    const std::string url = address ? url_text(*address) : record.download_url;
    auto response = net::https_get(url, settings, options);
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
    InstallerBytes bytes = arriving.finish();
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
