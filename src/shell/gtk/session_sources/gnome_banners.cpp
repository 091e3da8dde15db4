/*
 * Turns GNOME's banner setting into a do-not-disturb reading for the sink. The factory looks up
 * the schema and its key first and falls back to an absent source, so the class can rely on both
 * being there. From then on each reading goes through `read`, run by `first_readings` and again
 * whenever the key changes.
 */
#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/session_sources/bus_service.hpp"
#include "shell/gtk/session_sources/session_source.hpp"

namespace merrowtalk::shell::gtk {
namespace {

constexpr const char* gnome_notifications_schema = "org.gnome.desktop.notifications";
constexpr const char* gnome_banners_key = "show-banners";

// GNOME's do-not-disturb switch hides the notification banners.
class GnomeBannersSource final : public SessionSource {
public:
    static constexpr const char* where = "do-not-disturb watch";

    GnomeBannersSource(SessionSink& sink, GObjectPtr<GSettings> banners)
        : sink_(sink), banners_(std::move(banners)) {
        // Connected before the first read: GSettings promises the change signal only for a key
        // that was read while a handler was connected.
        g_signal_connect(banners_.get(), "changed::show-banners",
                         G_CALLBACK(&GnomeBannersSource::on_changed), this);
    }
    ~GnomeBannersSource() override {
        // The settings object can outlive this source if something else holds a reference, so the
        // handler carrying `this` has to go.
        g_signal_handlers_disconnect_matched(banners_.get(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                             nullptr, this);
    }
    GnomeBannersSource(const GnomeBannersSource&) = delete;
    GnomeBannersSource& operator=(const GnomeBannersSource&) = delete;

    void first_readings() override { read(); }

private:
    void read() {
        GVariantPtr value(g_settings_get_value(banners_.get(), gnome_banners_key));
        const auto shown = boolean_of(value.get());
        // The key has the opposite sense: banners shown (true) becomes false, so do-not-disturb
        // reads as off.
        sink_.set(DesktopSource::do_not_disturb, "gsettings",
                  shown ? reading_of(!*shown) : unreadable("show-banners is not a boolean"));
    }

    static void on_changed(GSettings*, const gchar*, gpointer data) {
        auto* self = static_cast<GnomeBannersSource*>(data);
        guarded(where, [&] { self->read(); });
    }

    SessionSink& sink_;
    GObjectPtr<GSettings> banners_;
};

} // namespace

std::unique_ptr<SessionSource> gnome_banners_source(SessionSink& sink) {
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    const GSettingsSchemaPtr schema(
        schemas ? g_settings_schema_source_lookup(schemas, gnome_notifications_schema, TRUE)
                : nullptr);
    // GSettings aborts the program on a missing schema or key instead of returning an error, so
    // both are checked before the object is made.
    if (!schema || !g_settings_schema_has_key(schema.get(), gnome_banners_key)) {
        return absent_source(sink,
                             {{DesktopSource::do_not_disturb, "gsettings",
                               std::string("no ") + gnome_notifications_schema + " settings"}});
    }
    return std::make_unique<GnomeBannersSource>(
        sink, GObjectPtr<GSettings>(g_settings_new(gnome_notifications_schema)));
}

} // namespace merrowtalk::shell::gtk
