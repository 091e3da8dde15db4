/*
 * Turns GDK's monitors, which are measured in logical pixels, into the shell's description in
 * physical ones, and finds a monitor's place in its display's list. That place is the index from
 * which a monitor without a model name gets its name.
 */
#include "shell/gtk/gdk_monitors.hpp"

#include <cstdint>
#include <string>

namespace merrowtalk::shell::gtk {

Monitor to_monitor(GdkMonitor* monitor, int index) {
    Monitor m;
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model && *model ? model : "monitor-" + std::to_string(index);
    int scale = gdk_monitor_get_scale_factor(monitor);
    m.scale_factor = scale > 0 ? scale : 1;
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    // At scale 2, a logical 1920×1080 monitor at x 1280 becomes 3840×2160 at x 2560.
    m.position = {geometry.x * scale, geometry.y * scale};
    m.size = {static_cast<std::uint32_t>(geometry.width * scale),
              static_cast<std::uint32_t>(geometry.height * scale)};
    m.work_area_position = {work.x * scale, work.y * scale};
    m.work_area_size = {static_cast<std::uint32_t>(work.width * scale),
                        static_cast<std::uint32_t>(work.height * scale)};
    return m;
}

int monitor_index(GdkDisplay* display, GdkMonitor* monitor) {
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        if (gdk_display_get_monitor(display, i) == monitor) {
            return i;
        }
    }
    return 0;
}

} // namespace merrowtalk::shell::gtk
