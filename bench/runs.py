"""The two runs of the benchmark, each in a sandbox of its own: the client, and aplay."""

import dataclasses
import math
import os
import re
import resource
import subprocess
import sys
import threading
import time
import wave

import timeline
from harness import chain
from build_load import BuildLoad, ThreadWait, busy_percent, machine_busy
from figures import beat_figures, between
from harness.capture import Capture, Failure, poll_until, pump
from harness.sandbox import PIPEWIRE_QUANTUM, Sandbox
from harness.session import Session
from harness.sound import CHANNELS, FRAME_BYTES, RATE, RECORDER_BLOCK_MS, frames
from harness.texts import frame
from process_cost import ProcessCost, cpu_percent
from thread_sampler import ThreadSampler

SLOW = 120
FAST = 600


@dataclasses.dataclass(frozen=True)
class Plan:
    slow_seconds: float  # the client at SLOW bpm
    fast_seconds: float  # then at FAST bpm
    stopped_seconds: float  # then after "off", counted from when the client rests its device
    reference_seconds: float  # aplay's track at SLOW bpm
    burst_lines: int  # code-6 frames sent in one burst
    load_seconds: float  # the client at SLOW bpm beside a parallel build, with and without RT
    stack_seconds: float  # the client at SLOW bpm on each sound stack of STACKS
    stack_keys: tuple  # which of STACKS, by key
    lead_trials: int  # "off" sent this many times to find each stack's lead (see _lead)
    chain_seconds: float  # how long the recording chain's writer plays its marks
    recovery_before: float  # the beat before the first restart of the sound server
    restarts: int  # the sound server restarted this many times under the beat
    after_restart: float  # the beat after each restart (and before the next)
    after_move: float  # the beat after the stream was moved to another sink
    away_settle: float  # from the server's loss to the first reading of the client's CPU
    away_seconds: float  # each reading of the client's CPU while the server is away
    stall_before: float  # the beat before the first stall
    stalls: tuple  # how long the sound server is held off each time (s)
    stall_every: float  # the beat after each stall (and before the next)
    starts: int  # client starts on each route of START_STACKS, nothing recording the sink
    start_window: float  # how long after its launch each start's standard error is read
    first_tempo_trials: int  # starts on each route of first_tempo_keys, tempo in the welcome
    first_tempo_keys: tuple  # which of FIRST_TEMPO_STACKS, by key
    first_tempo_listen: float  # how long after the client's hello its clicks are listened to
    row_restarts: int  # the sound server restarted this many times in a row under the beat
    row_down: float  # from each restart's server ended to the start of the next
    row_after: float  # the beat after each of those restarts (and before the next)
    frozen_before: float  # the beat before the sound server is frozen
    freeze: float  # how long the sound server is stopped (SIGSTOP, then SIGCONT)
    frozen_after: float  # the beat after the thaw


def route_name(key):
    """A route the benchmark plays through, in the words a user knows it by: the sound server,
    the ALSA plugin that reaches it, and the period PipeWire's graph is forced to."""
    if key == "pulseaudio":
        return "PulseAudio"
    parts = key.split("-")
    if parts[0] != "pipewire":
        return key
    plugin = "own ALSA plugin" if parts[1:2] == ["alsa"] else "pulse plugin"
    period = parts[-1] if parts[-1].isdigit() else str(PIPEWIRE_QUANTUM)
    return f"PipeWire, {plugin}, graph period {period}"


# The sound stacks the beat is measured on, each a private server with a null sink: (key,
# label, stack as the harness names it, the period PipeWire's graph is forced to). PipeWire is
# reached as a desktop reaches it: through its own ALSA plugin (harness "pipewire-alsa"), at
# periods from 256 (its usual lower bound) through 1024 (a desktop's) and 2048 (Debian 12's
# upper bound) to 4096 (raised bounds, forced periods), where the client's buffer must grow to
# two graph periods; and through ALSA's pulse plugin into its pulse server, whose delay report
# does not tell when a frame is heard (bench/findings.md), so there only the beat is judged.
# Labels go into plots' titles, which gnuplot takes in single quotes (report.py doubles one).
STACKS = tuple((key, route_name(key), stack, quantum) for key, stack, quantum in (
    ("pulseaudio", "pulseaudio", None),
    ("pipewire-alsa-256", "pipewire-alsa", 256),
    ("pipewire-alsa-1024", "pipewire-alsa", 1024),
    ("pipewire-alsa-2048", "pipewire-alsa", 2048),
    ("pipewire-alsa-4096", "pipewire-alsa", 4096),
    ("pipewire-1024", "pipewire", 1024),
    ("pipewire-4096", "pipewire", 4096)))
