#pragma once

#include <pthread.h>
#include <string_view>

namespace merrowtalk::support {

// Names a thread after its job, as debuggers, `top -H` and crash reports show it. The system
// keeps at most 15 bytes; a longer name is cut there.

// The calling thread.
void name_this_thread(std::string_view name) noexcept;
// `thread`, by its creator.
void name_thread(pthread_t thread, std::string_view name) noexcept;

} // namespace merrowtalk::support
