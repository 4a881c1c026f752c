"""The test's own system bus, as a machine's is set up (its users tell themselves apart by their
credentials), and on it, where asked, the stand-in for the desktop's broker of real time."""

import os

# The machine's system bus, narrowed to what the client and the broker use: anyone may call the
# bus itself and the broker, only root may own the broker's name.
CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.RealtimeKit1"/>
  </policy>
  <policy user="root">
    <allow own="org.freedesktop.RealtimeKit1"/>
  </policy>
</busconfig>
"""

BROKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "realtime_broker.py")


def rt_time_limit(pid):
    """The process's limit on the processor time a real-time thread may use without blocking,
    (soft, hard) in µs, None for unlimited; read where rtkit reads it, since another user's
    limits are not to be had from prlimit without privilege."""
    with open(f"/proc/{pid}/limits", encoding="ascii") as limits:
        for line in limits:
            if line.startswith("Max realtime timeout"):
                values = line[len("Max realtime timeout"):].split()[:2]
                return tuple(None if value == "unlimited" else int(value) for value in values)
    raise OSError(f"no real-time limit in /proc/{pid}/limits")
