/*
 * Decodes minisign key and signature files and verifies an installer against them with libsodium.
 * Both files arrive as Base64 text that wraps a few lines, one or two of which are Base64 again. A
 * verifier is created from the pair, fed the installer's bytes in order and then finished, which
 * consumes the running hash. The final step checks the file's signature, then the signature over
 * the trusted comment, and only then relies on the version that the comment names. Each failure
 * carries a kind for callers to decide by and a text for people.
 */
#include "plugins/updater/minisign.hpp"

#include "support/semver.hpp"

#include <algorithm>
#include <sodium.h>
#include <vector>

namespace merrowtalk::plugins::updater {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Algorithm tag, key id, then the Ed25519 key: 42 bytes. The signature below has the same ten
// leading bytes before its 64, which is why both decoders copy from offsets 2 and 10.
constexpr std::size_t public_key_bytes = 2 + 8 + 32;
constexpr std::size_t signature_bytes = 2 + 8 + 64;

VerifyError failure(VerifyFailure kind, std::string text) {
    return VerifyError{kind, std::move(text)};
}

// sodium_init returns 0 the first time and 1 when the library is already running, so only a
// negative result is a failure and repeated calls are fine.
bool sodium_ready() {
    return sodium_init() >= 0;
}

// Strict padded Base64 (RFC 4648), nothing else in the text.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    // An upper bound for the decoded size: 8 characters give room for 9 bytes and decode to at
    // most 6. The true length replaces it below.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // The first null pointer means that no characters are skipped, so a line break inside the text
    // is an error. The second, for the end position, makes the call fail unless the whole text was
    // consumed.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The file's lines without their line ends; the line break after the last line is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so the caller must keep that string alive while it uses the
    // lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        // When no line break is left, `end` is npos and substr takes all the rest. "a\r\nb" thus
        // gives "a" and "b".
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    // Blank lines at the end are dropped so that they do not upset the callers' exact line counts.
    // Blank lines in the middle stay and do count.
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// Outer Base64, then UTF-8, then the lines of the file.
support::Expected<std::string, VerifyError> decode_file(std::string_view base64_file,
                                                        const char* what) {
    auto bytes = from_base64(base64_file);
    if (!bytes) {
        return failure(VerifyFailure::invalid_base64, std::string(what) + " is not Base64");
    }
    std::string text(bytes->begin(), bytes->end());
    if (!is_utf8(text)) {
        return failure(VerifyFailure::not_utf8, std::string(what) + " is not UTF-8 text");
    }
    return text;
}

// Reads two bytes without a length check; callers compare the decoded size with the expected one
// first. The result is a view into `bytes`.
std::string_view algorithm_of(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), 2};
}

} // namespace

// Reads the sequence length from the lead byte, gathers six bits from each following byte and then
// judges the resulting code point. E2 82 AC gives 0x2, then 0x82, then 0x20AC, which is above the
// three-byte minimum of 0x800 and passes. Empty text is valid.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t min = 0;
        char32_t code = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            min = 0x80;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            min = 0x800;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            min = 0x10000;
            code = c & 0x07;
        } else {
            // Reached by a continuation byte in the lead position and by F8 to FF, which begin no
            // valid sequence.
            return false;
        }
        // Guards the loop below against reading past the end when the text breaks off inside a
        // sequence.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // `min` catches overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to
        // 0xD800, a surrogate, and is refused too.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

support::Expected<MinisignPublicKey, VerifyError> decode_public_key(std::string_view base64_file) {
    auto text = decode_file(base64_file, "the public key");
    if (!text) {
        return text.error();
    }
    auto lines = lines_of(*text);
    // A key file is exactly two lines: the comment, whose content after the prefix is ignored, and
    // the key.
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
        return failure(VerifyFailure::malformed, "the public key is not a minisign key file");
    }
    auto bytes = from_base64(lines[1]);
    if (!bytes || bytes->size() != public_key_bytes) {
        return failure(VerifyFailure::malformed, "the public key line is not a minisign key");
    }
    // The key's tag is "Ed" for both signature forms; only the signature's own tag tells the
    // pre-hashed form from the legacy one.
    if (algorithm_of(*bytes) != "Ed") {
        return failure(VerifyFailure::unsupported_algorithm,
                       "the public key is for an unsupported signature algorithm");
    }
    MinisignPublicKey key;
    std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

