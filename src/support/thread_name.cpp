#include "support/thread_name.hpp"

#include <algorithm>
#include <array>
#include <pthread.h>

namespace merrowtalk::support {

void name_this_thread(std::string_view name) {
    std::array<char, 16> held{};
    const std::size_t length = std::min(name.size(), held.size() - 1);
    std::copy_n(name.data(), length, held.data());
    // Naming only helps whoever looks at the process; a failure changes nothing else.
    (void)pthread_setname_np(pthread_self(), held.data());
}

} // namespace merrowtalk::support
