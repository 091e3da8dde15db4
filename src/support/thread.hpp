#pragma once

#include "support/log.hpp"

#include <cstddef>
#include <functional>
#include <pthread.h>
#include <string_view>

namespace merrowtalk::support {

// A thread of the program's, joined when it goes (never left running behind its owner).
class Thread {
public:
    Thread() = default;
    ~Thread() { join(); }
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const { return started_; }
    // Waits for the thread to end; nothing when it has not started or was joined already.
    void join() noexcept;
    // Lets the thread end on its own: only for a thread that gives itself up.
    void detach() noexcept;
    // Whether the caller is this thread.
    bool is_current() const { return started_ && pthread_equal(pthread_self(), handle_) != 0; }
    pthread_t native_handle() const { return handle_; }

private:
    friend Thread start_thread(std::string_view name, std::function<void()> body, LogTopic topic,
                               std::size_t stack_bytes);
    pthread_t handle_{};
    bool started_ = false;
};

// Every thread of the program starts here. It carries `name` from its first instruction (15
// bytes at most are kept) and runs `body` guarded: what the body throws is logged once, as
// "<name> failed: <what>", and ends the thread rather than the program. `stack_bytes` above zero
// sets the size of its stack. Throws std::system_error when no thread can be made.
[[nodiscard]] Thread start_thread(std::string_view name, std::function<void()> body,
                                  LogTopic topic = LogTopic::shell, std::size_t stack_bytes = 0);

} // namespace merrowtalk::support
