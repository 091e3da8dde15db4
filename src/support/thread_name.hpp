#pragma once

#include <string_view>

namespace merrowtalk::support {

// Names the calling thread after its job, as debuggers, `top -H` and crash reports show it. The
// system keeps 15 bytes; a longer name is cut there.
void name_this_thread(std::string_view name);

} // namespace merrowtalk::support
