#include "net/cookie_file.hpp"

#include <algorithm>
#include <charconv>

namespace merrowtalk::net {

Result<std::vector<std::string>> lasting_cookie_lines(std::string_view text, long long now) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || (line.front() == '#' && !line.starts_with("#HttpOnly_"))) {
            continue;
        }
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
            fields.push_back(rest.substr(0, tab));
            rest.remove_prefix(tab + 1);
        }
        fields.push_back(rest);
        long long expiry = 0;
        if (fields.size() != 7 ||
            std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), expiry).ec !=
                std::errc{} ||
            std::any_of(line.begin(), line.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; })) {
            return make_error("a line is not a cookie");
        }
        if (expiry > now) {
            lines.emplace_back(line);
        }
    }
    return lines;
}

} // namespace merrowtalk::net
