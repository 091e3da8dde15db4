#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <string_view>

namespace merrowtalk::shell {
class AppHandle;
class Window;
} // namespace merrowtalk::shell

// The overlay page's word on how it is doing, and the chat page's retry after it failed.
namespace merrowtalk::mox {

// Records the acknowledgement only when it names the current epoch and revision; a sync runs
// either way.
[[nodiscard]] Status mox_overlay_ready(const shell::Window& window, const shell::AppHandle& app,
                                       std::string_view epoch, std::uint64_t revision);

// Marks the overlay failed and hides the calling overlay window.
[[nodiscard]] Status mox_overlay_error(const shell::Window& window, const shell::AppHandle& app);

// Leaves the failed state (other states stay) and reloads the overlay page if its window exists.
[[nodiscard]] Status mox_retry_overlay(const shell::Window& window, const shell::AppHandle& app);

} // namespace merrowtalk::mox
