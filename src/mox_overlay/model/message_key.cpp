/*
 * Hashes text pairs for the overlay's tables. One key, drawn on first use and then kept, feeds the
 * hashes, so values agree within a run but must not be stored across runs.
 */
#include "mox_overlay/model/message_key.hpp"

#include "support/siphash.hpp"

#include <random>

namespace merrowtalk::mox {

const HashKey& overlay_hash_key() {
    static const HashKey key = [] {
        std::random_device source;
        // Each call to the source yields 32 bits, so two fill one 64-bit half.
        const auto draw = [&] { return (std::uint64_t{source()} << 32) ^ std::uint64_t{source()}; };
        HashKey k;
        k.k0 = draw();
        k.k1 = draw();
        return k;
    }();
    return key;
}

std::size_t keyed_hash(std::string_view first, std::string_view second, std::uint64_t number) {
    const HashKey& key = overlay_hash_key();
    // Chaining the texts through the key keeps ("ab", "c") apart from ("a", "bc").
    const auto h1 = support::siphash13_128(key.k0, key.k1 ^ first.size(), first);
    const auto h2 = support::siphash13_128(key.k0 ^ h1.h1, key.k1 ^ h1.h2 ^ number, second);
    return static_cast<std::size_t>(h2.h1 ^ (h2.h2 * 0x9E3779B97F4A7C15ULL));
}

std::size_t MessageKeyHash::operator()(MessageKeyView key) const {
    // The pair has no sequence, so the number is a constant.
    return keyed_hash(key.room_id, key.event_id, 0);
}

} // namespace merrowtalk::mox
