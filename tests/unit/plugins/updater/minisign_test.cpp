#include "plugins/updater/minisign.hpp"
#include "support/minisign_keys.hpp"
#include "support/test_app.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace merrowtalk::plugins::updater {
namespace {

using testing::MinisignTestKey;
using testing::SignatureFile;
using testing::to_base64;

constexpr const char* installer = "#!/bin/sh\necho installing\n";

struct Inputs {
    std::string public_key;
    std::string signature;
    std::string message = installer;
    std::string version = "1.11.0";
    bool require_version = true;
};

support::Expected<std::monostate, VerifyError> verify(const Inputs& in) {
    auto verifier = MinisignVerifier::create(in.public_key, in.signature);
    if (!verifier) {
        return verifier.error();
    }
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in.message.data()),
                                        in.message.size());
    // In two pieces, as a download delivers them.
    verifier->update(bytes.first(bytes.size() / 2));
    verifier->update(bytes.subspan(bytes.size() / 2));
    return verifier->finish(bytes, in.version, in.require_version);
}

struct VerifyCase {
    const char* name;
    std::function<void(Inputs&, const MinisignTestKey& key)> change;
    std::optional<VerifyFailure> failure;
};

TEST(Minisign, VerifiesOnlyWhatTheKeySignedForTheOfferedVersion) {
    const MinisignTestKey key;
    const MinisignTestKey other;
    auto signed_with = [](const MinisignTestKey& k, std::string comment, bool prehashed = true) {
        return [k, comment, prehashed](Inputs& in, const MinisignTestKey&) {
            in.signature = k.sign(in.message, comment, prehashed).base64();
        };
    };
    auto tampered = [](std::function<void(SignatureFile&)> edit) {
        return [edit](Inputs& in, const MinisignTestKey& k) {
            SignatureFile file = k.sign(in.message, "timestamp:1714564800\tversion:1.11.0");
            edit(file);
            in.signature = file.base64();
        };
    };
    const VerifyCase cases[] = {
        {"pre-hashed", [](Inputs&, const MinisignTestKey&) {}, std::nullopt},
        {"legacy", signed_with(key, "version:1.11.0", false), std::nullopt},
        {"version with v", signed_with(key, "version:v1.11.0"), std::nullopt},
        {"version field after others", signed_with(key, "timestamp:1\tfile:x.run\tversion:1.11.0"),
         std::nullopt},
        {"first version field counts", signed_with(key, "version:1.11.0\tversion:2.0.0"),
         std::nullopt},
        {"no version, not required",
         [&](Inputs& in, const MinisignTestKey& k) {
             in.signature = k.sign(in.message, "timestamp:1").base64();
             in.require_version = false;
         },
         std::nullopt},
        {"flipped byte", [](Inputs& in, const MinisignTestKey&) { in.message[3] ^= 0x01; },
         VerifyFailure::bad_signature},
        {"flipped byte, legacy",
         [](Inputs& in, const MinisignTestKey& k) {
             in.signature = k.sign(in.message, "version:1.11.0", false).base64();
             in.message[3] ^= 0x01;
         },
         VerifyFailure::bad_signature},
        {"another key", signed_with(other, "version:1.11.0"), VerifyFailure::key_mismatch},
        {"another key under this key's id",
         [&](Inputs& in, const MinisignTestKey& k) {
             SignatureFile file = other.sign(in.message, "version:1.11.0");
             file.key_id = k.key_id();
             in.signature = file.base64();
         },
         VerifyFailure::bad_signature},
        {"unknown signature algorithm",
         tampered([](SignatureFile& file) { file.algorithm = "EX"; }),
         VerifyFailure::unsupported_algorithm},
        {"unknown key algorithm",
         [](Inputs& in, const MinisignTestKey& k) {
             in.public_key = to_base64(k.public_key_file("ED"));
         },
         VerifyFailure::unsupported_algorithm},
        {"no version", signed_with(key, "timestamp:1714564800\tfile:x.run"),
         VerifyFailure::unsigned_version},
        {"version not at a field's start", signed_with(key, "file:version:1.11.0"),
         VerifyFailure::unsigned_version},
        {"other version", signed_with(key, "version:1.10.0"), VerifyFailure::version_mismatch},
        {"other build metadata", signed_with(key, "version:1.11.0+b1"),
         VerifyFailure::version_mismatch},
        {"tampered trusted comment",
         tampered([](SignatureFile& file) { file.trusted_comment = "version:1.11.0"; }),
         VerifyFailure::bad_global_signature},
        {"tampered global signature",
         tampered([](SignatureFile& file) { file.global_signature[0] ^= 0x80; }),
         VerifyFailure::bad_global_signature},
        {"signature not Base64",
         [](Inputs& in, const MinisignTestKey&) { in.signature = "not base64!"; },
         VerifyFailure::invalid_base64},
        {"signature Base64 without padding",
         [](Inputs& in, const MinisignTestKey&) {
             while (in.signature.ends_with('=')) {
                 in.signature.pop_back();
             }
             if (in.signature.size() % 4 == 0) {
                 in.signature.pop_back();
             }
         },
         VerifyFailure::invalid_base64},
        {"signature with a line break",
         [](Inputs& in, const MinisignTestKey&) { in.signature += "\n"; },
         VerifyFailure::invalid_base64},
        {"key not Base64", [](Inputs& in, const MinisignTestKey&) { in.public_key = "k e y"; },
         VerifyFailure::invalid_base64},
        {"signature not UTF-8",
         [](Inputs& in, const MinisignTestKey&) { in.signature = to_base64("\xC3\x28"); },
         VerifyFailure::not_utf8},
        {"key not UTF-8",
         [](Inputs& in, const MinisignTestKey&) { in.public_key = to_base64("\xED\xA0\x80"); },
         VerifyFailure::not_utf8},
        {"signature not a minisign file",
         [](Inputs& in, const MinisignTestKey&) { in.signature = to_base64("hello\n"); },
         VerifyFailure::malformed},
        {"empty signature", [](Inputs& in, const MinisignTestKey&) { in.signature.clear(); },
         VerifyFailure::malformed},
        {"signature without its global signature",
         [](Inputs& in, const MinisignTestKey& k) {
             std::string text = k.sign(in.message, "version:1.11.0").text();
             text.erase(text.rfind('\n', text.size() - 2) + 1);
             in.signature = to_base64(text);
         },
         VerifyFailure::malformed},
        {"signature line cut short",
         [](Inputs& in, const MinisignTestKey& k) {
             SignatureFile file = k.sign(in.message, "version:1.11.0");
             std::string text = file.text();
             auto start = text.find('\n') + 1;
             text.erase(start, 8);
             in.signature = to_base64(text);
         },
         VerifyFailure::malformed},
        {"key without its comment line",
         [](Inputs& in, const MinisignTestKey& k) {
             std::string text = k.public_key_file();
             in.public_key = to_base64(text.substr(text.find('\n') + 1));
         },
         VerifyFailure::malformed},
    };
    for (const auto& c : cases) {
        Inputs in;
        in.public_key = key.public_key_base64();
        in.signature = key.sign(in.message, "timestamp:1714564800\tversion:1.11.0").base64();
        c.change(in, key);
        auto result = verify(in);
        if (!c.failure) {
            EXPECT_TRUE(result) << c.name << ": " << result.error().text;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind, *c.failure) << c.name << ": " << result.error().text;
        }
    }
}

