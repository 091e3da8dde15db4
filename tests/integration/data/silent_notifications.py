# A notification server that answers for its capabilities at once but never for a notification,
# as a hung daemon, or any program of the user's that took the name, would. With a number of
# seconds as its argument it answers each notification that long after it came, as a slow one.
# Whatever the argument, a notification titled "shown" is answered at once and one titled
# "refused" with an error.
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
      <arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>
"""

held = []
answer_after = float(sys.argv[1]) if len(sys.argv) > 1 else None
next_id = 0


def answer_later(invocation):
    global next_id
    next_id += 1
    invocation.return_value(GLib.Variant("(u)", (next_id,)))
    return GLib.SOURCE_REMOVE


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("silent", "test", "1", "1.2")))
    elif parameters[3] == "shown":
        answer_later(invocation)
    elif parameters[3] == "refused":
        invocation.return_dbus_error("org.freedesktop.Notifications.Error.Refused", "not today")
    elif answer_after is None:
        held.append(invocation)  # never answered
    else:
        GLib.timeout_add(int(answer_after * 1000), answer_later, invocation)


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call,
                               None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications",
                 Gio.BusNameOwnerFlags.NONE, on_bus, None, None)
GLib.MainLoop().run()
