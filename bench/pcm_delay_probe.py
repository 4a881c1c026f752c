#!/usr/bin/python3
"""What ALSA's delay report says through PulseAudio, set against the frames really written.

A player that places clicks by snd_pcm_delay trusts that now + delay / rate is when the next
frame written will be heard. This probe streams silence as the client does (FLOAT_LE stereo,
44100 Hz, buffer 2048 and period 1024 asked for) into a private null sink and logs, before each
write, that estimate minus the time the frame count alone gives at the nominal rate. Noise is
what a player must filter out; a steady drift is the device's clock running off the monotonic
one (the null sink here renders some 65 ppm fast, and the report shows it), which a player that
keeps the monotonic clock's beat must learn. Needs no network namespace; run it as root or as
any user with PulseAudio installed.

    /usr/bin/python3 -B bench/pcm_delay_probe.py [--seconds 60] [--stack pipewire [--quantum N]]
"""

import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from harness.chain import CHANNELS, RATE, check, open_playback  # noqa: E402

PERIOD = 1024
BUFFER = 2048


def stream(seconds):
    """The child: opens ALSA's default device and prints one JSON line per period written."""
    alsa, pcm, buffer, period = open_playback("default", BUFFER, PERIOD)
    print(json.dumps({"rate": RATE, "buffer": buffer, "period": period}), flush=True)

    silence = (ctypes.c_float * (period * CHANNELS))()
    delay = ctypes.c_long()
    written = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        now = time.monotonic()
        got = alsa.snd_pcm_delay(pcm, ctypes.byref(delay))
        reported = delay.value if got == 0 else None
        print(json.dumps({"t": now, "written": written, "delay": reported}), flush=True)
        left = period
        while left > 0:
            done = alsa.snd_pcm_writei(pcm, silence, ctypes.c_ulong(left))
            if done < 0:
                print(json.dumps({"error": done, "written": written}), flush=True)
                check(alsa.snd_pcm_recover(pcm, int(done), 1), "recover")
                continue
            left -= done
            written += done
    alsa.snd_pcm_close(pcm)


def summarise(lines):
    """Offsets of the delay report from the frame count, in ms, relative to the first one."""
    rows = [row for row in lines if row.get("delay") is not None and "t" in row]
    rate = RATE
    first_t = rows[0]["t"]
    offsets = [(row["t"] + row["delay"] / rate) - row["written"] / rate for row in rows]
    base = offsets[0]
    relative = [(row["t"] - first_t, 1000.0 * (offset - base))
                for row, offset in zip(rows, offsets)]
    steps = [abs(b[1] - a[1]) for a, b in zip(relative, relative[1:])]
    steps.sort()
    print(f"{len(rows)} periods over {relative[-1][0]:.1f} s")
    print("report - frame count, ms from the first period, by the second:")
    mark = 0.0
    for at, offset in relative:
        if at >= mark:
            print(f"  {at:6.1f} s  {offset:+8.3f} ms")
            mark += 1.0 if at < 10 else 5.0
    print(f"period-to-period change: p50 {steps[len(steps) // 2]:.3f} ms, "
          f"p99 {steps[int(0.99 * (len(steps) - 1))]:.3f} ms, max {steps[-1]:.3f} ms")
    # The drift is the slope after the last jump (an underrun or a stall shifts the count).
    jumps = [index for index in range(1, len(relative))
             if abs(relative[index][1] - relative[index - 1][1]) > 2.0]
    steady = relative[(jumps[-1] if jumps else 0) + 1:]
    print(f"jumps of more than 2 ms: {len(jumps)}, the last at "
          f"{relative[jumps[-1]][0] if jumps else 0:.1f} s")
    if len(steady) > 10:
        xs, ys = [at for at, _ in steady], [offset for _, offset in steady]
        mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
        residual = [y - (my + slope * (x - mx)) for x, y in zip(xs, ys)]
        print(f"after it: drift {slope * 1000:+.1f} ppm of the report against the count "
              f"({slope * 60:+.2f} ms a minute), scatter around the trend "
              f"±{max(abs(r) for r in residual):.3f} ms over {xs[-1] - xs[0]:.1f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--stack", choices=["pulseaudio", "pipewire"], default="pulseaudio",
                        help="the private sound server the probe streams to")
    parser.add_argument("--quantum", type=int, help="the period PipeWire's graph is forced to")
    parser.add_argument("--stream", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.stream:
        stream(args.seconds)
        return 0

    from harness.sandbox import Sandbox  # noqa: E402  (only the parent needs the harness)
    from harness.session import Session  # noqa: E402

    with Sandbox(os.path.join(os.path.dirname(HERE), "assets")) as sandbox:
        session = Session(sandbox, None, audio=True, stack=args.stack)
        session.start_audio(args.quantum)
        child = sandbox.spawn([sys.executable, "-B", os.path.abspath(__file__), "--stream",
                               "--seconds", str(args.seconds)], stdout=subprocess.PIPE,
                              stderr=sandbox.log_file("probe.log"))
        lines = [json.loads(line) for line in child.stdout]
        if child.wait() != 0 or len(lines) < 3:
            print(f"the probe failed: {sandbox.read_log('probe.log')}", file=sys.stderr)
            return 1
        print(f"granted: {lines[0]}")
        errors = [row for row in lines if "error" in row]
        if errors:
            print(f"write errors (recovered): {errors}")
        summarise(lines[1:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
