#pragma once

#include "context/asset_table.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <vector>

namespace merrowtalk::context {

// Decoded copies of a table's assets, shared by all who read them. An asset is decoded once and
// then kept while anyone still holds its copy, and among the most recently used `capacity` bytes
// (the most recent always, whatever its size): any number of readers of one asset cost one copy,
// and a reader keeps its copy alive after the cache has let it go. Memory stays within the
// capacity plus one copy of each asset still held. For one thread only (the asset server's).
class DecodedAssets {
public:
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

    // `entries`: the table's entries, which must outlive this object.
    DecodedAssets(std::span<const AssetEntry> entries, std::size_t capacity);

    // The decoded content of `entry`, one of the table's entries; none when its stream is damaged.
    [[nodiscard]] Bytes get(const AssetEntry& entry);
    // Whether `entry`'s stream decodes whole; each stream is decoded at most once to tell.
    [[nodiscard]] bool sound(const AssetEntry& entry);

    // The bytes the cache itself holds.
    std::size_t cached_bytes() const { return cached_bytes_; }

private:
    enum class Stream : std::uint8_t { unchecked, sound, damaged };
    struct Recent {
        std::size_t index = 0;
        Bytes bytes;
    };
    struct Slot {
        Stream stream = Stream::unchecked;
        // The copy someone holds, cached or not: found again rather than decoded twice.
        std::weak_ptr<const std::vector<std::uint8_t>> alive;
        bool cached = false;
        std::list<Recent>::iterator place;
    };

    void keep(std::size_t index, Bytes bytes);

    std::span<const AssetEntry> entries_;
    std::size_t capacity_;
    std::vector<Slot> slots_;
    // Most recently used first.
    std::list<Recent> recent_;
    std::size_t cached_bytes_ = 0;
};

} // namespace merrowtalk::context
