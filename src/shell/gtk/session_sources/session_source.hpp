#pragma once

#include "shell/desktop_session.hpp"

#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The desktop services that a desktop-session watch listens to, one file each. A source tells the
// watch what it hears through a SessionSink; the watch merges what every source says of a
// condition and hands it to the program.
namespace merrowtalk::shell::gtk {

// What the sources tell the watch. Main thread.
class SessionSink {
public:
    virtual ~SessionSink() = default;
    // What `part` (one service) says of `source` now.
    virtual void set(DesktopSource source, const std::string& part, SourceReading reading) = 0;
    // The session was locked, or a screensaver started.
    virtual void locked() = 0;
    // The session was unlocked, or a screensaver stopped.
    virtual void unlocked() = 0;
    // The machine goes to sleep (true) or woke (false).
    virtual void slept(bool going) = 0;
};

// One desktop service being listened to. It subscribes when made and ends every subscription when
// destroyed, after which it calls the sink no more.
class SessionSource {
public:
    virtual ~SessionSource() = default;
    // Called once, on the first turn of the main loop after the watch started: the readings that
    // no signal brings.
    virtual void first_readings() {}
    // Whether this desktop offers the service at all (false: the source only says it is absent).
    virtual bool reachable() const { return true; }
};

SourceReading reading_of(std::optional<bool> value);
SourceReading absent(std::string why);
SourceReading unreadable(std::string why);

// What this desktop lacks, reported once by the first readings.
struct Absence {
    DesktopSource source;
    std::string part;
    std::string why;
};
std::unique_ptr<SessionSource> absent_source(SessionSink& sink, std::vector<Absence> absences);

class LockFeed;

// The sources. Each bus source watches its service's name and follows it as it comes and goes.
// The sources of a lock tell what they hear of it to the one LockFeed, which keeps the lock they
// reported and has them read again.

// logind on the system bus: the session's lock (Lock, Unlock, LockedHint) and the machine's sleep.
std::unique_ptr<SessionSource> logind_source(SessionSink& sink, LockFeed& lock,
                                             GDBusConnection* system);
// The screensavers of the session bus, each under its own name.
std::vector<std::unique_ptr<SessionSource>> screensaver_sources(SessionSink& sink, LockFeed& lock,
                                                                GDBusConnection* session);
// The notification server's inhibition.
std::unique_ptr<SessionSource> notification_server_source(SessionSink& sink,
                                                          GDBusConnection* session);
// Xfce's do-not-disturb switch, kept in xfconf.
std::unique_ptr<SessionSource> xfconf_source(SessionSink& sink, GDBusConnection* session);
// GNOME's do-not-disturb switch, which hides the notification banners (GSettings).
std::unique_ptr<SessionSource> gnome_banners_source(SessionSink& sink);
// A full-screen window active on the X screen.
std::unique_ptr<SessionSource> fullscreen_window_source(SessionSink& sink);

} // namespace merrowtalk::shell::gtk
