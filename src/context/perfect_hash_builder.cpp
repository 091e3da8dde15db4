/*
 * Arranges n distinct keys in a table of exactly n slots, so that a hash key and one displacement
 * pair per bucket lead each key to its own slot. build_perfect_hash draws hash keys from a seeded
 * generator and hands them one by one to try_hash_key, which groups the keys into buckets and
 * searches a pair for each non-empty bucket. The first hash key under which all buckets fit gives
 * the layout. Only the generator state carries over between attempts.
 */
#include "context/perfect_hash_builder.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace merrowtalk::context {
namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// One attempt with one hash key; none when some bucket finds no free displacement.
std::optional<PerfectHashLayout> try_hash_key(const std::vector<std::string>& keys,
                                              std::uint64_t hash_key, std::size_t keys_per_bucket) {
    const std::size_t n = keys.size();
    // Rounds up, so 11 keys at 5 per bucket give (11 + 4) / 5 = 3 buckets.
    const std::size_t bucket_count = (n + keys_per_bucket - 1) / keys_per_bucket;

    std::vector<PerfectHashParts> parts(n);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        parts[i] = perfect_hash_parts(hash_key, keys[i]);
        buckets[parts[i].g % bucket_count].push_back(i);
    }
    // Largest buckets first: they are the hardest to place while the table is still empty.
    std::vector<std::size_t> bucket_order(bucket_count);
    std::iota(bucket_order.begin(), bucket_order.end(), 0);
    // Stable, so buckets of equal size stay in index order and the layout does not depend on the
    // library's sort.
    std::stable_sort(bucket_order.begin(), bucket_order.end(), [&](std::size_t a, std::size_t b) {
        return buckets[a].size() > buckets[b].size();
    });

    constexpr auto empty = static_cast<std::size_t>(-1);
    std::vector<std::size_t> slots(n, empty);
    // Slot marks of the current trial; a fresh generation number clears them all at once.
    std::vector<std::uint64_t> trial(n, 0);
    std::uint64_t generation = 0;
    std::vector<Displacement> displacements(bucket_count);
    std::vector<std::pair<std::size_t, std::size_t>> placed;

    for (const std::size_t b : bucket_order) {
        const auto& bucket = buckets[b];
        // Sizes only fall along this order, so the remaining buckets are empty too and keep their
        // default displacement.
        if (bucket.empty()) {
            break;
        }
        bool found = false;
        for (std::uint32_t d1 = 0; d1 < n && !found; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !found; ++d2) {
                // Counting starts at 1, so the zeros that trial begins with never pass for marks.
                ++generation;
                placed.clear();
                const Displacement d{d1, d2};
                bool fits = true;
                for (const std::size_t key : bucket) {
                    const std::size_t slot = displace(parts[key], d) % n;
                    // The slot belongs to an earlier bucket, or to another key of this bucket in
                    // the same trial.
                    if (slots[slot] != empty || trial[slot] == generation) {
                        fits = false;
                        break;
                    }
                    trial[slot] = generation;
                    placed.emplace_back(slot, key);
                }
                // Slots are written only once the whole bucket fits, so a failed trial leaves
                // nothing to undo.
                if (fits) {
                    for (const auto& [slot, key] : placed) {
                        slots[slot] = key;
                    }
                    displacements[b] = d;
                    found = true;
                }
            }
        }
        // Buckets already placed are not moved to make room; the caller goes on with the next hash
        // key.
        if (!found) {
            return std::nullopt;
        }
    }
    return PerfectHashLayout{hash_key, std::move(displacements), std::move(slots)};
}

} // namespace

Result<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys,
                                             const PerfectHashOptions& options) {
    std::unordered_set<std::string_view> seen;
    // Equal keys would hash alike and collide in each trial, so the search is refused before it
    // starts.
    for (const auto& key : keys) {
        if (!seen.insert(key).second) {
            return make_error("duplicate key: " + key);
        }
    }
    std::uint64_t state = options.seed;
    if (keys.empty()) {
        return PerfectHashLayout{splitmix64(state), {}, {}};
    }
    // At least 1, because try_hash_key divides by it.
    const std::size_t per_bucket = std::max<std::size_t>(1, options.keys_per_bucket);
    for (std::size_t attempt = 0; attempt < options.max_hash_keys; ++attempt) {
        if (auto layout = try_hash_key(keys, splitmix64(state), per_bucket)) {
            return std::move(*layout);
        }
    }
    return make_error("no hash key places all " + std::to_string(keys.size()) + " keys after " +
                      std::to_string(options.max_hash_keys) + " tries");
}

} // namespace merrowtalk::context
