#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace merrowtalk::context {

enum class ScriptHashKind { script, style };

// A source ready for a content-security policy: "'sha256-<Base64>'".
struct ScriptHash {
    ScriptHashKind kind = ScriptHashKind::script;
    std::string_view text;
};

// Key: the file's path in the bundle with a leading "/". Content: one Brotli stream.
struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> content;
};

// The script hashes of one page's inline scripts.
struct PageEntry {
    std::string_view key;
    std::span<const ScriptHash> hashes;
};

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

// The three numbers a key's hash contributes to a hash-and-displace lookup.
struct PerfectHashParts {
    std::uint32_t g = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};

// SipHash-1-3 (128-bit) of the key's bytes with key words 0 and `hash_key`.
PerfectHashParts perfect_hash_parts(std::uint64_t hash_key, std::string_view key);

// Wrapping 32-bit arithmetic on purpose: the builder and the lookup must agree bit for bit.
constexpr std::uint32_t displace(const PerfectHashParts& parts, const Displacement& d) {
    return d.d2 + parts.f1 * d.d1 + parts.f2;
}

// A perfect-hash map over static data: one hash, one displacement fetch, one key comparison.
template <class Entry>
struct PerfectHashMap {
    std::uint64_t hash_key = 0;
    std::span<const Displacement> displacements;
    std::span<const Entry> entries;

    const Entry* find(std::string_view key) const {
        if (displacements.empty() || entries.empty()) {
            return nullptr;
        }
        const PerfectHashParts parts = perfect_hash_parts(hash_key, key);
        const Displacement& d = displacements[parts.g % displacements.size()];
        const Entry& entry = entries[displace(parts, d) % entries.size()];
        return entry.key == key ? &entry : nullptr;
    }
};

// The embedded web bundle. A descriptor only: every member points at static data.
struct AssetTable {
    PerfectHashMap<AssetEntry> assets;
    std::span<const ScriptHash> global_hashes;
    PerfectHashMap<PageEntry> pages;

    bool contains(std::string_view key) const { return assets.find(key) != nullptr; }

    // The decompressed content, or none when the key is absent or its stream is damaged.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // Every entry with its compressed bytes, in table order.
    std::span<const AssetEntry> iterate() const { return assets.entries; }

    // The global hashes, then the page's own (none for a page without an entry).
    std::vector<ScriptHash> script_hashes(std::string_view page_key) const;
};

// Decompresses one whole Brotli stream; none when it fails, ends early or has bytes after its end.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

} // namespace merrowtalk::context

namespace merrowtalk::assets {
// The bundle compiled into the program (generated at build time).
context::AssetTable embedded_assets();
} // namespace merrowtalk::assets
