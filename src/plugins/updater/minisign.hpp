#pragma once

#include "support/expected.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace merrowtalk::plugins::updater {

// Why a minisign verification failed.
enum class VerifyFailure {
    invalid_base64,        // the key's or the signature's text is not Base64
    not_utf8,              // it decodes to bytes that are not UTF-8 text
    malformed,             // the decoded text is not a well-formed minisign file
    unsupported_algorithm, // neither Ed25519 over the bytes nor over their BLAKE2b-512 digest
    key_mismatch,          // the signature names another key
    bad_signature,         // the signature does not verify over the bytes
    bad_global_signature,  // the trusted comment is not the one that was signed
    unsigned_version,      // the trusted comment names no version
    version_mismatch,      // it names another version than the one offered
};

struct VerifyError {
    VerifyFailure kind;
    std::string text; // for people; callers decide by `kind`
};

// A minisign public key: "Ed", the key id and the Ed25519 key.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// A minisign signature file.
struct MinisignSignature {
    bool prehashed = true; // "ED": signs the BLAKE2b-512 digest; "Ed": signs the bytes
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Both read the Base64 text of a whole minisign file, as the configuration and the manifest carry
// them.
[[nodiscard]] support::Expected<MinisignPublicKey, VerifyError>
decode_public_key(std::string_view base64_file);
[[nodiscard]] support::Expected<MinisignSignature, VerifyError>
decode_signature(std::string_view base64_file);

// The version a trusted comment names: the rest of its first tab-separated field that begins
// with "version:".
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// Whether a signed version is the offered one: after leading "v"s are dropped both must be the
// same semantic version, build metadata included; texts that are no versions must be equal.
bool same_signed_version(std::string_view signed_text, std::string_view offered);

// Verifies a signature over bytes that arrive in pieces: the digest of the pre-hashed form is
// computed as they come, so the end costs one signature check.
class MinisignVerifier {
public:
    // Reads the key and the signature and checks that the signature names the key.
    [[nodiscard]] static support::Expected<MinisignVerifier, VerifyError>
    create(std::string_view base64_public_key, std::string_view base64_signature);

    MinisignVerifier(MinisignVerifier&&) noexcept;
    MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
    ~MinisignVerifier();

    void update(std::span<const std::uint8_t> bytes);

    // Checks the signature over everything given to `update` (the legacy form reads `message`
    // itself, which must be those bytes), the global signature, and the signed version against
    // `version`. Without `require_version` a comment that names no version passes.
    [[nodiscard]] support::Expected<std::monostate, VerifyError>
    finish(std::span<const std::uint8_t> message, std::string_view version, bool require_version);

    bool prehashed() const { return signature_.prehashed; }

private:
    struct HashState;
    MinisignVerifier(MinisignPublicKey key, MinisignSignature signature);

    MinisignPublicKey key_;
    MinisignSignature signature_;
    std::unique_ptr<HashState> hash_;
};

// True for the failures that say the signature itself is wrong rather than unreadable.
bool is_verification_failure(VerifyFailure kind);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

} // namespace merrowtalk::plugins::updater
