#pragma once

#include "shell/geometry.hpp"

#include <gtk/gtk.h>

namespace merrowtalk::shell::gtk {

// A GDK monitor in the shell's terms: physical pixels, that is logical ones × its scale factor.
// `index` names a monitor whose model is unknown.
Monitor to_monitor(GdkMonitor* monitor, int index);

// The monitor's place in the display's list; 0 when it is not there.
int monitor_index(GdkDisplay* display, GdkMonitor* monitor);

} // namespace merrowtalk::shell::gtk
