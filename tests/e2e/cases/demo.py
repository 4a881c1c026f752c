"""The newcomer's demo: the demo server and the client together, run by a plain user."""

import os
import subprocess

from harness.capture import Capture, Failure, pump
from harness.registry import case
from harness.texts import CONNECTED, INSTRUCTION_LOST

from .faults import expect_tempo
from .sound import BEAT_120, BEAT_240

# Any account without privileges will do; this one is on every Debian system.
PLAIN_USER = "nobody"


@case("demo.plain_user", sound=True)
def plain_user(session):
    sandbox = session.sandbox
    sandbox.run_as(PLAIN_USER)
    session.start_audio()
    script = os.path.join(os.path.dirname(sandbox.assets_dir), "scripts", "demo.sh")
    build = os.path.dirname(session.binary)
    demo = sandbox.spawn(["bash", script, build], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    shown = Capture("demo output")
    pump(demo.stdout.fileno(), shown)
    shown.wait_contains(CONNECTED)
    # The demo server starts the beat as the client connects.
    expect_tempo(session, session.recorder.now() - BEAT_120, BEAT_120, 4, "the demo's first beat")
    demo.stdin.write(b"tempo 240\n")
    demo.stdin.flush()
    expect_tempo(session, session.recorder.now(), BEAT_240, 5, "the beat the user asked for")
    demo.stdin.write(b"quit\n")
    demo.stdin.flush()
    shown.wait_contains(INSTRUCTION_LOST + b"EOF")
    shown.wait_end()
    status = demo.wait(10)
    if status != 0:
        raise Failure(f"the demo ended with status {status}: {shown.data!r}")