# The routes whose clicks are judged on their time: their delay report is true.
TIMED_STACKS = ("pulseaudio", "pipewire-alsa")
# The stacks the sound path's disturbances are tried on, PipeWire's graph at the harness's
# period: (key, label, stack).
DISTURBED_STACKS = tuple((key, route_name(key), key) for key in ("pulseaudio", "pipewire-alsa"))
# The routes a client is started on with nothing recording its sink: each a desktop's way to
# its sound server, PipeWire's graph at the harness's period. (key, label, stack, the period
# PipeWire's graph is forced to.)
START_STACKS = tuple((key, route_name(key), stack, quantum) for key, stack, quantum in (
    ("pulseaudio", "pulseaudio", None),
    ("pipewire-1024", "pipewire", PIPEWIRE_QUANTUM),
    ("pipewire-alsa-1024", "pipewire-alsa", PIPEWIRE_QUANTUM)))
# Where the first tempo, sent with the welcome, is listened to: those, and the own plugin at the
# longest graph period, where the client's buffer must hold two of the graph's cycles before
# its first click.
FIRST_TEMPO_STACKS = START_STACKS + (
    ("pipewire-alsa-4096", route_name("pipewire-alsa-4096"), "pipewire-alsa", 4096),)
# A fresh stream settles (and the client regrows a buffer too small for PipeWire's graph) in
# its first seconds after the tempo; its clicks are shown apart from the settled ones.
EARLY = 2.0

# The stopped stretch is long enough that the CPU clock's tick (10 ms) resolves 0.05 % of a core.
FULL = Plan(slow_seconds=60, fast_seconds=10, stopped_seconds=20, reference_seconds=60,
            burst_lines=100_000, load_seconds=30, stack_seconds=60,
            stack_keys=tuple(key for key, *_ in STACKS), lead_trials=9,
            chain_seconds=3.5, recovery_before=6, restarts=3, after_restart=8, after_move=8,
            away_settle=6, away_seconds=10, stall_before=6, stalls=(0.02, 0.05, 0.15),
            stall_every=8, starts=20, start_window=5.0, first_tempo_trials=3,
            first_tempo_keys=tuple(key for key, *_ in FIRST_TEMPO_STACKS),
            first_tempo_listen=3.0, row_restarts=10, row_down=0.5, row_after=4.0,
            frozen_before=4.0, freeze=6.0, frozen_after=6.0)
SHORT = Plan(slow_seconds=3, fast_seconds=1, stopped_seconds=1, reference_seconds=3,
             burst_lines=10_000, load_seconds=3, stack_seconds=3,
             # One setting of each route: the own plugin where its buffer regrows.
             stack_keys=("pulseaudio", "pipewire-alsa-4096", "pipewire-1024"), lead_trials=1,
             chain_seconds=2.0, recovery_before=1.5, restarts=1, after_restart=2.5,
             after_move=2, away_settle=1, away_seconds=1, stall_before=1.5,
             stalls=(0.02, 0.05, 0.15), stall_every=1.5, starts=1, start_window=5.0,
             # The first tempo where the set-up waits least and where it waits most.
             first_tempo_trials=1, first_tempo_keys=("pulseaudio", "pipewire-alsa-4096"),
             first_tempo_listen=2.0, row_restarts=2, row_down=0.5, row_after=3.0,
             frozen_before=1.5, freeze=2.0, frozen_after=3.0)

# Pieces of the recording that arrive closer than this belong to one burst of the sink's.
BURST_GAP = 0.002

