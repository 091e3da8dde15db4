#pragma once

#include "support/guarded.hpp"
#include "support/log.hpp"
#include "support/thread_name.hpp"

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace merrowtalk::support {

// Starts a thread that carries `name` (15 bytes at most are kept) from its first instruction and
// runs `body` guarded: what it throws is logged once, as "<name> failed: <what>", and the thread
// ends instead of the program. Its creator joins it.
template <class F>
[[nodiscard]] std::thread start_thread(std::string_view name, F&& body,
                                       LogTopic topic = LogTopic::shell) {
    return std::thread([name = std::string(name), body = std::forward<F>(body), topic]() mutable {
        name_this_thread(name);
        guarded(name.c_str(), body, topic);
    });
}

} // namespace merrowtalk::support
