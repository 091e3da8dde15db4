/*
 * Parses semantic version texts, writes them back and ranks them. Parsing cuts the text from the
 * right: build part, then pre-release part, then the three numbers, and a flaw in any of them
 * rejects the whole. Ranking relies on rules that parsing enforces, such as the absence of leading
 * zeros in numeric pre-release identifiers, so a version filled in by hand must keep them too.
 */
#include "support/semver.hpp"

#include <algorithm>
#include <charconv>

namespace merrowtalk::support {
namespace {

bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Accepts "0" but not "01", and returns nothing for a number that does not fit in 64 bits.
std::optional<std::uint64_t> parse_numeric(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// Splits at the dots and needs at least one character in each part, so an empty text, "a..b" and
// "a." are all refused. `numeric_rule` also bars leading zeros in all-digit parts: "01" fails as a
// pre-release but passes as a build identifier, and "0a" passes as both.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_rule) {
    std::vector<std::string> out;
    while (true) {
        auto dot = s.find('.');
        auto part = s.substr(0, dot);
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
            return std::nullopt;
        }
        if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') {
            return std::nullopt;
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) {
            return out;
        }
        s.remove_prefix(dot + 1);
    }
}

} // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // The build part comes off first because it may contain hyphens: in "1.0.0+a-b" the hyphen
    // starts no pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build) {
            return std::nullopt;
        }
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // The first hyphen is the separator; later ones belong to the identifiers, as in "1.0.0-x-y".
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(text.substr(dash + 1), true);
        if (!pre) {
            return std::nullopt;
        }
        v.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        auto n = parse_numeric(text.substr(0, dot));
        if (!n) {
            return std::nullopt;
        }
        *fields[i] = *n;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return v;
}

std::string SemVer::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) {
        s += (i == 0 ? "-" : ".") + pre_release[i];
    }
    for (std::size_t i = 0; i < build.size(); ++i) {
        s += (i == 0 ? "+" : ".") + build[i];
    }
    return s;
}

// Returns -1, 0 or 1. Build identifiers are not compared, so 0 does not mean that the texts are
// equal.
int compare_precedence(const SemVer& a, const SemVer& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) {
        return c;
    }
    if (int c = cmp(a.minor, b.minor)) {
        return c;
    }
    if (int c = cmp(a.patch, b.patch)) {
        return c;
    }
    // A version without pre-release identifiers ranks above one with them.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // Compares two booleans: for "1.0.0" against "1.0.0-rc" it is true against false, which
        // gives 1. Two releases give 0.
        return cmp(a.pre_release.empty(), b.pre_release.empty());
    }
    std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        bool xn = is_digits(x);
        bool yn = is_digits(y);
        if (xn && yn) {
            // Numeric identifiers have no leading zeros, so length orders first.
            if (int c = cmp(x.size(), y.size())) {
                return c;
            }
            // At equal length, text order is numeric order. Comparing as text also spares a
            // conversion that could overflow, since these identifiers may have any number of
            // digits.
            if (int c = x.compare(y)) {
                return c < 0 ? -1 : 1;
            }
        } else if (xn != yn) {
            // A numeric identifier ranks below one with letters or hyphens.
            return xn ? -1 : 1;
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared identifiers are equal, so the longer list ranks higher: "alpha" comes before
    // "alpha.1".
    return cmp(a.pre_release.size(), b.pre_release.size());
}

} // namespace merrowtalk::support
