"""The newcomer's demo: the demo server and the client together, run by a plain user."""

import os
import subprocess

from harness.capture import Capture, Failure, pump
from harness.registry import case, table
from harness.texts import CONNECTED, INSTRUCTION_LOST

from .faults import expect_tempo
from .sound import BEAT_120, BEAT_240

# Any account without privileges will do; this one is on every Debian system.
PLAIN_USER = "nobody"

# Whose each line of the demo is.
SERVER_MARK = b"server | "
CLIENT_MARK = b"client | "


def start_demo(session, *arguments):
    """scripts/demo.sh as a plain user, over the client built for the tests; its screen."""
    sandbox = session.sandbox
    script = os.path.join(os.path.dirname(sandbox.assets_dir), "scripts", "demo.sh")
    demo = sandbox.spawn(["bash", script, *arguments], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    shown = Capture("demo output")
    pump(demo.stdout.fileno(), shown)
    return demo, shown


def expect_every_line_marked(shown):
    for line in shown.data.splitlines():
        if not (line.startswith(SERVER_MARK) or line.startswith(CLIENT_MARK)):
            raise Failure(f"a line of the demo says not whose it is: {line!r}")


@case("demo.plain_user", sound=True)
def plain_user(session):
    session.sandbox.run_as(PLAIN_USER)
    session.start_audio()
    demo, shown = start_demo(session, os.path.dirname(session.binary))
    # The two programs' lines interleave: the first line of the text alone is waited for.
    shown.wait_contains(CLIENT_MARK + CONNECTED.split(b"\n")[0] + b"\n")
    # The demo server starts the beat as the client connects.
    expect_tempo(session, session.recorder.now() - BEAT_120, BEAT_120, 4, "the demo's first beat")
    demo.stdin.write(b"tempo 240\n")
    demo.stdin.flush()
    expect_tempo(session, session.recorder.now(), BEAT_240, 5, "the beat the user asked for")
    demo.stdin.write(b"quit\n")
    demo.stdin.flush()
    shown.wait_contains(CLIENT_MARK + INSTRUCTION_LOST + b"EOF\n")
    shown.wait_end()
    status = demo.wait(10)
    if status != 0:
        raise Failure(f"the demo ended with status {status}: {shown.data!r}")
    expect_every_line_marked(shown)


@case("demo.ends_with_its_client", audio=False)
def ends_with_its_client(session):
    # No sound server runs: the client ends at its set-up, and the demo with it, though its
    # console stays open and nobody typed quit; a demo server left announcing would keep it.
    session.sandbox.run_as(PLAIN_USER)
    demo, shown = start_demo(session, os.path.dirname(session.binary))
    shown.wait_contains(CLIENT_MARK + b"Starting the sound failed: no sound device could be "
                                      b"opened. Is a sound server")
    shown.wait_end()
    status = demo.wait(10)
    if status != 2:
        raise Failure(f"the demo ended with status {status}, not the client's 2: {shown.data!r}")
    expect_every_line_marked(shown)


# (name, the arguments, the exit status, what the first line of its output starts with)
INVOCATIONS = [
    ("help", ["--help"], 0, b"usage: scripts/demo.sh"),
    ("short_help", ["-h"], 0, b"usage: scripts/demo.sh"),
    ("unknown_option", ["--loud"], 2, b"demo: unknown option '--loud'"),
]


def invocation(session, row):
    demo, shown = start_demo(session, *row[1])
    shown.wait_end()
    status = demo.wait(10)
    if status != row[2] or not shown.data.startswith(row[3]) or b"tempo N" not in shown.data:
        raise Failure(f"scripts/demo.sh {' '.join(row[1])}: status {status}, output "
                      f"{shown.data!r}; expected {row[2]} and {row[3]!r} first, then the usage")


table("demo", INVOCATIONS, invocation, audio=False)
