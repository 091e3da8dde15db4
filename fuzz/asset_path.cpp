// A request path to the key of the asset that answers it, with its percent-decoding: what any
// local program names in a request line to the asset server. The input is the path (without its
// query), looked up in the bundle the program serves.
#include "context/asset_resolver.hpp"
#include "context/asset_table.hpp"
#include "fuzz_support.hpp"
#include "support/percent.hpp"

#include <string>

using merrowtalk::fuzz::expect;
using namespace merrowtalk;

namespace {

// Strict check, written out here so that it does not lean on the code under test. The lead byte
// gives the length, the following bytes fill in the code point, and its range is judged at the
// end. Empty text passes.
bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            cp = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            cp = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            cp = lead & 0x07;
        } else {
            return false;
        }
        // Comes before the loop below, which would otherwise read past the end on a cut sequence.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            // Each following byte adds six bits: for c3 a9, 0x03 shifted is 0xc0, and with 0x29 it
            // makes 0xe9.
            cp = (cp << 6) | (next & 0x3f);
        }
        // Refuses overlong forms, surrogates and values past the last code point: e0 80 80 gives
        // 0, below 0x800, and ed a0 80 gives 0xd800.
        const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Every byte as "%XX", the case of the hexadecimal digits taken from the byte itself.
std::string percent_encode_all(std::string_view text) {
    static constexpr char upper[] = "0123456789ABCDEF";
    static constexpr char lower[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Odd bytes get lower case and even ones upper, so both cases are tried: 0x6f becomes
        // "%6f", 0x4a becomes "%4A".
        const char* digits = (byte & 1) != 0 ? lower : upper;
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path = fuzz::as_text(data, size);

    const std::string decoded = support::percent_decode(path);
    expect(decoded.size() <= path.size(), "decoding never lengthens the text");
    if (path.find('%') == std::string_view::npos) {
        expect(decoded == path, "text without escapes decodes to itself");
    }
    expect(support::percent_decode(percent_encode_all(path)) == path,
           "every escape of two hexadecimal digits decodes to its byte");

    const std::string key = context::asset_key_for_path(path);
    expect(key.starts_with('/'), "a key starts with a slash");
    expect(is_utf8(key), "a key is UTF-8");
    // The bare "/" is let through, since its only component is empty.
    if (key != "/") {
        std::string_view rest = std::string_view(key).substr(1);
        // "/a/b" yields "a", then "b". A key ending in a slash would leave an empty last component
        // and fail.
        while (true) {
            const std::size_t slash = rest.find('/');
            const std::string_view component = rest.substr(0, slash);
            expect(!component.empty() && component != ".",
                   "a key holds no empty and no \".\" component");
            if (slash == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(slash + 1);
        }
    }
    // Keys with a percent sign are left out, as a second lookup would decode them again: "/%2541"
    // decodes to "/%41", and that to "/A".
    if (key != "/" && key.find('%') == std::string::npos) {
        expect(context::asset_key_for_path(key) == key, "a key names itself");
    }
    expect(!context::content_type_for(key).empty(), "every key has a type");

    // Built on the first input and reused for all later ones.
    static const context::AssetTable table = assets::embedded_assets();
    const auto resolved = context::resolve_asset_key(table, path);
    expect(resolved.ok(), "the chat page answers whatever else is missing");
    expect(table.contains(*resolved), "only a key of the bundle is served");
    // An exact match must win over the fallback page.
    if (table.contains(key)) {
        expect(*resolved == key, "a key of the bundle is served as itself");
    }
    return 0;
}
