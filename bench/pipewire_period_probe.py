#!/usr/bin/python3
"""What PipeWire's own ALSA plugin does with a player's buffer at each period of PipeWire's graph.

For every forced graph period (frames at the graph's 48 kHz) a private PipeWire is started, and
writers one after another open PipeWire's own plugin as the client does (FLOAT_LE stereo,
44100 Hz, the buffer asked for first, then the period; blocking writes of one period each) and
stream silence with a decaying tone every MARK_EVERY frames for a few seconds, logging before
each write the moment, the frames written, snd_pcm_delay and snd_pcm_avail, and every write
that ran dry (EPIPE). The recorder on the null sink's monitor hears the tones. The first writer
is the reference: a period that holds a graph period and a buffer of two, where the plugin's
report is true (its tones scatter by hundredths of a ms). Per writer it prints:

- the sizes granted, and the limits hw_params show before anything is asked (the same at every
  graph period: the plugin sets no limit that follows the graph);
- the underruns the writer saw, and the silence put in: the recorded spacing of the tones minus
  the frames written between them;
- how the avail report rises between writes (once a graph cycle, by what the cycle took) and
  how often a blocking write wakes (the graph cycle, where the period is the shorter);
- the delay reports' least, median and most, in ms;
- each tone's recorded frame minus the frame its delay report predicts: its median, its scatter,
  and report_error_ms, the reference's median minus this writer's (the recording chain's own
  offset cancels): positive where the report puts a frame later than it is heard (too long),
  negative where sooner (too short);
- the stretches the recorder judged the sink to have skipped (false ones at a graph period of
  8192, whose bursts of 170 ms the recorder's timeline takes for skips: its offsets there drift
  from writer to writer by tens of ms while each writer's tones scatter by hundredths).

    /usr/bin/python3 -B bench/pipewire_period_probe.py [--quanta 256,1024,2048,4096,8192]
        [--settings 2048/1024,4096/1024,...] [--seconds 6] [--pulse-seconds 60]
        [--before 2048/1024:same --before 2048/1024:reopen]

--before adds each setting reached from other sizes, as a player that learnt its buffer too
small would reach it. The same handle set up again (snd_pcm_drop, snd_pcm_hw_free, new
hw_params) after a stream whose periods were shorter than the graph's keeps a report too long
by a steady 4.0 to 12.8 ms (three runs at 4096, 2048/1024 then 8192/4096; 0.04 ms after
8192/4096 itself), as if the plugin kept its count of the frames a cycle took in pieces; a
handle opened anew is as true as the reference.
--pulse-seconds adds a writer through ALSA's pulse plugin into PipeWire's pulse server, asking
2048/1024 like the client, with its report set against the reference's the same way.
The chain's resolution: a tone's onset is found to a frame (threshold crossing of a sharp
attack); the frame of a moment is known to the promptest piece the recorder delivered, under a
millisecond (see harness.sound.Recorder.frame_rendered_at). Needs no network namespace.
"""

import argparse
import ctypes
import json
import math
import os
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from harness.chain import OWN_PIPEWIRE_DEVICE, check  # noqa: E402
from harness.sound import CHANNELS, GRAPH_RATE, RATE  # noqa: E402

MARK_EVERY = 11025
# The first tone after the stream's first second, as the recording chain's writer does.
FIRST_MARK = 44100
EPIPE = 32
DEFAULT_SETTINGS = "2048/1024,4096/1024,4096/2048,8192/4096"
# How long a writer set up again plays with its first sizes.
BEFORE_SECONDS = 1.5