TEST(Minisign, AcceptsCarriageReturnsAndAMissingLastLineBreak) {
    const MinisignTestKey key;
    Inputs in;
    std::string key_text = key.public_key_file();
    key_text.pop_back();
    in.public_key = to_base64(key_text);
    std::string text = key.sign(in.message, "version:1.11.0").text();
    std::string crlf;
    for (char c : text) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    in.signature = to_base64(crlf);
    auto result = verify(in);
    EXPECT_TRUE(result) << result.error().text;
}

TEST(Minisign, VerifiesSignaturesMadeByTheMinisignTool) {
    testing::TempDir dir;
    auto file = dir.path() / "Merrowtalk_1.11.0_x86_64-setup.run";
    std::ofstream(file, std::ios::binary) << installer;
    for (bool legacy : {false, true}) {
        auto made = testing::sign_with_minisign_tool(file, "timestamp:1\tversion:1.11.0", legacy);
        Inputs in;
        in.public_key = made.public_key_base64;
        in.signature = made.signature_base64;
        auto verifier = MinisignVerifier::create(in.public_key, in.signature);
        ASSERT_TRUE(verifier) << verifier.error().text;
        EXPECT_EQ(verifier->prehashed(), !legacy);
        auto result = verify(in);
        EXPECT_TRUE(result) << (legacy ? "legacy: " : "") << result.error().text;

        in.message.back() ^= 0x01;
        result = verify(in);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, VerifyFailure::bad_signature);
    }
}

TEST(Minisign, ReadsTheConfiguredKeyFile) {
    // The key compiled into the program.
    auto key = decode_public_key(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjc4RDExMzMzMTM1RjA1RApSV1JkOERVeE14R0"
        "50eHhFUkZVTHgvY0Q5UWR0eXA3M2FyanZWd3dLL1N3MGY5a0UybEYwZDVIZQo=");
    ASSERT_TRUE(key) << key.error().text;
    // minisign prints the id as a little-endian number: B78D11333135F05D.
    EXPECT_EQ(key->key_id,
              (std::array<std::uint8_t, 8>{0x5D, 0xF0, 0x35, 0x31, 0x33, 0x11, 0x8D, 0xB7}));
}

TEST(Minisign, SortsFailuresIntoWrongSignaturesAndUnreadableInput) {
    for (auto kind : {VerifyFailure::not_utf8, VerifyFailure::unsupported_algorithm,
                      VerifyFailure::key_mismatch, VerifyFailure::bad_signature,
                      VerifyFailure::bad_global_signature, VerifyFailure::unsigned_version}) {
        EXPECT_TRUE(is_verification_failure(kind)) << static_cast<int>(kind);
    }
    for (auto kind : {VerifyFailure::invalid_base64, VerifyFailure::malformed,
                      VerifyFailure::version_mismatch}) {
        EXPECT_FALSE(is_verification_failure(kind)) << static_cast<int>(kind);
    }
}

TEST(Minisign, ReadsUtf8Strictly) {
    EXPECT_TRUE(is_utf8(""));
    EXPECT_TRUE(is_utf8("ascii"));
    EXPECT_TRUE(is_utf8("Мокс \xF0\x9F\x90\x9F"));
    for (const char* bad : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                            "\xF8\x88\x80\x80\x80", "\xE2\x82", "\xFF"}) {
        EXPECT_FALSE(is_utf8(bad)) << testing::to_base64(bad);
    }
}

} // namespace
} // namespace merrowtalk::plugins::updater
