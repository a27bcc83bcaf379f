"""A stand-in for the desktop's screen-cast portal on the session bus, for screen_cast_portal_test.

usage: fake_portal.py MODE RECORD
MODE: "grant" (monitors only), "grant-windows" (monitors and windows, every cursor mode),
"cancel-select" (SelectSources answers 1), "refuse-start" (Start answers 2).
Each call is appended to RECORD as a JSON line ({"method", "options"}); "ready" comes first,
once the name is owned.
"""

import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "org.freedesktop.portal.ScreenCast"
SESSION = "/org/freedesktop/portal/desktop/session/1/drav"
NODE = 42

mode, record_path = sys.argv[1], sys.argv[2]
record = open(record_path, "a", buffering=1)


def note(method, options=None):
    record.write(json.dumps({"method": method, "options": {k: str(v) for k, v in (options or {}).items()},
                             "types": {k: type(v).__name__ for k, v in (options or {}).items()}}) + "\n")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        note("Close")


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.session = Session(bus, SESSION)

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        windows = mode == "grant-windows"
        values = {"version": dbus.UInt32(4), "AvailableSourceTypes": dbus.UInt32(3 if windows else 1),
                  "AvailableCursorModes": dbus.UInt32(7 if windows else 1)}
        return values[name]

    def answer(self, sender, options, code, results):
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), options["handle_token"])
        request = Request(self.bus, path)
        GLib.idle_add(lambda: request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv")) and False)
        return dbus.ObjectPath(path)

    @dbus.service.method(INTERFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        note("CreateSession", options)
        return self.answer(sender, options, 0, {"session_handle": SESSION})

    @dbus.service.method(INTERFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender):
        note("SelectSources", options)
        return self.answer(sender, options, 1 if mode == "cancel-select" else 0, {})

    @dbus.service.method(INTERFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender):
        note("Start", options)
        streams = dbus.Array([dbus.Struct((dbus.UInt32(NODE), dbus.Dictionary({}, signature="sv")))],
                             signature="(ua{sv})")
        return self.answer(sender, options, 2 if mode == "refuse-start" else 0, {"streams": streams})

    @dbus.service.method(INTERFACE, in_signature="oa{sv}", out_signature="h")
    def OpenPipeWireRemote(self, session, options):
        note("OpenPipeWireRemote", options)
        return dbus.types.UnixFd(os.open("/dev/null", os.O_RDONLY))


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
note("ready")
GLib.MainLoop().run()