def open_playback(device, buffer_frames, period_frames, reuse=None):
    """(libasound, the handle, buffer, period, limits); `reuse` is (libasound, a handle) to set up
    again in place instead of opening the device."""
    if reuse is None:
        alsa = ctypes.CDLL("libasound.so.2")
        pcm = ctypes.c_void_p()
        check(alsa.snd_pcm_open(ctypes.byref(pcm), device.encode(), 0, 0), "open")
    else:
        alsa, pcm = reuse
        check(alsa.snd_pcm_drop(pcm), "drop")
        check(alsa.snd_pcm_hw_free(pcm), "hw_free")
    hw = ctypes.c_void_p()
    check(alsa.snd_pcm_hw_params_malloc(ctypes.byref(hw)), "hw_params_malloc")
    check(alsa.snd_pcm_hw_params_any(pcm, hw), "hw_params_any")
    check(alsa.snd_pcm_hw_params_set_rate_resample(pcm, hw, 1), "resample")
    check(alsa.snd_pcm_hw_params_set_access(pcm, hw, 3), "access")  # RW interleaved
    check(alsa.snd_pcm_hw_params_set_format(pcm, hw, 14), "format")  # FLOAT_LE
    check(alsa.snd_pcm_hw_params_set_channels(pcm, hw, CHANNELS), "channels")
    rate = ctypes.c_uint(RATE)
    check(alsa.snd_pcm_hw_params_set_rate_near(pcm, hw, ctypes.byref(rate), None), "rate")
    # What the plugin allows before any size is asked: no limit of its follows the graph.
    low, high = ctypes.c_ulong(), ctypes.c_ulong()
    alsa.snd_pcm_hw_params_get_buffer_size_min(hw, ctypes.byref(low))
    alsa.snd_pcm_hw_params_get_buffer_size_max(hw, ctypes.byref(high))
    limits = {"buffer": [low.value, high.value]}
    alsa.snd_pcm_hw_params_get_period_size_min(hw, ctypes.byref(low), None)
    alsa.snd_pcm_hw_params_get_period_size_max(hw, ctypes.byref(high), None)
    limits["period"] = [low.value, high.value]
    buffer = ctypes.c_ulong(buffer_frames)
    check(alsa.snd_pcm_hw_params_set_buffer_size_near(pcm, hw, ctypes.byref(buffer)), "buffer")
    period = ctypes.c_ulong(period_frames)
    check(alsa.snd_pcm_hw_params_set_period_size_near(pcm, hw, ctypes.byref(period), None),
          "period")
    check(alsa.snd_pcm_hw_params(pcm, hw), "hw_params")
    check(alsa.snd_pcm_hw_params_get_buffer_size(hw, ctypes.byref(buffer)), "get buffer")
    check(alsa.snd_pcm_hw_params_get_period_size(hw, ctypes.byref(period), None), "get period")
    alsa.snd_pcm_avail.restype = ctypes.c_long
    alsa.snd_pcm_writei.restype = ctypes.c_long
    return alsa, pcm, buffer.value, period.value, limits


