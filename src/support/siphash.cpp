/*
 * Computes a keyed 128-bit SipHash over a byte string. One template takes the rounds per block and
 * the rounds at the end, and the two public functions only fix those numbers. The key is mixed
 * into four words of state, blocks of eight bytes are absorbed in order, a last block carries the
 * tail and the length, and two finishing passes give the two halves.
 */
#include "support/siphash.hpp"

#include <cstring>

namespace merrowtalk::support {
namespace {

// b must lie between 1 and 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Takes p[0] as the lowest byte whatever the machine's byte order, and needs no alignment.
std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

template <int C, int D>
Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
            0x7465646279746573ULL ^ k1};
    s.v1 ^= 0xee;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t len = bytes.size();
    std::size_t full = len & ~std::size_t{7};
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m = load_le64(in + i);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r) {
            s.round();
        }
        s.v0 ^= m;
    }
    // The length modulo 256 takes the top byte and the tail at most the seven below: 13 bytes make
    // one full block and a tail of 5.
    std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
    for (std::size_t i = 0; i < (len & 7); ++i) {
        b |= static_cast<std::uint64_t>(in[full + i]) << (8 * i);
    }
    s.v3 ^= b;
    for (int r = 0; r < C; ++r) {
        s.round();
    }
    s.v0 ^= b;
    s.v2 ^= 0xee;
    for (int r = 0; r < D; ++r) {
        s.round();
    }
    Hash128 out;
    out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    for (int r = 0; r < D; ++r) {
        s.round();
    }
    out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return out;
}

} // namespace

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    return siphash128<1, 3>(k0, k1, bytes);
}

Hash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    return siphash128<2, 4>(k0, k1, bytes);
}

} // namespace merrowtalk::support
