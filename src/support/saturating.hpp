#pragma once

#include <cstdint>
#include <limits>

namespace merrowtalk::support {

// Adds one, staying at the largest value.
constexpr std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// Adds, staying at the largest value.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

} // namespace merrowtalk::support
