#!/usr/bin/env python3
"""A stand-in for the desktop's screen saver and logind on one D-Bus bus.

Owns org.freedesktop.ScreenSaver and org.freedesktop.login1 on the bus at
ADDRESS and prints "ready". Then reads commands from standard input, one per
line, and answers each with "ok":
  screen on|off   ActiveChanged(b) from the screen saver
  sleep on|off    PrepareForSleep(b) from logind
  spoof           ActiveChanged(true) from a second connection that owns no name
  quit
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SCREEN = ("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
          "ActiveChanged")
SLEEP = ("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep")


def connect(address):
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def own(conn, name):
    reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000,
                           None)
    if reply.unpack()[0] != 1:
        raise SystemExit("could not own " + name)


def emit(conn, what, value):
    _, path, interface, member = what
    conn.emit_signal(None, path, interface, member, GLib.Variant("(b)", (value,)))
    conn.flush_sync(None)


def main():
    address = sys.argv[1]
    conn = connect(address)
    own(conn, SCREEN[0])
    own(conn, SLEEP[0])
    stranger = connect(address)
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] == "screen":
            emit(conn, SCREEN, words[1] == "on")
        elif words[0] == "sleep":
            emit(conn, SLEEP, words[1] == "on")
        elif words[0] == "spoof":
            emit(stranger, SCREEN, True)
        print("ok", flush=True)


if __name__ == "__main__":
    main()