support::Expected<MinisignSignature, VerifyError> decode_signature(std::string_view base64_file) {
    auto text = decode_file(base64_file, "the signature");
    if (!text) {
        return text.error();
    }
    auto lines = lines_of(*text);
    // The four lines are the untrusted comment, the file's signature, the trusted comment and the
    // global signature over the two before it.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        return failure(VerifyFailure::malformed, "the signature is not a minisign signature file");
    }
    auto bytes = from_base64(lines[1]);
    auto global = from_base64(lines[3]);
    if (!bytes || bytes->size() != signature_bytes || !global || global->size() != 64) {
        return failure(VerifyFailure::malformed, "the signature lines are not minisign signatures");
    }
    MinisignSignature signature;
    auto algorithm = algorithm_of(*bytes);
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm == "Ed") {
        signature.prehashed = false;
    } else {
        return failure(VerifyFailure::unsupported_algorithm,
                       "the signature uses an unsupported algorithm");
    }
    std::copy_n(bytes->begin() + 2, signature.key_id.size(), signature.key_id.begin());
    std::copy_n(bytes->begin() + 10, signature.signature.size(), signature.signature.begin());
    // The prefix is cut off because the global signature covers only the comment text after it.
    // Keeping it here would make `finish` reject good signatures.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy_n(global->begin(), signature.global_signature.size(),
                signature.global_signature.begin());
    return signature;
}

// For "timestamp:1<tab>version:1.2.0" the first field is passed over and "1.2.0" is returned. The
// view points into the argument. A bare "version:" yields an empty text, not nullopt, and so
// counts as naming a version.
std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view field_name = "version:";
    while (true) {
        auto tab = trusted_comment.find('\t');
        std::string_view field = trusted_comment.substr(0, tab);
        if (field.starts_with(field_name)) {
            return field.substr(field_name.size());
        }
        if (tab == std::string_view::npos) {
            return std::nullopt;
        }
        trusted_comment.remove_prefix(tab + 1);
    }
}

bool same_signed_version(std::string_view signed_text, std::string_view offered) {
    auto without_v = [](std::string_view text) {
        while (text.starts_with('v')) {
            text.remove_prefix(1);
        }
        return text;
    };
    auto a = support::SemVer::parse(without_v(signed_text));
    auto b = support::SemVer::parse(without_v(offered));
    if (a && b) {
        // The fields are compared one by one because semantic version precedence ignores build
        // metadata, and 1.2.0+a must not pass for 1.2.0+b.
        return a->major == b->major && a->minor == b->minor && a->patch == b->patch &&
               a->pre_release == b->pre_release && a->build == b->build;
    }
    // Compares the untouched texts, with any leading "v" still in place. If just one of them
    // parsed they cannot be equal, so the answer is false.
    return signed_text == offered;
}

// Defined here so that the header does not need libsodium.
struct MinisignVerifier::HashState {
    crypto_generichash_blake2b_state state;
};

MinisignVerifier::MinisignVerifier(MinisignPublicKey key, MinisignSignature signature)
    : key_(key), signature_(std::move(signature)), hash_(std::make_unique<HashState>()) {
    // No key is used, and the 64-byte output length must equal the digest length asked for in
    // `finish`. The state is set up for the legacy form as well, where it stays unused.
    crypto_generichash_blake2b_init(&hash_->state, nullptr, 0,
                                    crypto_generichash_blake2b_BYTES_MAX);
}

// These are defaulted here because destroying the unique_ptr needs the complete HashState. A
// moved-from verifier has no hash state left and must not be updated or finished.
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

