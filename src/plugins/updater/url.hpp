#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace merrowtalk::plugins::updater {

// An absolute URL as a browser would read it: scheme and host lower-case, a port equal to the
// scheme's default dropped, an empty password counted as none, and a bare "?" or "#" kept as an
// empty query or fragment.
struct ParsedUrl {
    std::string scheme;
    std::string user;
    std::optional<std::string> password;
    std::string host;
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Parses an absolute URL with a host; nothing when it is not one. Curl's URL parser does the work;
// the text is first brought into the form a browser would read it as (surrounding spaces and
// controls trimmed, tabs and line breaks dropped, backslashes and repeated slashes of special
// schemes, "%2e" dot segments, path characters a browser percent-encodes). Curl still refuses a few
// URLs that a browser would repair, such as a host with spaces.
std::optional<ParsedUrl> parse_url(std::string_view text);

// The URL written out as a browser writes it. Curl is handed this, never the text that was read:
// it reads some texts otherwise (a backslash ends a browser's host, not curl's), and then a
// request would go elsewhere than where the reading said.
std::string url_text(const ParsedUrl& url);

} // namespace merrowtalk::plugins::updater
