#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::support {

// A semantic version (SemVer 2.0.0). Build metadata is kept but takes no part in precedence.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;
};

// Precedence as SemVer 2.0.0 orders it: <0, 0 or >0. Build metadata is ignored.
int compare_precedence(const SemVer& a, const SemVer& b);

inline bool operator<(const SemVer& a, const SemVer& b) {
    return compare_precedence(a, b) < 0;
}
inline bool operator>(const SemVer& a, const SemVer& b) {
    return compare_precedence(a, b) > 0;
}
inline bool same_precedence(const SemVer& a, const SemVer& b) {
    return compare_precedence(a, b) == 0;
}

} // namespace merrowtalk::support
