#pragma once

#include "context/asset_table.hpp"
#include "support/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace merrowtalk::context {

// Where each key lands: entries[slot] holds keys[order[slot]].
struct PerfectHashLayout {
    std::uint64_t hash_key = 0;
    std::vector<Displacement> displacements;
    std::vector<std::size_t> order;
};

struct PerfectHashOptions {
    std::size_t keys_per_bucket = 5;
    std::size_t max_hash_keys = 4096;
    // The hash keys tried come from a fixed sequence, so a bundle always yields the same table.
    std::uint64_t seed = 0x6d6572726f77ULL;
};

// Hash-and-displace construction for the lookup of PerfectHashMap. Keys must be distinct.
// Fails with a message when a key repeats or no hash key among those tried works.
[[nodiscard]] Result<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys,
                                                           const PerfectHashOptions& options = {});

} // namespace merrowtalk::context
