#pragma once

#include "shell/window.hpp"

#include <memory>
#include <string>

namespace merrowtalk::shell {
class AppHandle;
class NativeWindow;
} // namespace merrowtalk::shell

namespace merrowtalk::mox {

// The overlay window's event handler: while the overlay is enabled, a close request hides the
// mascot instead (the user's hide); a change of scale factor asks for a new placement.
void on_overlay_window_event(const shell::AppHandle& app, const shell::Window& window,
                             const shell::WindowEvent& event);

// The handler as the window keeps it. It holds the application and the window weakly: the
// window's own handler must not keep either alive.
[[nodiscard]] shell::WindowEventHandler overlay_window_event_handler(const shell::AppHandle& app,
                                                                     const shell::Window& window);

// Lets the overlay web view load only its own page, compared byte for byte.
[[nodiscard]] bool allow_overlay_navigation(const std::string& page_url,
                                            const std::string& requested_url);

// Refuses every new window the overlay page asks for; nothing opens, not even in the browser.
void refuse_overlay_new_window(const std::string& requested_url);

} // namespace merrowtalk::mox
