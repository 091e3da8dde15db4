/*
 * Produces minisign keys and signatures in two ways: in memory with libsodium, or by running the
 * minisign command line tool. A test key signs the content first and then the signature together
 * with the trusted comment, filling a SignatureFile that is turned into text only on request. Its
 * fields can be changed in between; after a change to the signature or the comment, the global
 * signature matches again only once sign_globally() has been called.
 */
#include "support/minisign_keys.hpp"

#include "support/test_app.hpp"

#include <cstdlib>
#include <fstream>
#include <sodium.h>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace merrowtalk::testing {
namespace {

std::string bytes_text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::string to_base64(std::string_view bytes) {
    // The length from libsodium includes a terminating zero: three bytes need 4 characters plus 1,
    // and the resize below brings 5 back to 4.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

std::string SignatureFile::text() const {
    // Two algorithm characters, 8 bytes of key id and 64 of signature make 74 bytes, or 100 Base64
    // characters.
    std::string line1 = algorithm + bytes_text(key_id.data(), key_id.size()) +
                        bytes_text(signature.data(), signature.size());
    return "untrusted comment: signature from a test key\n" + to_base64(line1) +
           "\ntrusted comment: " + trusted_comment + "\n" +
           to_base64(bytes_text(global_signature.data(), global_signature.size())) + "\n";
}

MinisignTestKey::MinisignTestKey() {
    // libsodium returns 1 when it is already initialised, so only a negative result is a failure
    // and many keys can be made in one process.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
}

std::string MinisignTestKey::public_key_file(std::string_view algorithm) const {
    // The layout is 2 + 8 + 32 = 42 bytes, which encode to 56 characters without padding. The
    // algorithm is a parameter so that a caller can write a different mark before the same key.
    std::string line = std::string(algorithm) + bytes_text(key_id_.data(), key_id_.size()) +
                       bytes_text(public_key_.data(), public_key_.size());
    return "untrusted comment: minisign public key of a test\n" + to_base64(line) + "\n";
}

SignatureFile MinisignTestKey::sign(std::span<const std::uint8_t> bytes,
                                    std::string trusted_comment, bool prehashed) const {
    SignatureFile file;
    // The mark tells a verifier what was signed: "ED" for the digest, "Ed" for the bytes
    // themselves. It has to agree with the branch below.
    file.algorithm = prehashed ? "ED" : "Ed";
    file.key_id = key_id_;
    file.trusted_comment = std::move(trusted_comment);
    if (prehashed) {
        std::array<std::uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest{};
        // Unkeyed BLAKE2b at its full 64 bytes; the signature then covers this digest instead of
        // the content.
        crypto_generichash_blake2b(digest.data(), digest.size(), bytes.data(), bytes.size(),
                                   nullptr, 0);
        crypto_sign_detached(file.signature.data(), nullptr, digest.data(), digest.size(),
                             secret_key_.data());
    } else {
        crypto_sign_detached(file.signature.data(), nullptr, bytes.data(), bytes.size(),
                             secret_key_.data());
    }
    // Must come last, since it signs the signature and comment set above.
    sign_globally(file);
    return file;
}

SignatureFile MinisignTestKey::sign(std::string_view bytes, std::string trusted_comment,
                                    bool prehashed) const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                std::move(trusted_comment), prehashed);
}

void MinisignTestKey::sign_globally(SignatureFile& file) const {
    // The message is the 64 raw signature bytes followed by the comment, without its "trusted
    // comment: " label or newline; a 10-character comment gives 74 bytes. The algorithm and key id
    // are not covered.
    std::vector<std::uint8_t> signed_part(file.signature.begin(), file.signature.end());
    signed_part.insert(signed_part.end(), file.trusted_comment.begin(), file.trusted_comment.end());
    crypto_sign_detached(file.global_signature.data(), nullptr, signed_part.data(),
                         signed_part.size(), secret_key_.data());
}

MinisignToolSignature sign_with_minisign_tool(const std::filesystem::path& file,
                                              const std::string& trusted_comment, bool legacy) {
    TempDir dir;
    auto public_key = dir.path() / "key.pub";
    auto secret_key = dir.path() / "key.sec";
    auto signature = dir.path() / "file.minisig";
    auto run = [](const std::string& command) {
        // Input comes from /dev/null, so a prompt meets end of file instead of hanging the test.
        if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0) {
            throw std::runtime_error("minisign failed: " + command);
        }
    };
    // -W creates the key without a password, so the signing step below needs no input.
    run("minisign -G -W -p '" + public_key.string() + "' -s '" + secret_key.string() + "'");
    // -l asks for the legacy form, which signs the file's bytes rather than their digest. The file
    // path and the comment are single-quoted for the shell, so neither may contain a single quote.
    run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + secret_key.string() +
        "' -m '" + file.string() + "' -x '" + signature.string() + "' -t '" + trusted_comment +
        "'");
    return {to_base64(read_all(public_key)), to_base64(read_all(signature))};
}

} // namespace merrowtalk::testing
