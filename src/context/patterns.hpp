#pragma once

#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::context {

// A URL split into the parts that patterns compare. Scheme and host are lower case; the port is
// empty when absent or the scheme's default; query and fragment are without their "?" and "#".
struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    std::string host;
    std::string port;
    std::string path;
    std::string query;
    std::string fragment;
    bool has_authority = false;
};

// Strict reading: anything unusual (spaces, control bytes, percent-escapes or non-ASCII in the
// host, a bad port) is not a URL, so it can never be taken for an allowed one.
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);

// The port that a scheme's URLs mean when they name none; empty for a scheme without one.
[[nodiscard]] std::string_view default_port(std::string_view scheme);

// Window and web-view label patterns: "*" any run, "?" one character, "[...]" a set with ranges
// and "!" or "^" negation. Case-sensitive; no escapes ("[*]" matches a star).
class GlobPattern {
public:
    [[nodiscard]] static Result<GlobPattern> compile(std::string_view text);

    [[nodiscard]] bool matches(std::string_view text) const;
    const std::string& source() const { return source_; }

private:
    struct Range {
        char32_t low;
        char32_t high;
    };
    struct Token {
        enum class Kind { literal, any_one, any_run, set };
        Kind kind = Kind::literal;
        char32_t ch = 0;
        bool negated = false;
        std::vector<Range> ranges;
    };

    static bool token_matches(const Token& token, char32_t ch);

    std::string source_;
    std::vector<Token> tokens_;
    bool literal_ = true;
};

// A URL pattern in the dialect of the access tables: each part compared on its own, "*" standing
// for any run of characters within that part.
class UrlPattern {
public:
    // Reads a pattern such as "http://localhost:44548" or "https://host/*". Missing or empty
    // query and fragment, and a missing, empty or "/" path, match anything; a missing user name
    // or password matches anything; a missing port means the scheme's default.
    [[nodiscard]] static Result<UrlPattern> compile(std::string_view text);

    [[nodiscard]] bool matches(const Url& url) const;
    // Text that is not a URL matches nothing.
    [[nodiscard]] bool matches(std::string_view url) const;
    const std::string& source() const { return source_; }

private:
    // One part: the pieces between the "*"s; a single piece means an exact comparison.
    struct Part {
        std::vector<std::string> pieces;
        bool matches(std::string_view text) const;
    };

    std::string source_;
    Part scheme_;
    Part username_;
    Part password_;
    Part host_;
    Part port_;
    Part path_;
    Part query_;
    Part fragment_;
};

} // namespace merrowtalk::context
