/*
 * Makes random version 4 UUIDs with libsodium and checks whether a text has the form of a UUID.
 */
#include "support/uuid.hpp"

#include <array>
#include <cstdint>
#include <sodium.h>

namespace merrowtalk::support {

std::string uuid_v4() {
    // A repeated call answers 1, which is no failure; only a negative result is.
    if (sodium_init() < 0) {
        std::abort();
    }
    std::array<std::uint8_t, 16> b{};
    randombytes_buf(b.data(), b.size());
    // The high half of byte 6 becomes the version digit: 0xB7 turns into 0x47.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits become 10, the variant: 0xFF turns into 0xBF.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

bool is_canonical_uuid(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    // Only the form counts: version and variant digits are not looked at.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

} // namespace merrowtalk::support
