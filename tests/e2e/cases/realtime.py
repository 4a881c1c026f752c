"""Real time for a plain user's mixer from the desktop's broker of it (a stand-in for rtkit on
the test's own system bus), and the client as it always was where there is none to be had."""

import os
import signal

from harness.capture import expect_equal
from harness.registry import table
from harness.sound import RATE
from harness.system_bus import rt_time_limit
from harness.texts import INSTRUCTION_LOST, UNTIL_CONNECTED, frame

from .demo import PLAIN_USER
from .sound import BEAT_120, expect_scheduling, send_tempo

# A plain user's own limit grants no real time at all, whatever the machine gives its users.
NO_REAL_TIME_LIMIT = ("--rtprio=0",)


def start_plain_client(session, bus, broker):
    """The client run by a plain user without a real-time limit, the test's system bus started
    where `bus` says and the stand-in broker on it with the options `broker` (None: none)."""
    sandbox = session.sandbox
    sandbox.run_as(PLAIN_USER)
    if bus:
        sandbox.start_system_bus()
    if broker is not None:
        sandbox.start_realtime_broker(*broker)
    session.launch(limits=NO_REAL_TIME_LIMIT)


def clicks_and_ends_quietly(session, peer):
    """Clicks at the tempo sent, then ends with the link, having said nothing of its own."""
    sent = send_tempo(session, peer, frame(b"5", b"120"))
    session.recorder.wait_onsets(3, after=sent, timeout=BEAT_120 / RATE * 3 + 5)
    peer.close()
    session.expect_exit(0, stdout=UNTIL_CONNECTED + INSTRUCTION_LOST + b"EOF", stderr=b"")


def granted(session, row):
    _, broker, priority, most_time = row
    start_plain_client(session, bus=True, broker=broker)
    peer = session.connected()
    # Once its mixer runs, the sound library's threads are raised below it, through the broker
    # too.
    expect_scheduling(session.client, priority)
    expect_equal(rt_time_limit(session.client.pid), (most_time, most_time),
                 "the client's limit on real-time processor time, the broker's terms")
    print("the broker's log:\n" + "\n".join(session.sandbox.broker_log()))
    clicks_and_ends_quietly(session, peer)


# (name, the broker's options, the mixer's priority, the broker's most real-time µs)
GRANTED = [
    ("granted", (), 10, 200000),
    # A broker that hands out less: the client asks for what it may have, not for its own.
    ("granted_within_the_brokers_terms", ("--max-priority", "5", "--rttime-max", "50000"), 5,
     50000),
]

table("realtime", GRANTED, granted)


def not_granted(session, row):
    _, bus, broker, frozen, asked = row
    start_plain_client(session, bus, broker)
    sandbox = session.sandbox
    if frozen:
        # Its socket still takes connections; nothing on the bus answers any more.
        os.kill(sandbox.system_bus.pid, signal.SIGSTOP)
    try:
        peer = session.connected()
        # The mixer asks before it runs, and raises the library's threads before the first
        # sound: once a click is heard, all is settled.
        sent = send_tempo(session, peer, frame(b"5", b"120"))
        session.recorder.wait_onsets(1, after=sent, timeout=5)
        expect_scheduling(session.client, 0)
        if broker is not None:
            log = sandbox.broker_log()
            expect_equal([line.split(":")[0].split(" thread")[0] for line in log],
                         [f"refused pid {session.client.pid}"] if asked else [],
                         f"the broker's requests (log: {log})")
        clicks_and_ends_quietly(session, peer)
    finally:
        if frozen:
            os.kill(sandbox.system_bus.pid, signal.SIGCONT)


# (name, a system bus, the broker's options (None: no broker), the bus frozen, the broker asked)
NOT_GRANTED = [
    ("no_system_bus", False, None, False, False),
    ("no_broker", True, None, False, False),
    ("broker_refuses", True, ("--refuse",), False, True),
    # The bus's daemon stopped: the mixer's start waits on it only so long.
    ("system_bus_frozen", True, (), True, False),
]

table("realtime", NOT_GRANTED, not_granted)
