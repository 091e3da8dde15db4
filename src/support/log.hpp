#pragma once

#include <fmt/format.h>
#include <string_view>
#include <utility>

// The program's lines on standard error. Each names the component that speaks; event handlers
// report this way and carry on.
namespace merrowtalk::support {

enum class LogTopic {
    tray,
    mox,
    updates,
    localhost,
    async,
    shell,
    window_state,
    http,
    notification,
};

// Writes "<prefix><text>\n" with one write, so lines from several threads never interleave.
void log_line(LogTopic topic, std::string_view text);

template <class... Args>
void log_line(LogTopic topic, fmt::format_string<Args...> format, Args&&... args) {
    log_line(topic, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

} // namespace merrowtalk::support
