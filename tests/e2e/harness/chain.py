"""The recording chain's own offset on a sound stack, measured against the sound server's own
account of when its sink plays a frame.

A null sink plays nothing aloud: a frame is "heard" when the sound server says its sink plays
it, and that is what a player's delay report tells, on a route that reports truly. The recorder
hears every sound some way off that: a block of the sink's early on PulseAudio (the sink hands
its monitor each block as it starts to render it), a resampler's delay late on PipeWire. So
the chain is measured: a writer plays a mark every MARK_EVERY frames through ALSA from the
stream's second second on (its report settled by then), logging the device's delay report before
each period it writes; each mark's recorded onset minus the frame its report predicts is the
chain's offset, the same for every mark on a route that reports truly (their scatter says how
truly).

The routes whose reports are true: PulseAudio's through ALSA's pulse plugin, and PipeWire's
through its own ALSA plugin (pipewire-alsa's, unpacked by scripts/setup.sh, not installed: the
package conflicts with pulseaudio). Through the pulse plugin PipeWire's report wanders by tens
of milliseconds (bench/pcm_delay_probe.py), so it is no measure there.

Run as a script it is the writer: python3 chain.py DEVICE SECONDS BUFFER PERIOD."""

import ctypes
import glob
import json
import math
import os
import statistics
import subprocess
import sys
import time

if __package__:
    from .sound import CHANNELS, GRAPH_RATE, RATE
else:  # the writer, run as a script
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from harness.sound import CHANNELS, GRAPH_RATE, RATE  # noqa: E402

MARK_EVERY = 11025
# A fresh stream's report settles over its first second (PulseAudio's lies by up to some ms, and
# creeps back): the marks start after it.
FIRST_MARK = 44100
# The writer's device on each stack: ALSA's default (the pulse plugin), or PipeWire's own.
OWN_PIPEWIRE_DEVICE = "tw_pipewire_own"
# Where scripts/setup.sh unpacks PipeWire's own ALSA plugin.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))))
PLUGIN_GLOB = os.path.join(ROOT, ".cache", "pipewire-alsa", "usr", "lib", "*", "alsa-lib",
                           "libasound_module_pcm_pipewire.so")
# What a graph cycle takes varies by a frame or two with the resampler's phase.
PERIOD_MARGIN = 16
# Marks whose offsets scatter more than this come from a report that is no measure: PulseAudio's
# wanders by tenths of a ms, PipeWire's own by hundredths, its pulse layer's by tens of ms.
MOST_SCATTER_MS = 1.0
# A report is of the moment its call ran: one whose call took longer than this (the writer held
# off by other work, or waiting on the plugin's lock) is placed no better than that, and its
# period carries no mark; the next one does.
MOST_REPORT_SECONDS = 0.0005
# The writer runs real-time where it may, as the client's mixer does, so that other work on the
# machine neither runs its buffer dry nor holds it between a report and its moment.
WRITER_PRIORITY = 5


def pipewire_plugin():
    """The unpacked plugin's path, or None."""
    found = sorted(glob.glob(PLUGIN_GLOB))
    return found[0] if found else None


def asoundrc_lines():
    """What a sandbox's .asoundrc adds so that the writer can reach PipeWire's own plugin; the
    client's default device stays the pulse plugin."""
    plugin = pipewire_plugin()
    if plugin is None:
        return ""
    return (f'pcm_type.pipewire {{ lib "{plugin}" }}\n'
            f'pcm.{OWN_PIPEWIRE_DEVICE} {{ type pipewire playback_node "-1" }}\n')


class ChainOffset:
    """Recorded onset minus the frame the report predicts, in recorded frames, per mark."""

    def __init__(self, offsets):
        self.offsets = offsets

    @property
    def frames(self):
        return statistics.median(self.offsets)

    @property
    def ms(self):
        return self.frames * 1000.0 / RATE

    @property
    def scatter_ms(self):
        return (max(self.offsets) - min(self.offsets)) * 1000.0 / RATE


def measure(session, frame_of, seconds=3.5, sink=None, recorder=None):
    """The chain's offset on the session's stack, its recorder running; `frame_of` maps a
    monotonic moment to a recording frame (the caller's own mapping, so that the offset holds
    for what the caller measures with it). The writer plays to `sink` (the default sink if
    None), heard by `recorder` (the session's if None). Fails when it cannot be measured."""
    from .capture import Failure

    if session.stack.startswith("pipewire"):
        if pipewire_plugin() is None:
            raise Failure("PipeWire's own ALSA plugin is not unpacked: run scripts/setup.sh test")
        device = OWN_PIPEWIRE_DEVICE
    else:
        device = "default"
    # PipeWire's plugin needs room for a graph period or two at the graph's 48 kHz, and reports
    # its delay truly only when one period holds a whole graph period: a graph cycle that takes
    # its frames in several pieces leaves the report off by a part of one (bench/
    # pipewire_period_probe.py: 4 to 20 ms, scattering as much, at graph periods of 2048 and
    # 4096 with periods of 1024).
    period = 1024
    while period < (session.quantum or 0) * RATE / GRAPH_RATE + PERIOD_MARGIN:
        period *= 2
    buffer = max(2048, 4 * math.ceil((session.quantum or 0) * RATE / GRAPH_RATE / period) * period)
    sandbox, recorder = session.sandbox, recorder or session.recorder
    # The pulse layer and PipeWire's plugin each take a target from the environment.
    target = {} if sink is None else {"PULSE_SINK": sink, "PIPEWIRE_NODE": sink}
    after = recorder.now()
    writer = sandbox.spawn([sys.executable, "-B", os.path.abspath(__file__), device,
                            str(seconds), str(buffer), str(period)], extra_env=target,
                           stdout=subprocess.PIPE, stderr=sandbox.log_file("chain.log"))
    rows = [json.loads(line) for line in writer.stdout]
    if writer.wait(10) != 0 or not rows:
        raise Failure(f"the chain's writer failed: {sandbox.read_log('chain.log')}")
    marks = [row for row in rows if row.get("mark")]
    onsets = recorder.wait_onsets(len(marks), after=after, timeout=5)
    offsets = [onset - frame_of(row["t"] + row["delay"] / RATE)
               for row, onset in zip(marks, onsets)]
    return ChainOffset(offsets)


