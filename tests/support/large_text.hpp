#pragma once

// A large asset for the tests and benchmarks of the asset server, made when needed rather than
// stored: text that compresses and decompresses about as a large built script does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace merrowtalk::testing {

// `size` bytes of identifiers, numbers and punctuation in an order that never repeats; the same
// bytes on every call.
inline std::string large_text(std::size_t size) {
    static constexpr std::array<std::string_view, 16> words{
        "function", "return", "const",  "this",     "value",   "index", "length", "push",
        "object",   "state",  "render", "children", "element", "props", "event",  "handler"};
    static constexpr std::array<std::string_view, 8> marks{"(", ");", ",", "=",
                                                           "{", "}",  ".", "\n"};
    std::string out;
    out.reserve(size + 32);
    std::uint64_t x = 0x9e3779b97f4a7c15U;
    while (out.size() < size) {
        // xorshift64: cheap, and never settles into a cycle that a compressor could fold.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out += words[x & 15U];
        out += '_';
        out += std::to_string((x >> 4) % 4096);
        out += marks[(x >> 20) & 7U];
    }
    out.resize(size);
    return out;
}

} // namespace merrowtalk::testing
