#pragma once

#include "shell/gtk/gobject_ptr.hpp"
#include "support/guarded.hpp"

#include <functional>
#include <gio/gio.h>
#include <memory>
#include <utility>

namespace merrowtalk::shell::gtk {

// Every callback from GLib, GTK or WebKit runs its body through the one guard.
using support::guarded;
using support::guarded_or;

// Whether a GIO call ended because its owner cancelled it on its way out.
inline bool cancelled(const GError* error) {
    return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Runs `fn` once on the main loop, from `source` (a fresh, unattached source). The source owns
// `fn` until it has run or is destroyed; it is named so that it shows in profiles.
inline GSourcePtr attach_job(GSource* made, const char* name, int priority,
                             std::function<void()> fn) {
    using Job = std::function<void()>;
    GSourcePtr source(made);
    g_source_set_name(source.get(), name);
    g_source_set_priority(source.get(), priority);
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
            guarded("main-loop job", *static_cast<Job*>(data));
            return G_SOURCE_REMOVE;
        },
        std::make_unique<Job>(std::move(fn)).release(),
        [](gpointer data) { std::unique_ptr<Job> dropped(static_cast<Job*>(data)); });
    g_source_attach(source.get(), nullptr);
    return source;
}

// Runs `fn` once when the main loop is idle.
inline GSourcePtr add_idle(const char* name, std::function<void()> fn,
                           int priority = G_PRIORITY_DEFAULT_IDLE) {
    return attach_job(g_idle_source_new(), name, priority, std::move(fn));
}

// Runs `fn` once, `milliseconds` from now.
inline GSourcePtr add_timeout(const char* name, guint milliseconds, std::function<void()> fn,
                              int priority = G_PRIORITY_DEFAULT) {
    return attach_job(g_timeout_source_new(milliseconds), name, priority, std::move(fn));
}

} // namespace merrowtalk::shell::gtk
