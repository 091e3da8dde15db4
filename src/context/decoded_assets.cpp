#include "context/decoded_assets.hpp"

#include <functional>
#include <optional>
#include <utility>

namespace merrowtalk::context {
namespace {

// The entry's place in `entries`, or none for an entry of another table.
std::optional<std::size_t> index_of(std::span<const AssetEntry> entries, const AssetEntry& entry) {
    const std::less<> before;
    if (entries.empty() || before(&entry, entries.data()) ||
        !before(&entry, entries.data() + entries.size())) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(&entry - entries.data());
}

DecodedAssets::Bytes decode(const AssetEntry& entry) {
    auto decoded = brotli_decompress(entry.content);
    if (!decoded) {
        return nullptr;
    }
    // Kept for long and shared: the decoder's spare capacity would be kept with it.
    decoded->shrink_to_fit();
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(*decoded));
}

} // namespace

DecodedAssets::DecodedAssets(std::span<const AssetEntry> entries, std::size_t capacity)
    : entries_(entries), capacity_(capacity), slots_(entries.size()) {}

DecodedAssets::Bytes DecodedAssets::get(const AssetEntry& entry) {
    const auto index = index_of(entries_, entry);
    if (!index) {
        return decode(entry);
    }
    Slot& slot = slots_[*index];
    if (slot.stream == Stream::damaged) {
        return nullptr;
    }
    if (slot.cached) {
        recent_.splice(recent_.begin(), recent_, slot.place);
        return slot.place->bytes;
    }
    Bytes bytes = slot.alive.lock();
    if (!bytes) {
        bytes = decode(entry);
        if (!bytes) {
            slot.stream = Stream::damaged;
            return nullptr;
        }
        slot.stream = Stream::sound;
        slot.alive = bytes;
    }
    keep(*index, bytes);
    return bytes;
}

bool DecodedAssets::sound(const AssetEntry& entry) {
    const auto index = index_of(entries_, entry);
    if (!index) {
        return brotli_decompress(entry.content).has_value();
    }
    Slot& slot = slots_[*index];
    if (slot.stream == Stream::unchecked) {
        slot.stream = brotli_decompress(entry.content) ? Stream::sound : Stream::damaged;
    }
    return slot.stream == Stream::sound;
}

void DecodedAssets::keep(std::size_t index, Bytes bytes) {
    cached_bytes_ += bytes->size();
    recent_.push_front(Recent{index, std::move(bytes)});
    slots_[index].cached = true;
    slots_[index].place = recent_.begin();
    while (cached_bytes_ > capacity_ && recent_.size() > 1) {
        const Recent& oldest = recent_.back();
        slots_[oldest.index].cached = false;
        cached_bytes_ -= oldest.bytes->size();
        recent_.pop_back();
    }
}

} // namespace merrowtalk::context
