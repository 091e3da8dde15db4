#pragma once

#include "context/asset_table.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace merrowtalk::context {

// The decoded content of a table's assets, made on threads of their own and shared by all who
// read it, so that no reader's decoding ever holds up the thread that asks for it.
//
// A stream is first looked at whole once, to learn whether it decodes and how long it is; until
// then nothing of it is read. After that, readers of an asset share one decoding of it, which runs
// only as far ahead of the readers as they take (a reader that stops reading stops it, a range
// stops it at its end) and is dropped when its last reader goes; a decoding that reaches the end
// becomes a copy that later readers share, kept among the most recently used. Decodings under way
// at once are bounded, and so are the threads that run them: a reader beyond them waits its turn.
// Memory stays within the cache's capacity (decodings under way count against it, with their
// decoders' windows) and the copies that readers still hold.
class DecodedAssets {
public:
    using Wake = std::function<void()>;
    // Kept while waiting; dropping it stops the wait.
    using Subscription = std::shared_ptr<void>;

    struct Options {
        // Decoded bytes kept for readers to come, decodings under way included.
        std::size_t cache_bytes = 32u << 20;
        // Threads that decode.
        unsigned threads = 2;
        // Decodings for readers under way at once; a reader beyond them waits for a turn.
        std::size_t decodings = 2;
        // Assets kept whole for good once looked at (small pages that go out rewritten).
        std::function<bool(std::string_view key)> keep_whole;
    };

    // What the look at a stream found.
    struct Facts {
        bool sound = false;
        // Its decoded length, when sound.
        std::uint64_t size = 0;
    };

    // Bytes of an asset's content that are ready, and what keeps them alive.
    struct Piece {
        std::shared_ptr<const void> keep;
        std::span<const std::uint8_t> bytes;
    };

    struct Core;
    struct Decoding;

    // Reads a part of one asset's content, as a decoding of it makes it. Used on one thread.
    class Reader {
    public:
        enum class Outcome { ready, waiting, failed };
        struct Next {
            Outcome outcome = Outcome::failed;
            Piece piece;
        };

        Reader(std::shared_ptr<Core> core, std::shared_ptr<Decoding> decoding, std::uint64_t first,
               std::uint64_t end);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // The bytes from `offset` (in the asset) that are ready now, up to the end of the part.
        // None yet: `waiting`, and `wake` is called (from any thread, under a lock of this object:
        // it must only pass the news on) once there are, or once the decoding failed.
        Next next(std::uint64_t offset, Wake wake);

    private:
        std::shared_ptr<Core> core_;
        std::shared_ptr<Decoding> decoding_;
        std::uint64_t first_;
        std::uint64_t end_;
    };

    // `entries`: the table's entries, which must outlive this object.
    DecodedAssets(std::span<const AssetEntry> entries, Options options);
    // Stops the threads; readers and waits left over get nothing more.
    ~DecodedAssets();
    DecodedAssets(const DecodedAssets&) = delete;
    DecodedAssets& operator=(const DecodedAssets&) = delete;

    // What the look at `entry`'s stream found; none before it has been looked at.
    [[nodiscard]] std::optional<Facts> facts(const AssetEntry& entry) const;
    // Waits for the look at `entry` (starting it unless it is under way): `wake` is called, as
    // a reader's, once its facts are known and an asset kept whole is at hand. At once when they
    // are already.
    [[nodiscard]] Subscription when_looked_at(const AssetEntry& entry, Wake wake);
    // The whole content of an asset kept whole, once looked at; none otherwise.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>>
    kept_whole(const AssetEntry& entry) const;
    // A reader of `length` bytes from `first` of `entry`'s content, which must have been found
    // sound and at least that long; one that fails at once otherwise.
    [[nodiscard]] std::unique_ptr<Reader> read(const AssetEntry& entry, std::uint64_t first,
                                               std::uint64_t length);

    struct Stats {
        // Complete copies the cache holds.
        std::size_t cached_bytes = 0;
        // What decodings under way have kept so far.
        std::size_t decoding_bytes = 0;
        // Decodings for readers that hold a decoder.
        std::size_t under_way = 0;
        // Some decoding is waiting for a thread, or being decoded.
        bool busy = false;
    };
    Stats stats() const;

private:
    std::shared_ptr<Core> core_;
};

} // namespace merrowtalk::context
