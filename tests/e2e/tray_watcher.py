#!/usr/bin/python3
# A stand-in StatusNotifierWatcher for the tests: owns the watcher's name on the bus at argv[1],
# and writes "ready" and then "registered <service> <sender>" for every item that registers, one
# line each, to the file descriptor argv[2]. With argv[3] "no-host" it has no tray host until a
# line "host" arrives on standard input ("no-host" takes it away again).
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>
"""

address, fd = sys.argv[1], int(sys.argv[2])
out = os.fdopen(fd, "w", buffering=1)
items = []
host = not (len(sys.argv) > 3 and sys.argv[3] == "no-host")


def say(line):
    out.write(line + "\n")
    out.flush()


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        if service.startswith("/"):
            service = sender + service
        items.append(service)
        invocation.return_value(None)
        conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        say("registered %s %s" % (service, sender))
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", host)
    return GLib.Variant("i", 0)


conn = Gio.DBusConnection.new_for_address_sync(
    address,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None,
    None,
)
node = Gio.DBusNodeInfo.new_for_xml(XML)
conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)), GLib.VariantType("(u)"),
                       Gio.DBusCallFlags.NONE, -1, None)
if reply.unpack()[0] != 1:
    sys.exit("the watcher's name is taken")
def on_input(channel, condition):
    global host
    line = sys.stdin.readline()
    if not line:
        return False
    host = line.strip() == "host"
    signal = "StatusNotifierHostRegistered" if host else "StatusNotifierHostUnregistered"
    conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", signal, None)
    say("host " + ("yes" if host else "no"))
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN,
                  on_input)
say("ready")
conn.connect("closed", lambda *a: loop.quit())
loop = GLib.MainLoop()
loop.run()
