#!/usr/bin/python3
# A stand-in StatusNotifierWatcher for the tests: owns the watcher's name on the bus at argv[1],
# and writes "ready" and then "registered <service> <sender>" for every item that registers, one
# line each, to the file descriptor argv[2].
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
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>
"""

address, fd = sys.argv[1], int(sys.argv[2])
out = os.fdopen(fd, "w", buffering=1)
items = []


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
        return GLib.Variant("b", True)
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
say("ready")
conn.connect("closed", lambda *a: loop.quit())
loop = GLib.MainLoop()
loop.run()
