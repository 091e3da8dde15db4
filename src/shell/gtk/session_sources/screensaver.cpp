/*
 * Follows two screensaver names on the session bus and tells the lock feed whether each is active.
 * Every name gets its own source: its appearance subscribes to the change signal and reports
 * `returned`, and the feed then decides when `read_active` runs. Replies go to `answered`, signals
 * to `said` and a lost name to `left`. Nothing here calls the sink directly, so the feed alone
 * decides what is passed on.
 */
#include "shell/gtk/session_sources/bus_service.hpp"
#include "shell/gtk/session_sources/lock_feed.hpp"
#include "shell/gtk/session_sources/session_source.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace merrowtalk::shell::gtk {
namespace {

struct ScreensaverService {
    const char* name;
    const char* path;
};
// Each name also serves as the interface name in the calls and subscriptions, and as the part name
// in the feed. The strings are literals, so copies of the struct can keep the bare pointers.
constexpr std::array<ScreensaverService, 2> screensavers = {{
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
}};

// One screensaver name on the session bus; its part of the screensaver condition is its name.
class ScreensaverSource final : public BusSource {
public:
    static constexpr const char* where = "screensaver watch";

    ScreensaverSource(SessionSink& sink, LockFeed& lock, GDBusConnection* session,
                      ScreensaverService service)
        : BusSource(sink), service_(service),
          lock_(lock.add(DesktopSource::screensaver, service.name, [this] { read_active(); })) {
        // Followed last, once `service_` and `lock_` are ready, because both callbacks use them.
        name_ = NameWatch::follow<&ScreensaverSource::appeared, &ScreensaverSource::vanished>(
            session, service_.name, this);
    }

private:
    void appeared(GDBusConnection* bus, const char* owner) {
        link_ = std::make_unique<ServiceLink>(bus, owner);
        // Subscribed before `returned`, so a change that happens around the read it leads to is
        // heard as well.
        link_->subscribe<&ScreensaverSource::active_changed>(service_.path, service_.name,
                                                             "ActiveChanged", this);
        lock_.returned();
    }

    void vanished() {
        link_.reset();
        lock_.left(std::string(service_.name) + " is not on the session bus");
    }

    void read_active() {
        // A read must end with an answer. Without a link no reply would ever come, so the answer
        // is given here, with no value.
        if (!link_) {
            lock_.answered(std::nullopt, std::string(service_.name) + " is not on the session bus");
            return;
        }
        g_dbus_connection_call(link_->bus(), link_->owner(), service_.path, service_.name,
                               "GetActive", nullptr, G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                               call_timeout_ms, link_->cancellable(),
                               &call_done<&ScreensaverSource::active_read>, this);
    }

    void active_read(GVariant* reply, const GError* error) {
        // Stays empty when the call failed, which is different from false: a reply of (false)
        // means inactive, an error means not known.
        std::optional<bool> active;
        if (reply) {
            GVariantPtr value(g_variant_get_child_value(reply, 0));
            active = boolean_of(value.get());
        }
        // The text is built on success too; it describes a failure and matters only when `active`
        // is empty.
        lock_.answered(active, std::string(service_.name) +
                                   ": GetActive failed: " + error_text(error, "unknown"));
    }

    void active_changed(std::string_view, GVariant* parameters) {
        std::optional<bool> active;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            GVariantPtr value(g_variant_get_child_value(parameters, 0));
            active = boolean_of(value.get());
        }
        // Told with `said`, not `answered`, because a signal does not end a read. A payload of
        // another type is still reported, with an empty value and this reason.
        lock_.said(active, std::string(service_.name) + ": ActiveChanged without a boolean");
    }

    ScreensaverService service_;
    LockFeed::Source lock_;
};

} // namespace

std::vector<std::unique_ptr<SessionSource>> screensaver_sources(SessionSink& sink, LockFeed& lock,
                                                                GDBusConnection* session) {
    std::vector<std::unique_ptr<SessionSource>> sources;
    sources.reserve(screensavers.size());
    for (const ScreensaverService& service : screensavers) {
        sources.push_back(std::make_unique<ScreensaverSource>(sink, lock, session, service));
    }
    return sources;
}

} // namespace merrowtalk::shell::gtk