# Silence ahead of the reference's first click, so its onset follows a quiet span like every
# other; and behind its last, so aplay is still running when its cost is read.
LEAD = frames(0.1)
TAIL = frames(1.0)
# Where the reference's CPU count starts: past aplay's start-up, as the client's starts past its.
SETTLED = frames(1.0)
# The client reads the server's first instructions only once its click set-up (decoder, sound
# device) is done, and anchors a tempo's grid when it reads it: a tempo sent with the welcome
# is heard that much later for as long as it holds. The benchmark measures the clicks against
# their due times, so the first tempo goes out once the client has had time to finish its set-up.
SET_UP = 1.0
# A recorder that falls silent for this long past the moment it was waited for has stalled.
SLACK = 10.0
# The client rests its device 2 s after the last sound with no tempo in force; this long is a
# fault.
REST_LIMIT = 10.0
# What the mixer thread is granted: SCHED_FIFO at the priority it asks for, or nothing.
MIXER = "tw-mixer"
REAL_TIME = (os.SCHED_FIFO, 10)
PLAIN = (os.SCHED_OTHER, 0)
# The client's limits go ahead of its executable as prlimit's options: no real-time priority by
# the limit, and a setpriv between that takes CAP_SYS_NICE out of what root's client may have.
NO_REAL_TIME = ("--rtprio=0", "--", "setpriv", "--inh-caps=-sys_nice",
                "--bounding-set=-sys_nice")
# The threads whose waits for a core are watched under load besides the mixer: the pulse
# plugin's own (it carries the client's frames to the server) and the null sink's in PulseAudio.
PLUGIN_THREAD = "threaded-ml"
SINK_THREAD = "null-sink"
# PulseAudio's debug log has one such line each time a playback stream's queue runs dry while
# the sink needs its frames (protocol-native.c); only the client plays on its private server.
UNDERRUN = re.compile(r"(?:Implicit|Actual) underrun of '")


class BenchFailure(Exception):
    """A run could not be measured; the text says what was missing and what was seen."""


class Unmeasured(Exception):
    """A run this machine cannot make at all (it withholds what the run needs); the text says
    what. The report says so in the run's place; the other runs go on."""


def period_frames(tempo):
    return frames(60.0 / tempo)


def clicks_in(seconds, tempo):
    return math.floor(seconds * tempo / 60.0 + 1e-9)


def run_client(binary, assets, plan):
    with Sandbox(assets) as sandbox:
        session = Session(sandbox, binary, audio=True)
        try:
            return _drive_client(session, plan)
        except Failure as failure:
            raise BenchFailure(f"{failure}\n{session.diagnostics()}") from None
        finally:
            session.close()


def _drive_client(session, plan):
    peer = session.connected()
    recorder = session.recorder
    cost = ProcessCost(session.client.process.pid)

    def change_tempo(payload):
        """The CPU sample that ends the stretch before it, and the moment the tempo frame left."""
        sample = cost.sample()
        peer.send(frame(b"5", payload))
        return sample, time.monotonic()

    def hold(moment, seconds):
        _hold(recorder, moment, seconds)

    recorder.wait_frames(recorder.now() + frames(SET_UP), timeout=SET_UP + SLACK)
    rested_at_tempo = _resting(session.sandbox)
    slow, fast = period_frames(SLOW), period_frames(FAST)
    # Each stretch ends half a period past its last due click, so that click is not racing the
    # next instruction and every stretch holds a known number of clicks.
    slow_start, slow_moment = change_tempo(b"%d" % SLOW)
    hold(slow_moment, plan.slow_seconds + 30.0 / SLOW)
    fast_start, fast_moment = change_tempo(b"%d" % FAST)
    hold(fast_moment, plan.fast_seconds + 30.0 / FAST)
    stop_start, stop_moment = change_tempo(b"off")
    rested_at = _wait_rested(session.sandbox)
    rest_start = cost.sample()
    hold(rested_at, plan.stopped_seconds)
    stop_end = cost.sample()
    rss_clicking = cost.peak_rss_mib()

    onsets = recorder.onsets()
    marks = timeline.marks_of(recorder)
    rate, sink_ppm = timeline.sink_clock(marks)
    slow_sent, fast_sent, stop_sent = (timeline.frame_at(marks, moment, rate)
                                       for moment in (slow_moment, fast_moment, stop_moment))
    first = between(onsets, slow_sent, math.inf)
    if not first:
        raise Failure(f"no click heard in {plan.slow_seconds:g} s after the tempo {SLOW}")
    # Later stretches start where their first click can be heard at the offset from its due
    # time seen so far. A tick is handed over one lead (more than a period at FAST) before it is
    # due, and one handed over before "off" still sounds: the silence starts a period later.
    latency = first[0] - slow_sent - slow
    fast_from = fast_sent + latency + fast // 2
    stop_from = stop_sent + latency + fast + fast // 2
    run = {
        "slow": beat_figures(between(onsets, slow_sent, fast_from), slow_sent + slow, slow,
                             clicks_in(plan.slow_seconds + 30.0 / SLOW, SLOW), rate),
        "fast": beat_figures(between(onsets, fast_from, stop_from), fast_sent + fast, fast,
                             clicks_in(plan.fast_seconds + 30.0 / FAST, FAST), rate),
        "sink_ppm": sink_ppm,
        "sink_skipped": recorder.losses(),
        "clicks_before_tempo": len(between(onsets, 0, slow_sent)),
        "clicks_after_off": len(between(onsets, stop_from, math.inf)),
        "cpu_percent": {"slow": cpu_percent(slow_start, fast_start),
                        "fast": cpu_percent(fast_start, stop_start),
                        "stopping": cpu_percent(stop_start, rest_start),
                        "stopped": cpu_percent(rest_start, stop_end)},
        "rest_after_s": rested_at - stop_moment,
        "rested_at_tempo": rested_at_tempo,
        "peak_rss_mib_clicking": rss_clicking,
        "recorder_lag_ms": [timeline.lag_ms(marks, moment, rate)
                            for moment in (slow_moment, fast_moment, stop_moment)],
    }
    for stretch in ("slow", "fast"):
        _add_error(run[stretch])
    run["instruction_path"] = _instruction_path(session, peer, plan.burst_lines)
    run["peak_rss_mib"] = cost.peak_rss_mib()
    peer.close()
    session.expect_exit(0)
    return run


