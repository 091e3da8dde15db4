// The minisign key and signature decoders, and the checks around a signature's trusted comment.
//
// The first byte chooses the form of the rest: odd, it is the Base64 text as the configuration
// and the manifest carry it (lines: key, signature); even, the files themselves (split at a line
// holding only "--"), encoded here, so that the fuzzer works on the files' own lines.
#include "plugins/updater/minisign.hpp"

#include "fuzz_support.hpp"

#include <sodium.h>
#include <string>

using merrowtalk::fuzz::expect;
using namespace merrowtalk::plugins::updater;

namespace {

std::string to_base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool sodium_ready = sodium_init() >= 0;
    expect(sodium_ready, "libsodium starts");
    if (size == 0) {
        return 0;
    }
    const std::string_view rest = merrowtalk::fuzz::as_text(data + 1, size - 1);
    std::string key_text;
    std::string signature_text;
    if ((data[0] & 1) != 0) {
        const auto [key, signature] = merrowtalk::fuzz::first_line(rest);
        key_text = key;
        signature_text = signature;
    } else {
        const std::size_t cut = rest.find("\n--\n");
        key_text = to_base64(rest.substr(0, cut));
        signature_text =
            to_base64(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 4));
    }

    (void)decode_public_key(key_text);
    if (auto signature = decode_signature(signature_text)) {
        expect(is_utf8(signature->trusted_comment), "a trusted comment is text");
        if (auto version = signed_version(signature->trusted_comment)) {
            expect(signature->trusted_comment.find(*version) != std::string::npos,
                   "the signed version is part of the comment");
            (void)same_signed_version(*version, "1.11.0");
            expect(same_signed_version(*version, *version), "a version is the same as itself");
        }
    }
    auto verifier = MinisignVerifier::create(key_text, signature_text);
    if (verifier) {
        static constexpr std::uint8_t message[] = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h'};
        verifier->update(message);
        (void)verifier->finish(message, "1.11.0", true);
    }
    return 0;
}
