/*
 * Looks up embedded assets by key and unpacks their Brotli streams. A key is hashed into three
 * numbers, which the map's lookup in the header turns into a single candidate entry; the entry's
 * stream then goes through the decompressor. Nothing is cached, so each get decodes the whole
 * stream again and hands the caller its own buffer.
 */
#include "context/asset_table.hpp"

#include "support/siphash.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <memory>

namespace merrowtalk::context {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

constexpr std::size_t piece_size = 4096;

} // namespace

// Splits the 128-bit hash: an h1 of 0x0000000500000007 gives g = 5 and f1 = 7, and f2 is the low
// half of h2. With four displacements, g picks slot 5 % 4 = 1.
PerfectHashParts perfect_hash_parts(std::uint64_t hash_key, std::string_view key) {
    const support::Hash128 h = support::siphash13_128(0, hash_key, key);
    return PerfectHashParts{static_cast<std::uint32_t>(h.h1 >> 32),
                            static_cast<std::uint32_t>(h.h1), static_cast<std::uint32_t>(h.h2)};
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    // Only a starting capacity; the decoded size isn't known here, and the vector grows past it.
    out.reserve(stream.size());
    std::array<std::uint8_t, piece_size> piece{};
    std::size_t fed = 0;
    const std::uint8_t* next_in = nullptr;
    std::size_t avail_in = 0;
    for (;;) {
        // Refills only once the decoder has used up the last piece, so no input is skipped: 10000
        // bytes go in as 4096, 4096 and 1808.
        if (avail_in == 0 && fed < stream.size()) {
            const std::size_t n = std::min(piece_size, stream.size() - fed);
            next_in = stream.data() + fed;
            avail_in = n;
            fed += n;
        }
        std::uint8_t* next_out = piece.data();
        std::size_t avail_out = piece.size();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder moved next_out past what it wrote. Appending comes before the result is
        // checked because the last call can also yield bytes.
        out.insert(out.end(), piece.data(), next_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the stream's end mean the blob is not what the generator wrote.
            if (avail_in != 0 || fed != stream.size()) {
                return std::nullopt;
            }
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // An empty stream ends here too, on the first pass.
            if (avail_in == 0 && fed == stream.size()) {
                return std::nullopt; // ends early
            }
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    const AssetEntry* entry = assets.find(key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return brotli_decompress(entry->content);
}

// A hash in both lists appears twice.
std::vector<ScriptHash> AssetTable::script_hashes(std::string_view page_key) const {
    std::vector<ScriptHash> out(global_hashes.begin(), global_hashes.end());
    if (const PageEntry* page = pages.find(page_key)) {
        out.insert(out.end(), page->hashes.begin(), page->hashes.end());
    }
    return out;
}

} // namespace merrowtalk::context