def write(device, seconds, buffer_frames, period_frames, before=None):
    """The writer: one JSON line of the granted sizes, then one per period written. `before`
    is (buffer, period, "same" or "reopen"): first BEFORE_SECONDS of silence with those sizes,
    then the handle set up again in place, or closed and the device opened anew."""
    try:
        # The client's mixer runs real-time where it may; so does the writer.
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except OSError:
        pass
    reuse, before_underruns = None, 0
    if before is not None:
        alsa, pcm, first_buffer, first_period, _ = open_playback(device, before[0], before[1])
        before_underruns = stream_silence(alsa, pcm, first_period, BEFORE_SECONDS)
        if before[2] == "same":
            reuse = (alsa, pcm)
        else:
            alsa.snd_pcm_close(pcm)
    alsa, pcm, buffer, frames, limits = open_playback(device, buffer_frames, period_frames,
                                                      reuse)
    print(json.dumps({"buffer": buffer, "period": frames, "limits": limits,
                      "underruns_before": before_underruns}), flush=True)
    silence = (ctypes.c_float * (frames * CHANNELS))()
    mark = (ctypes.c_float * (frames * CHANNELS))()
    for index in range(frames):
        value = 0.6 * math.exp(-index / 800) * math.cos(2 * math.pi * 100 * index / RATE)
        mark[CHANNELS * index] = mark[CHANNELS * index + 1] = value
    delay = ctypes.c_long()
    written, next_mark, underruns = 0, FIRST_MARK, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        avail = alsa.snd_pcm_avail(pcm)
        now = time.monotonic()
        reported = alsa.snd_pcm_delay(pcm, ctypes.byref(delay)) == 0
        marked = reported and written >= next_mark
        if marked:
            next_mark += MARK_EVERY
        data = mark if marked else silence
        done = alsa.snd_pcm_writei(pcm, data, ctypes.c_ulong(frames))
        after = time.monotonic()
        if done == -EPIPE:
            underruns += 1
            check(alsa.snd_pcm_recover(pcm, -EPIPE, 1), "recover")
            done = alsa.snd_pcm_writei(pcm, data, ctypes.c_ulong(frames))
        print(json.dumps({"t": now, "after": after, "written": written, "avail": avail,
                          "delay": delay.value if reported else None, "mark": marked,
                          "underruns": underruns}), flush=True)
        if done != frames:
            raise SystemExit(f"snd_pcm_writei gave {done} of {frames} frames")
        written += frames
    for _ in range(buffer // frames + 2):
        alsa.snd_pcm_writei(pcm, silence, ctypes.c_ulong(frames))
    alsa.snd_pcm_drain(pcm)
    alsa.snd_pcm_close(pcm)


def stream_silence(alsa, pcm, frames, seconds):
    """Silence in periods of `frames` for `seconds`; the underruns it met."""
    silence = (ctypes.c_float * (frames * CHANNELS))()
    underruns = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if alsa.snd_pcm_writei(pcm, silence, ctypes.c_ulong(frames)) == -EPIPE:
            underruns += 1
            check(alsa.snd_pcm_recover(pcm, -EPIPE, 1), "recover")
    return underruns


def summarise(rows, onsets, frame_of, quantum):
    granted, rows = rows[0], rows[1:]
    out = {"granted": (granted["buffer"], granted["period"]), "limits": granted["limits"],
           "underruns_before": granted["underruns_before"]}
    out["underruns"] = rows[-1]["underruns"] if rows else 0
    marks = [row for row in rows if row["mark"]]
    onsets = onsets[:len(marks)]
    out["marks"] = f"{len(onsets)}/{len(marks)}"
    if len(onsets) >= 2:
        spacing = [(b - a) - (mb["written"] - ma["written"])
                   for a, b, ma, mb in zip(onsets, onsets[1:], marks, marks[1:])]
        out["inserted_ms"] = round(sum(spacing) * 1000 / RATE, 1)
        out["spacing_err_frames"] = [min(spacing), max(spacing)]
    offsets = [onset - frame_of(row["t"] + row["delay"] / RATE)
               for row, onset in zip(marks, onsets)]
    if offsets:
        out["offset_ms"] = round(statistics.median(offsets) * 1000 / RATE, 2)
        out["scatter_ms"] = round((max(offsets) - min(offsets)) * 1000 / RATE, 2)
        out["offsets_ms"] = [round(o * 1000 / RATE, 1) for o in offsets]
    # How the avail report steps: the rise between neighbouring reports past what was written.
    steady = rows[len(rows) // 4:]
    rises = sorted({b["avail"] - a["avail"] + granted["period"]
                    for a, b in zip(steady, steady[1:]) if b["avail"] > a["avail"] -
                    granted["period"]})
    out["avail_rises"] = rises[-6:]
    waits = [row["after"] - row["t"] for row in steady]
    long_waits = [w for w in waits if w > 0.002]
    out["blocked_writes"] = f"{len(long_waits)}/{len(waits)}"
    if len(long_waits) > 1:
        wakes = [b["after"] for b in steady if b["after"] - b["t"] > 0.002]
        gaps = [b - a for a, b in zip(wakes, wakes[1:])]
        out["wake_every_ms"] = round(statistics.median(gaps) * 1000, 2)
    delays = [row["delay"] for row in steady if row["delay"] is not None]
    if delays:
        out["delay_ms"] = [round(min(delays) * 1000 / RATE, 1),
                           round(statistics.median(delays) * 1000 / RATE, 1),
                           round(max(delays) * 1000 / RATE, 1)]
    out["graph_cycle_frames_at_44k1"] = round(quantum * RATE / GRAPH_RATE, 1)
    return out


def reference_setting(quantum):
    """A buffer and period the plugin is exact with at `quantum`: a period of at least one
    graph cycle (so each cycle takes its frames in one go) and a buffer of two periods."""
    period = 1024
    while period < quantum * RATE / GRAPH_RATE + 16:
        period *= 2
    return 2 * period, period


def run_quantum(quantum, settings, seconds, assets, pulse_seconds, before=()):
    """One private PipeWire at `quantum`; the reference writer first, then each setting through
    PipeWire's own plugin, then (pulse_seconds > 0) the pulse plugin's; one summary each, with
    its offset taken against the reference's (the recording chain's own offset cancels)."""
    from harness.sandbox import Sandbox
    from harness.session import Session

    with Sandbox(assets) as sandbox:
        session = Session(sandbox, None, audio=True, stack="pipewire")
        session.start_audio(quantum)
        recorder = session.recorder
        writers = [("reference", OWN_PIPEWIRE_DEVICE, *reference_setting(quantum), seconds)]
        writers += [("own", OWN_PIPEWIRE_DEVICE, buffer, period, seconds)
                    for buffer, period in settings]
        # Each setting again, reached from the sizes `before` on the same handle or a new one.
        writers += [(f"own after {first[0]}/{first[1]}, {first[2]}", OWN_PIPEWIRE_DEVICE,
                     buffer, period, seconds, *first)
                    for first in before for buffer, period in settings]
        if pulse_seconds:
            writers.append(("pulse", "default", 2048, 1024, pulse_seconds))
        reference = None
        for route, device, buffer, period, length, *first in writers:
            after = recorder.now()
            child = sandbox.spawn([sys.executable, "-B", os.path.abspath(__file__), "--write",
                                   device, str(length), str(buffer), str(period),
                                   *(str(part) for part in first)],
                                  stdout=subprocess.PIPE, stderr=sandbox.log_file("probe.log"))
            rows = [json.loads(line) for line in child.stdout]
            if child.wait(20) != 0 or not rows:
                yield {"route": route, "error": sandbox.read_log("probe.log").strip()[-300:]}
                continue
            marks = sum(1 for row in rows[1:] if row["mark"])
            try:
                onsets = recorder.wait_onsets(marks, after=after, timeout=5)
            except Exception:  # a tone lost: summarise what was heard
                onsets = [onset for onset in recorder.onsets() if onset >= after]
            result = summarise(rows, onsets, recorder.frame_rendered_at, quantum)
            # Stretches the sink skipped are counted as recorded silence (harness.sound).
            result["sink_skipped"] = [loss for loss in recorder.losses() if loss[0] >= after]
            if route == "reference":
                reference = result.get("offset_ms")
            elif reference is not None and "offset_ms" in result:
                result["report_error_ms"] = round(reference - result["offset_ms"], 2)
            yield {"route": route, "asked": [buffer, period], **result}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quanta", default="256,1024,2048,4096,8192")
    parser.add_argument("--settings", default=DEFAULT_SETTINGS,
                        help="buffer/period pairs asked for, in frames at 44.1 kHz")
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--pulse-seconds", type=float, default=0.0,
                        help="then as long through the pulse plugin into PipeWire's pulse server")
    parser.add_argument("--assets", default=os.path.join(os.path.dirname(HERE), "assets"))
    parser.add_argument("--before", action="append", default=[], metavar="B/P:same|reopen",
                        help="also each setting after BEFORE_SECONDS at B/P, then the handle "
                             "set up again in place (same) or the device opened anew (reopen)")
    parser.add_argument("--write", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write:
        device, seconds, buffer, period, *first = args.write
        before = (int(first[0]), int(first[1]), first[2]) if first else None
        write(device, float(seconds), int(buffer), int(period), before)
        return 0
    settings = [tuple(int(part) for part in setting.split("/"))
                for setting in args.settings.split(",") if setting]
    for quantum in (int(q) for q in args.quanta.split(",")):
        before = []
        for text in args.before:
            sizes, how = text.split(":")
            before.append((*(int(part) for part in sizes.split("/")), how))
        for result in run_quantum(quantum, settings, args.seconds, os.path.abspath(args.assets),
                                  args.pulse_seconds, before):
            print(json.dumps({"quantum": quantum, **result}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
