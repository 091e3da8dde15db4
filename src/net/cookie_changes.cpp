#include "net/cookie_changes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

namespace merrowtalk::net {
namespace {

constexpr std::string_view http_only_prefix = "#HttpOnly_";
constexpr std::size_t field_count = 7;
constexpr std::size_t expiry_field = 4;

// The seven fields of a line, or none when it has another shape.
std::optional<std::array<std::string_view, field_count>> fields_of(std::string_view line) {
    std::array<std::string_view, field_count> fields;
    for (std::size_t i = 0; i < field_count; ++i) {
        const std::size_t tab = line.find('\t');
        if ((tab == std::string_view::npos) != (i + 1 == field_count)) {
            return std::nullopt;
        }
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    return fields;
}

// What names one cookie in a jar: its domain (with or without the HttpOnly mark), whether it
// also serves subdomains, its path and its name.
using Key = std::tuple<std::string, std::string, std::string, std::string>;

std::optional<Key> key_of(std::string_view line) {
    auto fields = fields_of(line);
    if (!fields) {
        return std::nullopt;
    }
    std::string_view domain = (*fields)[0];
    if (domain.starts_with(http_only_prefix)) {
        domain.remove_prefix(http_only_prefix.size());
    }
    std::string lowered(domain);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return Key{lowered, std::string((*fields)[1]), std::string((*fields)[2]),
               std::string((*fields)[5])};
}

// `line` with an expiry long past: set into a jar, it takes the place of the cookie of the same
// name and then goes.
std::string expired(std::string_view line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < expiry_field; ++i) {
        start = line.find('\t', start) + 1;
    }
    const std::size_t end = line.find('\t', start);
    std::string out(line.substr(0, start));
    out += "1";
    out += line.substr(end);
    return out;
}

} // namespace

std::vector<std::string> cookie_changes(const std::vector<std::string>& before,
                                        const std::vector<std::string>& after) {
    std::set<Key> kept;
    for (const auto& line : after) {
        if (auto key = key_of(line)) {
            kept.insert(*key);
        }
    }
    std::vector<std::string> changes;
    for (const auto& line : before) {
        auto key = key_of(line);
        if (key && !kept.contains(*key)) {
            changes.push_back(expired(line));
        }
    }
    const std::set<std::string_view> unchanged(before.begin(), before.end());
    for (const auto& line : after) {
        if (key_of(line) && !unchanged.contains(line)) {
            changes.push_back(line);
        }
    }
    return changes;
}

bool cookie_line_alive(const std::string& line, long long now) {
    auto fields = fields_of(line);
    if (!fields) {
        return false;
    }
    const std::string_view text = (*fields)[expiry_field];
    long long expiry = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), expiry).ec != std::errc{}) {
        return false;
    }
    return expiry == 0 || expiry > now;
}

} // namespace merrowtalk::net
