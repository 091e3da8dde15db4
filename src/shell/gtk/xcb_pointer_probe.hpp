#pragma once

#include "shell/backend.hpp"

#include <memory>
#include <string>

namespace merrowtalk::shell::gtk {

// A probe with an xcb connection of its own to the X display `display_name`. xcb, unlike Xlib,
// reports a broken connection as an error instead of ending the process from the calling thread.
// None when the display cannot be reached.
std::unique_ptr<PointerProbe> open_xcb_pointer_probe(const std::string& display_name);

} // namespace merrowtalk::shell::gtk
