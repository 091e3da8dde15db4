/*
 * Builds a complete line from a topic's prefix, the text and a line break, then hands it to
 * standard error in a single call.
 */
#include "support/log.hpp"

#include <cstdio>
#include <string>

namespace merrowtalk::support {
namespace {

std::string_view prefix_of(LogTopic topic) {
    switch (topic) {
    case LogTopic::tray:
        return "[tray] ";
    case LogTopic::mox:
        return "[mox] ";
    case LogTopic::updates:
        return "[updates] ";
    case LogTopic::localhost:
        return "[localhost] ";
    case LogTopic::async:
        return "[async] ";
    case LogTopic::shell:
        return "[shell] ";
    case LogTopic::window_state:
        return "[window-state] ";
    case LogTopic::http:
        return "[http] ";
    case LogTopic::notification:
        return "[notification] ";
    }
    // Reached only by a value that matches no enumerator; such a line goes out without a prefix.
    return "";
}

} // namespace

void log_line(LogTopic topic, std::string_view text) {
    const std::string_view prefix = prefix_of(topic);
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    // Line breaks within the text are kept, so only its first line bears the prefix.
    line.append(prefix).append(text).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace merrowtalk::support
