#pragma once

#include "shell/window.hpp"
#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace merrowtalk::shell {
class AppHandle;
}

namespace merrowtalk::mox {

inline constexpr std::string_view overlay_page_path = "/mox-overlay.html";
inline constexpr const char* overlay_title = "Мокс";

// The chat page's URL with the path "/mox-overlay.html" and no query or fragment; none when the
// URL cannot be read as an absolute URL with a host.
[[nodiscard]] std::optional<std::string> overlay_page_url(std::string_view main_url);

// Builds the hidden, mouse-transparent mascot window beside "main", places it and attaches its
// event handler. A window that fails after it was built stays, without its event handler.
[[nodiscard]] Result<shell::Window> create_overlay_window(const shell::AppHandle& app);

} // namespace merrowtalk::mox
