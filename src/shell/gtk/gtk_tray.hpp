#pragma once

#include "shell/backend.hpp"

#include <memory>

namespace merrowtalk::shell::gtk {

// A tray icon through the desktop's StatusNotifier host. Fails when the session has no such host.
Result<std::unique_ptr<NativeTray>> create_gtk_tray(const TrayAttributes& attributes);

} // namespace merrowtalk::shell::gtk
