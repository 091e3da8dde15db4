#pragma once

#include <string_view>
#include <thread>

namespace merrowtalk::support {

// Names `thread` after its job, as debuggers, `top -H` and crash reports show it; named by its
// creator, it carries the name before it runs. The system keeps at most 15 bytes; a longer name
// is cut there.
void name_thread(std::thread& thread, std::string_view name) noexcept;

} // namespace merrowtalk::support
