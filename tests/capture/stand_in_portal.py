#!/usr/bin/python3
"""A stand-in desktop portal for the tests, on the session bus named by DBUS_SESSION_BUS_ADDRESS.

It serves org.freedesktop.portal.Screenshot and org.freedesktop.portal.GlobalShortcuts (either can
be left out with --no-screenshot / --no-shortcuts) and a control interface, test.sorvi.Control at
/control, through which a test chooses the screenshot's answer, reads what was asked and makes the
portal emit Activated. Prints "ready" once it owns its name.

Like the real one, it writes every screenshot to one fixed file (--out PATH, a copy of the picture
the test chose) and names that file in its answer, refuses a handle_token that is no valid object
path element, makes a token of its own when there is none, and never answers "cancelled by the
user" (code 1) to a request that asked the user nothing.
"""
import json
import re
import shutil
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PATH = "/org/freedesktop/portal/desktop"

SCREENSHOT = """<node><interface name="org.freedesktop.portal.Screenshot">
  <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method>
  <property name="version" type="u" access="read"/></interface></node>"""
SHORTCUTS = """<node><interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
    <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <property name="version" type="u" access="read"/></interface></node>"""
SESSION = """<node><interface name="org.freedesktop.portal.Session">
  <method name="Close"/></interface></node>"""
CONTROL = """<node><interface name="test.sorvi.Control">
  <method name="SetScreenshot"><arg name="source" type="s" direction="in"/>
    <arg name="code" type="u" direction="in"/></method>
  <method name="SetBindCode"><arg name="code" type="u" direction="in"/></method>
  <method name="Activate"><arg name="pressed" type="b" direction="in"/>
    <arg name="sent" type="b" direction="out"/></method>
  <method name="Spoof"><arg name="sent" type="b" direction="out"/></method>
  <method name="Record"><arg name="json" type="s" direction="out"/></method></interface></node>"""

screenshot_answer = {"source": "", "code": 2}
out_file = None
own_tokens = [0]
bind_code = 0
record = {"screenshots": [], "sessions": [], "binds": [], "closed": []}
open_sessions = {}  # path -> registration id
bus = None
address = None


def sender_part(sender):
    return sender[1:].replace(".", "_")


def respond(sender, token, code, results):
    path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)

    def send():
        bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                        GLib.Variant("(ua{sv})", (code, results)))
        return False

    GLib.idle_add(send)
    return path


def unpacked(options):
    return {k: v for k, v in options.items()}


def session_call(conn, sender, path, iface, method, params, invocation):
    if method == "Close":
        record["closed"].append(path)
        reg = open_sessions.pop(path, None)
        invocation.return_value(None)
        if reg is not None:
            conn.unregister_object(reg)


def portal_call(conn, sender, path, iface, method, params, invocation):
    if method == "Screenshot":
        options = unpacked(params.unpack()[1])
        record["screenshots"].append(options)
        token = options.get("handle_token")
        if token is None:
            own_tokens[0] += 1
            token = "t%d" % own_tokens[0]
        elif not re.fullmatch(r"[A-Za-z0-9_]+", token):
            invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument", "Invalid token")
            return
        code = screenshot_answer["code"]
        if code == 1 and not options.get("interactive", False):
            code = 2
        results = {}
        if code == 0:
            source = screenshot_answer["source"]
            if source.startswith("file://"):
                source = source[len("file://"):]
            shutil.copyfile(source, out_file)
            results = {"uri": GLib.Variant("s", "file://" + out_file)}
        invocation.return_value(GLib.Variant("(o)", (respond(sender, token, code, results),)))
    elif method == "CreateSession":
        options = unpacked(params.unpack()[0])
        session = "%s/session/%s/%s" % (PATH, sender_part(sender), options["session_handle_token"])
        reg = conn.register_object(session, Gio.DBusNodeInfo.new_for_xml(SESSION).interfaces[0],
                                   session_call, None, None)
        open_sessions[session] = reg
        record["sessions"].append(session)
        invocation.return_value(GLib.Variant("(o)", (respond(sender, options["handle_token"], 0,
                                                            {"session_handle": GLib.Variant("s", session)}),)))
    elif method == "BindShortcuts":
        session, shortcuts, parent, options = params.unpack()
        record["binds"].append({"session": session, "open": session in open_sessions,
                                "shortcuts": [{"id": i, "description": d.get("description"),
                                               "trigger": d.get("preferred_trigger")} for i, d in shortcuts]})
        results = {"shortcuts": GLib.Variant("a(sa{sv})", [(i, {"description": GLib.Variant("s", d["description"]),
                                                                "trigger_description": GLib.Variant("s", "t")})
                                                           for i, d in shortcuts])}
        invocation.return_value(GLib.Variant("(o)", (respond(sender, options["handle_token"], bind_code,
                                                            results if bind_code == 0 else {}),)))


def portal_property(conn, sender, path, iface, name):
    return GLib.Variant("u", 2 if iface.endswith("Screenshot") else 1)


def latest_session():
    bound = [b["session"] for b in record["binds"] if b["session"] in open_sessions]
    return bound[-1] if bound else None


def activated_args(session):
    return GLib.Variant("(osta{sv})", (session, "capture", GLib.get_monotonic_time() // 1000, {}))


def control_call(conn, sender, path, iface, method, params, invocation):
    global bind_code
    if method == "SetScreenshot":
        screenshot_answer["source"], screenshot_answer["code"] = params.unpack()
        invocation.return_value(None)
    elif method == "SetBindCode":
        bind_code = params.unpack()[0]
        invocation.return_value(None)
    elif method == "Activate":
        session = latest_session()
        if session:
            name = "Activated" if params.unpack()[0] else "Deactivated"
            bus.emit_signal(None, PATH, "org.freedesktop.portal.GlobalShortcuts", name, activated_args(session))
        invocation.return_value(GLib.Variant("(b)", (session is not None,)))
    elif method == "Spoof":
        # The same signal from another peer on the bus, which is not the portal.
        session = latest_session()
        if session:
            other = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            other.emit_signal(None, PATH, "org.freedesktop.portal.GlobalShortcuts", "Activated",
                              activated_args(session))
            other.flush_sync(None)
            other.close_sync(None)
        invocation.return_value(GLib.Variant("(b)", (session is not None,)))
    elif method == "Record":
        invocation.return_value(GLib.Variant("(s)", (json.dumps(record),)))


def main():
    global bus, address, out_file
    if "--out" not in sys.argv:
        sys.exit("stand_in_portal.py: --out PATH names the file its screenshots go to")
    out_file = sys.argv[sys.argv.index("--out") + 1]
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    if "--no-screenshot" not in sys.argv:
        bus.register_object(PATH, Gio.DBusNodeInfo.new_for_xml(SCREENSHOT).interfaces[0], portal_call,
                            portal_property, None)
    if "--no-shortcuts" not in sys.argv:
        bus.register_object(PATH, Gio.DBusNodeInfo.new_for_xml(SHORTCUTS).interfaces[0], portal_call,
                            portal_property, None)
    bus.register_object("/control", Gio.DBusNodeInfo.new_for_xml(CONTROL).interfaces[0], control_call, None, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                                   acquired, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
