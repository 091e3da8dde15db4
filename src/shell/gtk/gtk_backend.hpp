#pragma once

#include "shell/backend.hpp"

#include <memory>

namespace merrowtalk::shell::gtk {

// The real platform: GTK 3, WebKitGTK 4.1 and X11.
std::unique_ptr<Backend> create_backend();

} // namespace merrowtalk::shell::gtk
