#pragma once

#include "support/log.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace merrowtalk::support {

// Logs "<where> failed[: <what>]"; a line that cannot even be made (no memory) is lost.
inline void log_failure(LogTopic topic, const char* where, const char* what) noexcept {
    try {
        std::string line(where);
        line += " failed";
        if (what) {
            line += ": ";
            line += what;
        }
        log_line(topic, std::string_view(line));
    } catch (...) {
        // Nothing is left to tell it with.
    }
}

// Runs code at an edge that no exception may cross (a C callback, a thread's entry, a queued job):
// one that would is logged once, as "<where> failed: <what>", and the edge carries on.
template <class F>
void guarded(const char* where, F&& body, LogTopic topic = LogTopic::shell) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        log_failure(topic, where, e.what());
    } catch (...) {
        log_failure(topic, where, nullptr);
    }
}

// The same for a callback that answers: `fallback` when the body failed.
template <class R, class F>
R guarded_or(R fallback, const char* where, F&& body, LogTopic topic = LogTopic::shell) noexcept {
    R answer = fallback;
    guarded(
        where, [&] { answer = std::forward<F>(body)(); }, topic);
    return answer;
}

} // namespace merrowtalk::support
