#!/usr/bin/python3
"""A stand-in for rtkit, the desktop's broker of real-time scheduling, on the test's own system
bus. It hands out what rtkit hands out, on rtkit's terms: the thread must be the caller's, the
priority within its most, and the caller's limit on real-time processor time within its own; and
it really sets the thread's scheduling, as rtkit does. Each request and its outcome go to
standard output, one line each, for the test to read."""

import argparse
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

# Beside this program, and so on its path.
from system_bus import rt_time_limit

NAME = "org.freedesktop.RealtimeKit1"
PATH = "/org/freedesktop/RealtimeKit1"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
READY = "ready"


class Refused(dbus.exceptions.DBusException):
    def __init__(self, why):
        super().__init__(why, name=ACCESS_DENIED)


class Broker(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self._args = args
        self._daemon = dbus.Interface(
            bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")

    def _properties(self):
        return {"MaxRealtimePriority": dbus.Int32(self._args.max_priority),
                "MinNiceLevel": dbus.Int32(-15),
                "RTTimeUSecMax": dbus.Int64(self._args.rttime_max)}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):  # noqa: N802 (the bus's name)
        properties = self._properties()
        if interface != NAME or name not in properties:
            raise dbus.exceptions.DBusException(f"no property {interface}.{name}",
                                                name=INVALID_ARGS)
        return properties[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):  # noqa: N802
        return self._properties() if interface == NAME else {}

    @dbus.service.method(NAME, in_signature="tu", out_signature="", sender_keyword="sender")
    def MakeThreadRealtime(self, thread, priority, sender=None):  # noqa: N802
        pid = int(self._daemon.GetConnectionUnixProcessID(sender))
        uid = int(self._daemon.GetConnectionUnixUser(sender))
        try:
            self._grant(pid, uid, int(thread), int(priority))
        except Refused as refused:
            say(f"refused pid {pid} thread {thread} priority {priority}: {refused}")
            raise
        except Exception as failure:
            say(f"failed pid {pid} thread {thread} priority {priority}: {failure!r}")
            raise
        say(f"granted pid {pid} thread {thread} priority {priority}")

    def _grant(self, pid, uid, thread, priority):
        if self._args.refuse:
            raise Refused("real time is not handed out here")
        if not os.path.isdir(f"/proc/{pid}/task/{thread}"):
            raise Refused("not a thread of the caller")
        if os.stat(f"/proc/{pid}").st_uid != uid:
            raise Refused("the process is not the caller's user's")
        if not 0 < priority <= self._args.max_priority:
            raise Refused(f"priority above {self._args.max_priority}")
        soft, hard = rt_time_limit(pid)
        if None in (soft, hard):
            raise Refused("RLIMIT_RTTIME is unlimited")
        if max(soft, hard) > self._args.rttime_max:
            raise Refused(f"RLIMIT_RTTIME ({soft}, {hard}) not within {self._args.rttime_max}")
        os.sched_setscheduler(thread, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK,
                              os.sched_param(priority))


def say(line):
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--max-priority", type=int, default=20)
    parser.add_argument("--rttime-max", type=int, default=200000, help="µs")
    parser.add_argument("--refuse", action="store_true", help="refuse every request")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    # The object is served, and the name held, only while they live: for the loop's life.
    served = [Broker(bus, args), dbus.service.BusName(NAME, bus, do_not_queue=True)]
    say(READY)
    GLib.MainLoop().run()
    served.clear()
    return 0


if __name__ == "__main__":
    sys.exit(main())
