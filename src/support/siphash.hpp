#pragma once

#include <cstdint>
#include <string_view>

namespace merrowtalk::support {

struct Hash128 {
    std::uint64_t h1 = 0;
    std::uint64_t h2 = 0;
};

// SipHash-1-3 with 128-bit output over the bytes as they are (no length prefix).
Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// SipHash-2-4, 128-bit output; kept beside 1-3 so both can be checked against the reference
// vectors.
Hash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

} // namespace merrowtalk::support