def _hold(recorder, moment, seconds):
    """Waits until the recording holds `seconds` of sound past `moment`."""
    recorder.wait_frames(recorder.frame_at(moment) + frames(seconds), timeout=seconds + SLACK)


def _add_error(figures):
    """The tick-to-sound error: onset minus due time with the recorder's block added back (the
    recorder hears every sound one block early, see harness/sound.py)."""
    if "latency_median_ms" in figures:
        figures["error_median_ms"] = figures["latency_median_ms"] + RECORDER_BLOCK_MS


def _resting(sandbox):
    """Whether the client's stream is corked: its device at rest, to be woken by the next tempo
    on a fresh stream."""
    return b"Corked: yes" in sandbox.pactl("list", "sink-inputs")


def _wait_rested(sandbox):
    """The moment the client's stream was first seen corked."""
    poll_until(lambda: _resting(sandbox), "the client resting its sound device", REST_LIMIT,
               interval=0.05)
    return time.monotonic()


def run_stack(binary, assets, stack, quantum, plan):
    """The beat at SLOW bpm for plan.stack_seconds on one sound stack, the recording chain's
    offset there, and the client's lead found by its trials."""
    with Sandbox(assets) as sandbox:
        session = Session(sandbox, binary, audio=False, stack=stack)
        try:
            session.start_audio(quantum)
            return {"stack": stack, **_drive_stack(session, plan)}
        except Failure as failure:
            raise BenchFailure(f"{failure}\n{session.diagnostics()}") from None
        finally:
            session.close()


