#include "support/thread_name.hpp"

#include <algorithm>
#include <array>
#include <pthread.h>

namespace merrowtalk::support {
namespace {

void set_name(pthread_t thread, std::string_view name) noexcept {
    // 15 bytes and the terminating NUL: the most the kernel keeps.
    std::array<char, 16> text{};
    const std::size_t length = std::min(name.size(), text.size() - 1);
    std::copy_n(name.begin(), length, text.begin());
    // A thread without a name works the same: the result only matters to people.
    (void)pthread_setname_np(thread, text.data());
}

} // namespace

void name_this_thread(std::string_view name) noexcept {
    set_name(pthread_self(), name);
}

void name_thread(pthread_t thread, std::string_view name) noexcept {
    set_name(thread, name);
}

} // namespace merrowtalk::support
