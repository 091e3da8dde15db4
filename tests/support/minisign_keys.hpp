#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace merrowtalk::testing {

// Padded Base64 (RFC 4648) of `bytes`.
std::string to_base64(std::string_view bytes);

// The parts of a minisign signature file, to be written out or tampered with.
struct SignatureFile {
    std::string algorithm = "ED";
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};

    std::string text() const;
    // What a manifest carries: the Base64 of the whole file.
    std::string base64() const { return to_base64(text()); }
};

// A minisign key pair made with libsodium for one test.
class MinisignTestKey {
public:
    MinisignTestKey();

    const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }
    std::string public_key_file(std::string_view algorithm = "Ed") const;
    // What the configuration carries: the Base64 of the whole key file.
    std::string public_key_base64() const { return to_base64(public_key_file()); }

    // Signs `bytes` (their BLAKE2b-512 digest when `prehashed`) and `trusted_comment`.
    SignatureFile sign(std::span<const std::uint8_t> bytes, std::string trusted_comment,
                       bool prehashed = true) const;
    SignatureFile sign(std::string_view bytes, std::string trusted_comment,
                       bool prehashed = true) const;
    // Signs the signature and the comment again, as minisign does for the global signature.
    void sign_globally(SignatureFile& file) const;

private:
    std::array<std::uint8_t, 8> key_id_{};
    std::array<std::uint8_t, 32> public_key_{};
    std::array<std::uint8_t, 64> secret_key_{};
};

// A key pair and a signature made by the minisign command line tool, an implementation of the
// format other than ours.
struct MinisignToolSignature {
    std::string public_key_base64;
    std::string signature_base64;
};
MinisignToolSignature sign_with_minisign_tool(const std::filesystem::path& file,
                                              const std::string& trusted_comment, bool legacy);

} // namespace merrowtalk::testing