def _drive_stack(session, plan):
    seconds = plan.stack_seconds
    peer = session.connected()
    recorder = session.recorder
    recorder.wait_frames(recorder.now() + frames(SET_UP), timeout=SET_UP + SLACK)
    # At its best of a few tries: on a busy machine its writer now and then runs dry.
    chain_offset = chain.measure_best(
        session, lambda moment: timeline.frame_at(timeline.marks_of(recorder), moment),
        seconds=plan.chain_seconds)
    # What the server lists for the client's stream before the tempo and once the beat has
    # played: PipeWire's streams carry the period they were set up with (the own plugin's ALSA
    # period), so a device opened anew with a larger buffer shows.
    node_latency = [_node_latency(session)]
    arrivals_from = time.monotonic()
    peer.send(frame(b"5", b"%d" % SLOW))
    moment = time.monotonic()
    _hold(recorder, moment, seconds + 30.0 / SLOW)
    node_latency.append(_node_latency(session))
    onsets = recorder.onsets()
    marks = timeline.marks_of(recorder)
    rate, sink_ppm = timeline.sink_clock(marks)
    sent = timeline.frame_at(marks, moment, rate)
    slow = period_frames(SLOW)
    expected = clicks_in(seconds + 30.0 / SLOW, SLOW)
    run = beat_figures(between(onsets, sent, math.inf), sent + slow, slow, expected, rate)
    # The first EARLY s apart from the rest: the beats due in them, heard up to half a beat
    # late.
    early_beats = clicks_in(EARLY, SLOW)
    split = sent + round((EARLY + 30.0 / SLOW) * rate)
    early = beat_figures(between(onsets, sent, split), sent + slow, slow, early_beats, rate)
    settled = beat_figures(between(onsets, split, math.inf),
                           sent + round((early_beats + 1) * slow * rate / RATE), slow,
                           expected - early_beats, rate)
    arrivals = recorder.arrivals(arrivals_from)
    gaps = sorted(later - earlier for earlier, later in zip(arrivals, arrivals[1:])
                  if later - earlier > BURST_GAP)
    run.update({
        "early": early, "settled": settled,
        "sink_ppm": sink_ppm,
        "sink_skipped": recorder.losses(),
        # The chain's own offset, measured on this stack against the server's own report (see
        # harness/chain.py): how late the recording hears what the sink plays.
        "chain_offset_ms": chain_offset.ms,
        "chain_scatter_ms": chain_offset.scatter_ms,
        # How often the recording came: the sink's block, or the graph's period.
        "arrival_period_ms": gaps[len(gaps) // 2] * 1000.0 if gaps else None,
        "node_latency": node_latency,
    })
    for figures in (run, early, settled):
        if "latencies_ms" in figures:
            figures["errors_ms"] = [latency - chain_offset.ms
                                    for latency in figures["latencies_ms"]]
            figures["error_median_ms"] = figures["latency_median_ms"] - chain_offset.ms
    low, high = _lead(session, peer, plan.lead_trials)
    run["lead_ms"] = {"low": low * 1000.0, "high": high * 1000.0}
    peer.close()
    session.expect_exit(0)
    return run


# The latest after its due time that a click is heard on any stack (the pulse plugin on
# PipeWire at 4096 places clicks some 150 ms late, and its recording comes a graph period
# late again), and far less than a beat.
LEAD_LISTEN = 0.35


def _lead(session, peer, trials):
    """The client's lead, as it shows it: a tick is handed over one lead before its due time,
    and "off" withdraws only the ticks not handed over yet, so "off" sent x before a due time
    leaves that click to be heard exactly when x is less than the lead. Each trial sends the
    tempo anew, lets its first click sound (so the device does not rest between trials) and
    sends "off" x before the second click's due time; x halves the range the lead is known to
    lie in, from none to a beat. Returns that range (s), 1/2^trials of a beat wide."""
    recorder = session.recorder
    beat = 60.0 / SLOW
    low, high = 0.0, beat
    for _ in range(trials):
        ahead = (low + high) / 2
        peer.send(frame(b"5", b"%d" % SLOW))
        sent = time.monotonic()
        due = sent + 2 * beat
        time.sleep(max(0.0, due - ahead - time.monotonic()))
        peer.send(frame(b"5", b"off"))
        heard = [moment for moment in recorder.wait_until(due + LEAD_LISTEN)
                 if moment > sent + 1.5 * beat]
        low, high = (ahead, high) if heard else (low, ahead)
    return low, high


def _node_latency(session):
    """The node.latency PipeWire lists for the client's stream (None on PulseAudio, or with no
    stream listed)."""
    if session.stack == "pulseaudio":
        return None
    streams = session.sandbox.pactl_json("sink-inputs")
    return next((stream["properties"].get("node.latency") for stream in streams), None)


# The load runs, by key: whether the client runs as a plain user, and how it may get real time.
# As root, granted real time or refused it; as a plain user (a desktop's, a click box's), through
# the desktop's broker of real time (a stand-in for rtkit on the run's own system bus), by its
# own limit (a service's LimitRTPRIO=), or by neither.
LOAD_KINDS = {
    "rt": (False, "root"),
    "plain": (False, "refused"),
    "user_rtkit": (True, "broker"),
    "user_limit": (True, "limit"),
    "user_none": (True, "none"),
}
PLAIN_USER = "nobody"
# A service's LimitRTPRIO=, as the README's unit for a box sets it: the mixer's own priority.
USER_RTPRIO = 10


def run_load(binary, assets, root, scratch, seconds, kind):
    """The beat at SLOW bpm for `seconds` while the project builds in `scratch`; the client as
    LOAD_KINDS[kind] says."""
    with BuildLoad(root, scratch) as load, Sandbox(assets) as sandbox:
        if LOAD_KINDS[kind][0]:
            sandbox.run_as(PLAIN_USER)
        session = Session(sandbox, binary, audio=True)
        try:
            load.wait_building()
            return _drive_load(session, load, seconds, kind)
        except (Failure, RuntimeError) as failure:
            raise BenchFailure(f"{failure}\n{session.diagnostics()}") from None
        finally:
            session.close()


def _launch_for_load(session, kind):
    """Starts the client as LOAD_KINDS[kind] says; returns the mixer's scheduling expected."""
    _, grant = LOAD_KINDS[kind]
    sandbox = session.sandbox
    if grant == "root":
        session.launch()
        return REAL_TIME
    if grant == "refused":
        session.launch(limits=NO_REAL_TIME)
        return PLAIN
    # A plain user's: the sound server runs as that user too, and on a desktop rtkit raises it as
    # root's PulseAudio raises itself (its threads to nice -11, its sink's to real time); here no
    # broker answers it, so the run raises it so, and the rows differ in the client's scheduling
    # only.
    session.start_audio()
    _as_rtkit_raises_pulseaudio(sandbox.pulseaudio.pid)
    # The run's own system bus, so that a broker on the machine's answers none.
    sandbox.start_system_bus()
    if grant == "broker":
        sandbox.start_realtime_broker()
        session.launch(limits=("--rtprio=0",))
        return REAL_TIME
    if grant == "none":
        session.launch(limits=("--rtprio=0",))
        return PLAIN
    # The limit is raised by root before the user's client starts, as systemd raises a unit's:
    # a plain user may lower its limit, never raise it.
    before = resource.getrlimit(resource.RLIMIT_RTPRIO)
    try:
        resource.setrlimit(resource.RLIMIT_RTPRIO, (USER_RTPRIO, USER_RTPRIO))
    except (ValueError, OSError) as refused:
        raise Unmeasured(f"root here may not raise the limit on real-time priority ({refused}): "
                         "it lacks CAP_SYS_RESOURCE, which systemd has where it applies "
                         "LimitRTPRIO=") from None
    try:
        session.launch()
    finally:
        resource.setrlimit(resource.RLIMIT_RTPRIO, before)
    return (os.SCHED_FIFO, USER_RTPRIO)


# What PulseAudio gets, from rtkit or as root: its threads at nice -11 (its high priority), its
# sink's thread round-robin at 5.
SOUND_SERVER_NICE = -11
SINK_REAL_TIME = (os.SCHED_RR, 5)


def _as_rtkit_raises_pulseaudio(pid):
    for task in os.listdir(f"/proc/{pid}/task"):
        # On Linux a thread's id names that thread alone here.
        os.setpriority(os.PRIO_PROCESS, int(task), SOUND_SERVER_NICE)
    sink = int(ThreadWait(pid, SINK_THREAD).task)
    os.sched_setscheduler(sink, SINK_REAL_TIME[0], os.sched_param(SINK_REAL_TIME[1]))


def _drive_load(session, load, seconds, kind):
    wanted = _launch_for_load(session, kind)
    peer = session.connected()
    sandbox, recorder = session.sandbox, session.recorder
    scheduling = _mixer_scheduling(session.client)
    if scheduling != wanted and wanted == PLAIN:
        raise Failure(f"the mixer runs with (policy, priority) {scheduling}, not {wanted}")
    if scheduling != wanted:
        # A machine (or container) that grants no real time to root still runs the rest; the
        # report's table shows the policy the mixer really had.
        print(f"warning: the mixer was not granted real time: (policy, priority) {scheduling}",
              file=sys.stderr, flush=True)
    log = _debug_log(sandbox)
    recorder.wait_frames(recorder.now() + frames(SET_UP), timeout=SET_UP + SLACK)
    watched = {name: ThreadWait(process.pid, name) for name, process in
               ((MIXER, session.client.process), (PLUGIN_THREAD, session.client.process),
                (SINK_THREAD, sandbox.pulseaudio))}
    rested_at_tempo = _resting(sandbox)
    busy_start, rounds_start, log_start = machine_busy(), load.rounds()[0], len(log())
    sampler = ThreadSampler(session.client.process.pid, watched[MIXER].task)
    moment = time.monotonic()
    peer.send(frame(b"5", b"%d" % SLOW))
    span = seconds + 30.0 / SLOW
    try:
        _hold(recorder, moment, span)
        mixer_waits = sampler.result()
    finally:
        sampler.stop()
    window = log()[log_start:]
    busy_end, rounds_end = machine_busy(), load.rounds()
    waits = {name: wait.since_made() for name, wait in watched.items()}
    still_loaded = load.running()
    peer.send(frame(b"5", b"off"))
    marks = timeline.marks_of(recorder)
    rate, sink_ppm = timeline.sink_clock(marks)
    sent = timeline.frame_at(marks, moment, rate)
    period = period_frames(SLOW)
    figures = beat_figures(between(recorder.onsets(), sent, sent + round(span * rate)),
                           sent + period, period, clicks_in(span, SLOW), rate)
    _add_error(figures)
    peer.close()
    session.expect_exit(0)
    return {"slow": figures, "sink_ppm": sink_ppm, "sink_skipped": recorder.losses(),
            "mixer_scheduling": list(scheduling),
            "underruns": len(UNDERRUN.findall(window)),
            "machine_busy_percent": busy_percent(busy_start, busy_end),
            "build_rounds": rounds_end[0] - rounds_start, "build_failed_rounds": rounds_end[1],
            "loaded_throughout": still_loaded, "threads": waits,
            "rested_at_tempo": rested_at_tempo, "mixer_waits": mixer_waits}


def _mixer_scheduling(client):
    """(policy, real-time priority) of the mixer thread, once it has named itself."""
    found = []

    def named():
        found[:] = [(policy, priority) for name, policy, priority in client.scheduling()
                    if name == MIXER]
        return bool(found)

    poll_until(named, f"the client's thread {MIXER}", 10.0)
    return found[0]


def _debug_log(sandbox):
    """Turns the case's PulseAudio's log to debug; returns a reader of the whole log so far."""
    sandbox.pactl("load-module", "module-cli-protocol-unix")
    result = sandbox.pacmd("set-log-level", "4")
    if result.returncode != 0 or result.stdout.strip():
        raise Failure("pacmd set-log-level 4 failed: "
                      + (result.stdout + result.stderr).decode(errors="replace"))
    return lambda: sandbox.read_log("pulseaudio.log")


def _instruction_path(session, peer, lines):
    """Time from the burst's first byte sent to its last line read from the client's output."""
    payloads = [b"%06d" % number for number in range(lines)]
    burst = b"".join(frame(b"6", payload) for payload in payloads)
    printed = b"".join(payload + b"\n" for payload in payloads)
    stdout = session.client.stdout
    before = len(stdout.data)
    started = []

    def send():
        started.append(time.monotonic())
        peer.send(burst)

    sender = threading.Thread(target=send, name="burst sender", daemon=True)
    sender.start()
    stdout.wait_for(lambda data: len(data) >= before + len(printed), f"{lines} printed lines",
                    timeout=120)
    finished = time.monotonic()
    sender.join()
    if stdout.data[before:before + len(printed)] != printed:
        raise Failure(f"the client's output of the {lines} lines is not those lines in order")
    seconds = finished - started[0]
    return {"lines": lines, "bytes_sent": len(burst), "ms": seconds * 1000.0,
            "lines_per_second": lines / seconds}


def instruction_floor(lines):
    """The same lines written one write(2) each, as the client writes them, by awk, and read by
    the harness's reader as the client's are: the floor that pipe and reader set."""
    program = f'BEGIN {{ for (i = 0; i < {lines}; i++) {{ printf "%06d\\n", i; fflush() }} }}'
    started = time.monotonic()
    writer = subprocess.Popen(["awk", program], stdout=subprocess.PIPE)
    output = Capture("awk stdout")
    pump(writer.stdout.fileno(), output)
    try:
        output.wait_for(lambda data: len(data) >= lines * 7, f"{lines} lines from awk",
                        timeout=120)
    except Failure as failure:
        raise BenchFailure(str(failure)) from None
    finally:
        writer.wait(10)
    seconds = time.monotonic() - started
    return {"lines": lines, "ms": seconds * 1000.0, "lines_per_second": lines / seconds}


def decode_click(sandbox, assets_click):
    """The click as 16-bit stereo frames, decoded by lame with the encoder's delay and padding
    trimmed (as the client's decoder trims them), so the track holds the same sound."""
    wav = sandbox.path("kick.wav")
    result = subprocess.run(["lame", "--decode", "--quiet", assets_click, wav],
                            capture_output=True, timeout=60)
    if result.returncode != 0:
        raise BenchFailure(f"lame --decode failed: {result.stderr.decode(errors='replace')}")
    with wave.open(wav, "rb") as click:
        shape = (click.getframerate(), click.getnchannels(), click.getsampwidth())
        if shape != (RATE, CHANNELS, 2):
            raise BenchFailure(f"the click decodes to {shape} (rate, channels, sample bytes); "
                               f"the reference track needs ({RATE}, {CHANNELS}, 2)")
        return click.readframes(click.getnframes())


def write_track(path, click, count, period):
    """`count` clicks `period` frames apart, exact by construction, after LEAD and before TAIL."""
    track = bytearray((LEAD + (count - 1) * period + TAIL) * FRAME_BYTES)
    for beat in range(count):
        at = (LEAD + beat * period) * FRAME_BYTES
        track[at:at + len(click)] = click
    with wave.open(path, "wb") as out:
        out.setnchannels(CHANNELS)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(bytes(track))


def run_reference(assets, plan, device):
    """aplay plays the pre-rendered track through the same kind of sink, recorded the same way.

    device: aplay's buffer and period in frames, the sizes the client gets from ALSA, so both
    wake up as often and the comparison of CPU is one of the work done per wake-up."""
    with Sandbox(assets) as sandbox:
        session = Session(sandbox, None, audio=True)
        try:
            return _drive_reference(session, plan, device)
        except Failure as failure:
            raise BenchFailure(f"{failure}\n{session.diagnostics()}\n"
                               f"aplay: {sandbox.read_log('aplay.log')}") from None
        finally:
            session.close()


def _drive_reference(session, plan, device):
    sandbox = session.sandbox
    session.start_audio()
    recorder = session.recorder
    period = period_frames(SLOW)
    count = clicks_in(plan.reference_seconds, SLOW)
    track = sandbox.path("reference.wav")
    write_track(track, decode_click(sandbox, sandbox.path("kick.mp3")), count, period)

    buffer_frames, period_size = device
    moment = time.monotonic()
    started = recorder.frame_at(moment)
    player = sandbox.spawn(["aplay", "-q", f"--buffer-size={buffer_frames}",
                            f"--period-size={period_size}", track],
                           stderr=sandbox.log_file("aplay.log"))
    cost = ProcessCost(player.pid)
    recorder.wait_frames(started + SETTLED, timeout=SETTLED / RATE + SLACK)
    settled = cost.sample()
    recorder.wait_frames(started + LEAD + frames(plan.reference_seconds),
                         timeout=plan.reference_seconds + SLACK)
    end = cost.sample()
    rss = cost.peak_rss_mib()
    status = player.wait(TAIL / RATE + SLACK)
    if status != 0:
        raise Failure(f"aplay ended with status {status}")
    marks = timeline.marks_of(recorder)
    rate, sink_ppm = timeline.sink_clock(marks)
    started = timeline.frame_at(marks, moment, rate)
    figures = beat_figures(between(recorder.onsets(), started, math.inf), started + LEAD, period,
                           count, rate)
    return {"slow": figures, "cpu_percent": {"slow": cpu_percent(settled, end)},
            "peak_rss_mib": rss, "recorder_lag_ms": [timeline.lag_ms(marks, moment, rate)],
            "sink_ppm": sink_ppm, "sink_skipped": recorder.losses()}