support::Expected<MinisignVerifier, VerifyError>
MinisignVerifier::create(std::string_view base64_public_key, std::string_view base64_signature) {
    // The library has to be initialised before its other functions are used, so this precedes all
    // decoding.
    if (!sodium_ready()) {
        return failure(VerifyFailure::bad_signature, "the signature library cannot start");
    }
    auto key = decode_public_key(base64_public_key);
    if (!key) {
        return key.error();
    }
    auto signature = decode_signature(base64_signature);
    if (!signature) {
        return signature.error();
    }
    // The id is only a label in both files. Comparing it gives a clearer error early; the proof
    // that the key fits comes in `finish`.
    if (signature->key_id != key->key_id) {
        return failure(VerifyFailure::key_mismatch, "the signature was made with another key");
    }
    return MinisignVerifier(*key, std::move(*signature));
}

void MinisignVerifier::update(std::span<const std::uint8_t> bytes) {
    // The legacy form signs the bytes themselves, so there is nothing to accumulate and the caller
    // must keep them for `finish`.
    if (signature_.prehashed && !bytes.empty()) {
        crypto_generichash_blake2b_update(&hash_->state, bytes.data(), bytes.size());
    }
}

// Call this once, after the last `update`, because finalising ends the hash state. In the
// pre-hashed form `message` is not read; the result rests on the bytes that `update` received.
support::Expected<std::monostate, VerifyError>
MinisignVerifier::finish(std::span<const std::uint8_t> message, std::string_view version,
                         bool require_version) {
    int verified = -1;
    if (signature_.prehashed) {
        std::array<std::uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest{};
        crypto_generichash_blake2b_final(&hash_->state, digest.data(), digest.size());
        verified = crypto_sign_verify_detached(signature_.signature.data(), digest.data(),
                                               digest.size(), key_.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature_.signature.data(), message.data(),
                                               message.size(), key_.key.data());
    }
    if (verified != 0) {
        return failure(VerifyFailure::bad_signature, "the signature does not match the file");
    }

    // The global signature covers the 64 signature bytes followed directly by the comment, which
    // ties this comment to this signature. The two are joined in the same order here.
    std::vector<std::uint8_t> signed_part(signature_.signature.begin(), signature_.signature.end());
    signed_part.insert(signed_part.end(), signature_.trusted_comment.begin(),
                       signature_.trusted_comment.end());
    if (crypto_sign_verify_detached(signature_.global_signature.data(), signed_part.data(),
                                    signed_part.size(), key_.key.data()) != 0) {
        return failure(VerifyFailure::bad_global_signature,
                       "the trusted comment does not match its signature");
    }

    // The comment is read only after its signature has passed; before that the version in it would
    // prove nothing.
    auto named = signed_version(signature_.trusted_comment);
    if (!named) {
        if (require_version) {
            return failure(VerifyFailure::unsigned_version,
                           "the signature's trusted comment names no version");
        }
        return std::monostate{};
    }
    // A version that is named must match even when `require_version` is false; the flag only
    // excuses its absence.
    if (!same_signed_version(*named, version)) {
        return failure(VerifyFailure::version_mismatch,
                       "the signed version " + std::string(*named) +
                           " is not the offered version " + std::string(version));
    }
    return std::monostate{};
}

bool is_verification_failure(VerifyFailure kind) {
    // There is no default case, so a compiler can warn when a new enumerator is not sorted into
    // either group. The return after the switch covers values outside the enumeration.
    switch (kind) {
    case VerifyFailure::not_utf8:
    case VerifyFailure::unsupported_algorithm:
    case VerifyFailure::key_mismatch:
    case VerifyFailure::bad_signature:
    case VerifyFailure::bad_global_signature:
    case VerifyFailure::unsigned_version:
        return true;
    case VerifyFailure::invalid_base64:
    case VerifyFailure::malformed:
    case VerifyFailure::version_mismatch:
        return false;
    }
    return false;
}

} // namespace merrowtalk::plugins::updater
