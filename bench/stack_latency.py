#!/usr/bin/python3
"""Tick-to-sound latency and beat spacing of the client at 120 bpm on each sound stack.

For PulseAudio and for PipeWire, left to choose its period and with the period forced to 256,
1024 and 4096 frames, the client is started in a private stack, sent the tempo 120 once its
set-up is done, and recorded for CLICKS clicks. The latency is the first click's frame minus
the tempo's frame minus one period; the spacing is every gap between neighbouring clicks. Then
aplay plays an exact track of clicks with the client's buffer and period through the same route,
so a spacing error the reference shares is the stack's, one it does not is the client's.

    unshare -n -- /usr/bin/python3 -B bench/stack_latency.py --client build/tickwhistle [--runs 3]
"""

import argparse
import os
import statistics
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

import timeline  # noqa: E402
from beat_bench import CLIENT_DEVICE  # noqa: E402
from cases.harness_checks import synth  # noqa: E402
from harness.sandbox import Sandbox  # noqa: E402
from harness.session import Session  # noqa: E402
from harness.sound import CHANNELS, RATE, frames  # noqa: E402
from harness.texts import frame  # noqa: E402
from run import bring_up_loopback, in_own_network_namespace  # noqa: E402
from runs import SET_UP, SLACK  # noqa: E402

# (label, stack, forced quantum: None the harness's choice, 0 left to the graph)
STACKS = [
    ("PulseAudio", "pulseaudio", None),
    ("PipeWire, period left to the graph", "pipewire", 0),
    ("PipeWire, quantum 256", "pipewire", 256),
    ("PipeWire, quantum 1024", "pipewire", 1024),
    ("PipeWire, quantum 4096", "pipewire", 4096),
]
BEAT = frames(0.5)
CLICKS = 20


def ms(count, rate=RATE):
    return count * 1000.0 / rate


def started(sandbox, binary, stack, quantum):
    session = Session(sandbox, binary, audio=False, stack=stack)
    session.start_audio(quantum)
    return session


def client_run(binary, assets, stack, quantum):
    """(latency in ms, gaps in ms) of one run of the client."""
    with Sandbox(assets) as sandbox:
        session = started(sandbox, binary, stack, quantum)
        try:
            peer = session.connected()
            recorder = session.recorder
            recorder.wait_frames(recorder.now() + frames(SET_UP), timeout=SET_UP + SLACK)
            peer.send(frame(b"5", b"120"))
            moment = time.monotonic()
            sent = recorder.frame_at(moment)
            clicks = recorder.wait_onsets(CLICKS, after=sent, timeout=CLICKS * 0.5 + SLACK)
            marks = timeline.marks_of(recorder)
            rate, _ = timeline.sink_clock(marks)
            sent = timeline.frame_at(marks, moment, rate)
        finally:
            session.close()
    gaps = [ms(later - earlier, rate) for earlier, later in zip(clicks, clicks[1:])]
    return ms(clicks[0] - sent - BEAT, rate), gaps


def reference_run(assets, stack, quantum):
    """Gaps in ms of an exact track of clicks played by aplay with the client's buffer."""
    buffer, period = CLIENT_DEVICE
    with Sandbox(assets) as sandbox:
        session = started(sandbox, None, stack, quantum)
        starts = [frames(0.3) + k * BEAT for k in range(CLICKS)]
        source = sandbox.path("clicks.raw")
        with open(source, "wb") as handle:
            handle.write(synth(starts[-1] + frames(0.5), [(start, 3000) for start in starts]))
        with open(source, "rb") as pcm:
            player = sandbox.spawn(["aplay", "-q", "-D", "default", "-t", "raw", "-f", "S16_LE",
                                    f"-r{RATE}", f"-c{CHANNELS}", f"--buffer-size={buffer}",
                                    f"--period-size={period}"], stdin=pcm)
        heard = session.recorder.wait_onsets(CLICKS, timeout=CLICKS * 0.5 + SLACK)
        player.wait(SLACK)
    return [ms(later - earlier) for earlier, later in zip(heard, heard[1:])]


def spacing(gaps):
    errors = [gap - ms(BEAT) for gap in gaps]
    return (f"mean {statistics.mean(gaps):7.2f}  sd {statistics.pstdev(gaps):5.2f}  "
            f"min {min(gaps):7.2f}  max {max(gaps):7.2f}  "
            f"off by > 2 ms: {sum(abs(error) > 2 for error in errors):2d}/{len(gaps)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--client", required=True)
    parser.add_argument("--assets", default=os.path.join(ROOT, "assets"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", choices=["pulseaudio", "pipewire"], help="one stack only")
    args = parser.parse_args()
    if not in_own_network_namespace():
        print("run it in a network namespace of its own: unshare -n -- ...", file=sys.stderr)
        return 1
    bring_up_loopback()
    binary, assets = os.path.abspath(args.client), os.path.abspath(args.assets)
    for label, stack, quantum in STACKS:
        if args.only and args.only != stack:
            continue
        print(f"{label}:", flush=True)
        for run in range(args.runs):
            latency, gaps = client_run(binary, assets, stack, quantum)
            print(f"  client run {run + 1}: latency {latency:6.1f} ms  gaps {spacing(gaps)}",
                  flush=True)
            print(f"    gaps: {' '.join(f'{gap:.1f}' for gap in gaps)}", flush=True)
        for run in range(args.runs):
            gaps = reference_run(assets, stack, quantum)
            print(f"  aplay  run {run + 1}:                  gaps {spacing(gaps)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