def measure_best(session, frame_of, tries=3, **where):
    """As measure, repeated until its marks lie within MOST_SCATTER_MS (at most `tries` times):
    on a busy machine a fresh stream's report now and then creeps by some ms over the
    measure, or its writer runs dry. The measure whose marks lie closest, or fails."""
    from .capture import Failure

    best, failures = None, []
    for _ in range(tries):
        try:
            found = measure(session, frame_of, **where)
        except Failure as failure:
            failures.append(str(failure))
            continue
        if best is None or found.scatter_ms < best.scatter_ms:
            best = found
        if best.scatter_ms <= MOST_SCATTER_MS:
            break
    if best is None:
        raise Failure(f"the chain could not be measured: {'; '.join(failures)}")
    return best


def open_playback(device, buffer_frames, period_frames):
    """ALSA's `device` opened for float stereo at RATE, as the client plays: (libasound, the
    handle, the buffer and period granted in frames). Ends the process on an error."""
    alsa = ctypes.CDLL("libasound.so.2")
    pcm = ctypes.c_void_p()
    check(alsa.snd_pcm_open(ctypes.byref(pcm), device.encode(), 0, 0), "open")
    hw = ctypes.c_void_p()
    check(alsa.snd_pcm_hw_params_malloc(ctypes.byref(hw)), "hw_params_malloc")
    check(alsa.snd_pcm_hw_params_any(pcm, hw), "hw_params_any")
    check(alsa.snd_pcm_hw_params_set_access(pcm, hw, 3), "access")  # RW interleaved
    check(alsa.snd_pcm_hw_params_set_format(pcm, hw, 14), "format")  # FLOAT_LE
    check(alsa.snd_pcm_hw_params_set_channels(pcm, hw, CHANNELS), "channels")
    rate = ctypes.c_uint(RATE)
    check(alsa.snd_pcm_hw_params_set_rate_near(pcm, hw, ctypes.byref(rate), None), "rate")
    buffer = ctypes.c_ulong(buffer_frames)
    check(alsa.snd_pcm_hw_params_set_buffer_size_near(pcm, hw, ctypes.byref(buffer)), "buffer")
    period = ctypes.c_ulong(period_frames)
    check(alsa.snd_pcm_hw_params_set_period_size_near(pcm, hw, ctypes.byref(period), None),
          "period")
    check(alsa.snd_pcm_hw_params(pcm, hw), "hw_params")
    check(alsa.snd_pcm_hw_params_get_buffer_size(hw, ctypes.byref(buffer)), "get buffer")
    check(alsa.snd_pcm_hw_params_get_period_size(hw, ctypes.byref(period), None), "get period")
    if rate.value != RATE:
        raise SystemExit(f"the device granted {rate.value} Hz")
    return alsa, pcm, buffer.value, period.value


def write(device, seconds, buffer_frames, period_frames):
    """The writer: a decaying tone at every MARK_EVERY-th frame's period, silence between; one
    JSON line per period: when, frames written before it, the delay reported, whether marked."""
    try:
        # Before the device is opened, so that the sound library's threads inherit it.
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(WRITER_PRIORITY))
    except OSError:
        pass  # a user without real-time rights measures as well on an idle machine
    alsa, pcm, buffer, frames = open_playback(device, buffer_frames, period_frames)
    silence = (ctypes.c_float * (frames * CHANNELS))()
    mark = (ctypes.c_float * (frames * CHANNELS))()
    for index in range(frames):
        value = 0.6 * math.exp(-index / 800) * math.cos(2 * math.pi * 100 * index / RATE)
        mark[CHANNELS * index] = mark[CHANNELS * index + 1] = value
    delay = ctypes.c_long()
    written, next_mark = 0, FIRST_MARK
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        asked = time.monotonic()
        # A period whose report fails (the pulse plugin's now and then does) carries no mark.
        reported = alsa.snd_pcm_delay(pcm, ctypes.byref(delay)) == 0
        answered = time.monotonic()
        now = (asked + answered) / 2
        marked = reported and written >= next_mark and answered - asked <= MOST_REPORT_SECONDS
        if marked:
            next_mark += MARK_EVERY
        print(json.dumps({"t": now, "took": answered - asked, "written": written,
                          "delay": delay.value if reported else None, "mark": marked}),
              flush=True)
        data = mark if marked else silence
        done = alsa.snd_pcm_writei(pcm, data, ctypes.c_ulong(frames))
        if done != frames:
            # An underrun would move every later mark: the measure is void.
            raise SystemExit(f"snd_pcm_writei gave {done} of {frames} frames")
        written += frames
    # A buffer of silence behind the last mark, so that a drain that drops what is queued (as
    # PipeWire's plugin may) loses no mark.
    for _ in range(buffer // frames + 1):
        alsa.snd_pcm_writei(pcm, silence, ctypes.c_ulong(frames))
    alsa.snd_pcm_drain(pcm)
    alsa.snd_pcm_close(pcm)


def check(status, what):
    if status < 0:
        raise SystemExit(f"snd_pcm {what} failed: {status}")


if __name__ == "__main__":
    write(sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
