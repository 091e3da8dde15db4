#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <memory>
#include <string>
#include <string_view>

namespace merrowtalk::shell::gtk {

// Owners of GLib and GObject references, for the GTK side of the shell.

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) {
            g_object_unref(object);
        }
    }
};
// Holds one reference of a GObject (a "transfer full" answer, or one taken with ref_object).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a reference of its own to `object`.
template <class T>
GObjectPtr<T> ref_object(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GVariantUnref {
    void operator()(GVariant* variant) const {
        if (variant) {
            g_variant_unref(variant);
        }
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GVariantIterFree {
    void operator()(GVariantIter* iter) const { g_variant_iter_free(iter); }
};
using GVariantIterPtr = std::unique_ptr<GVariantIter, GVariantIterFree>;

struct GMainContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

struct GDBusNodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using GDBusNodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GDBusNodeInfoUnref>;

struct GSettingsSchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using GSettingsSchemaPtr = std::unique_ptr<GSettingsSchema, GSettingsSchemaUnref>;

// A main-loop source that stops (is destroyed) when its owner goes.
struct GSourceRelease {
    void operator()(GSource* source) const {
        if (source) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceRelease>;

// The text of a failure that GLib reported, or `fallback` when it gave none.
inline std::string error_text(const GError* error, std::string_view fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

// Receives the error of one GLib call through out() and frees it.
class GErrorSlot {
public:
    GErrorSlot() = default;
    ~GErrorSlot() { g_clear_error(&error_); }
    GErrorSlot(const GErrorSlot&) = delete;
    GErrorSlot& operator=(const GErrorSlot&) = delete;

    GError** out() {
        g_clear_error(&error_);
        return &error_;
    }
    std::string text(std::string_view fallback) const { return error_text(error_, fallback); }
    const GError* get() const { return error_; }

private:
    GError* error_ = nullptr;
};

} // namespace merrowtalk::shell::gtk
