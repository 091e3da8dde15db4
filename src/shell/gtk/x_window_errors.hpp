#pragma once

#include <gtk/gtk.h>

namespace merrowtalk::shell::gtk {

// Another client may destroy a window of the program (XDestroyWindow). Requests that the program
// made for that window before it heard of it then fail, and GDK ends a program on an X error it
// was not told to expect. The program's own top-level windows are known here, so that such
// failures are taken as the window being gone: those naming the window, and those that followed
// from the same requests, are dropped; every other error goes to GDK as before. Main thread.

// Adds the window, realized, to those watched (installs the error handler the first time).
void watch_x_window_errors(GdkWindow* window);
// The window is going the ordinary way: errors that name it are GDK's again.
void unwatch_x_window_errors(GdkWindow* window);
// The window was destroyed from outside: errors from requests made until now are dropped (they
// are collected at once).
void x_window_destroyed_from_outside(GdkWindow* window);

} // namespace merrowtalk::shell::gtk
