#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace merrowtalk::mox {

// The (roomId, eventId) pair by which published messages are de-duplicated.
struct MessageKey {
    std::string room_id;
    std::string event_id;

    bool operator==(const MessageKey&) const = default;
};

struct MessageKeyView {
    std::string_view room_id;
    std::string_view event_id;
};

// Keyed SipHash with a per-process random key, so that identifiers chosen to collide cannot turn
// the seen set into a list. Transparent: lookups by view need no copies.
struct MessageKeyHash {
    using is_transparent = void;
    std::size_t operator()(const MessageKey& key) const { return (*this)(view_of(key)); }
    std::size_t operator()(MessageKeyView key) const;
    static MessageKeyView view_of(const MessageKey& key) { return {key.room_id, key.event_id}; }
};

struct MessageKeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return a.room_id == b.room_id && a.event_id == b.event_id;
    }
};

using SeenKeys = std::unordered_set<MessageKey, MessageKeyHash, MessageKeyEqual>;

// The per-process key of the overlay's hash tables.
struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};
const HashKey& overlay_hash_key();

// Hash of one or two texts and a number under the overlay's key, for the model's other tables.
std::size_t keyed_hash(std::string_view first, std::string_view second, std::uint64_t number);

} // namespace merrowtalk::mox
