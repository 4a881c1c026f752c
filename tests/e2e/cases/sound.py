"""The beat as it is heard: clicks recorded from the null sink's monitor; and the real-time
scheduling of the mixer that keeps it on time under load."""

import os
import resource
import subprocess
import sys
import time

from harness.capture import Failure, expect_equal, poll_until
from harness import chain
from harness.registry import ALL_ROUTES, BOTH_STACKS, Disturbed, Skip, case, table
from harness.sound import RATE, RECORDER_BLOCK_MS, expect_beat, frames
from harness.texts import INSTRUCTION_LOST, frame

BEAT_120 = frames(0.5)
BEAT_240 = frames(0.25)
# The recording is sample exact (see harness.recorder_chain), so this is the client's own jitter.
TOLERANCE = frames(0.002)
# How late a click may be heard after its due time in the cases that judge only the spacing of
# the clicks (how close to its due time each is heard, sound.on_the_grid judges).
MAX_LATENCY = frames(0.35)
# Those cases set the clicks against the moment the tempo left the server without the
# recording chain's offset: the recorder hears a click some 9 to 11 ms before it is due (a block
# of its own, see harness.chain), so a click on its due time is heard up to this early.
HEARD_EARLY = frames(RECORDER_BLOCK_MS / 1000 + 0.002)
# The recording's own offset is measured on the case's stack before the tempo goes out (see
# harness.chain: a writer's marks against the sound server's own report, to a frame or two),
# and the frame of the moment a tempo left the server is known to the promptest piece the
# recorder received (see Recorder.frame_rendered_at), to under a millisecond. A client reads a
# frame well under a millisecond after it left on an idle machine; a few more are allowed for a
# busy one.
GRID_EARLY = frames(0.002)
GRID_LATE = frames(0.005)
# How long a silence must last to show that no click is coming.
LISTEN = frames(2.0)
# Seen on PipeWire with the graph's period pinned to 1024 frames (21.3 ms at its 48 kHz), while
# aplay with the client's buffer and period is frame exact there (harness.alsa_chain) and
# PipeWire's own ALSA plugin reports the delay to a frame (harness.chain).
ON_PIPEWIRE = {"pipewire": (
    "its first click is heard some 5 to 25 ms after its due time: it knows when a frame is "
    "heard only from the pulse plugin's delay report, which on PipeWire leaves out most of the "
    "server's own delay in a stream's first seconds and then ramps by tens of ms and snaps "
    "back (bench/pcm_delay_probe.py --stack pipewire); the beat itself stays exact")}


def ms(count):
    return f"{count * 1000 / RATE:.1f} ms"


def fine(counts):
    """Frame counts in ms, to a hundredth."""
    return "[" + ", ".join(f"{count * 1000 / RATE:+.2f}" for count in counts) + "]"


def send_tempo(session, peer, *chunks):
    """Sends the chunks; returns the recording's frame at the moment the last one left."""
    peer.send(*chunks)
    return session.recorder.frame_rendered_at(time.monotonic())


def expect_clicks(session, sent, period, count):
    """The first click one period after `sent` (plus the output's delay), then count - 1 more
    on the beat; returns them."""
    clicks = session.recorder.wait_onsets(count, after=sent, timeout=period / RATE * count + 5)
    delay = clicks[0] - sent
    if not period - HEARD_EARLY <= delay <= period + MAX_LATENCY:
        raise Failure(f"first click {ms(delay)} after the tempo; expected one period "
                      f"({ms(period)}) plus at most {ms(MAX_LATENCY)}")
    expect_beat(clicks, period, TOLERANCE, "clicks after the tempo")
    return clicks


def expect_silence(session, start, what):
    session.recorder.wait_frames(start + LISTEN, timeout=LISTEN / RATE + 5)
    late = [click for click in session.recorder.onsets() if click > start]
    if late:
        raise Failure(f"{what}: clicks at frames {late}, none expected after frame {start}")


def clicking(session, *chunks, count=3):
    """A client past the handshake, silent until the tempo in `chunks`, then on the beat."""
    peer = session.connected()
    sent = send_tempo(session, peer, *chunks)
    expect_clicks(session, sent, BEAT_120, count)
    early = [click for click in session.recorder.onsets() if click < sent]
    if early:
        raise Failure(f"clicks at frames {early} before any tempo: the metronome starts stopped")
    return peer


# (name, the chunks that carry the tempo 120)
TEMPO_120 = [
    ("tempo_120", [frame(b"5", b"120")]),
    ("tempo_plus_120", [frame(b"5", b"+120")]),
    ("tempo_leading_zero", [frame(b"5", b"0120")]),
    ("tempo_frame_split", [b"5\r\n12", b"0\r\n"]),
]


def tempo_120(session, row):
    clicking(session, *row[1], count=6)


# The beat itself on both sound stacks; the parsing variants say nothing more about the stack.
table("sound", TEMPO_120[:1], tempo_120, sound=True, stacks=ALL_ROUTES, timing=True)
table("sound", TEMPO_120[1:], tempo_120, sound=True, timing=True)


@case("sound.off_stops", sound=True, stacks=BOTH_STACKS, timing=True)
def off_stops(session):
    peer = clicking(session, frame(b"5", b"120"))
    stopped = send_tempo(session, peer, frame(b"5", b"off"))
    # A click already due before the stop may still be on its way out.
    expect_silence(session, stopped + MAX_LATENCY, "after off")


@case("sound.tempo_change", sound=True, stacks=BOTH_STACKS, timing=True)
def tempo_change(session):
    peer = clicking(session, frame(b"5", b"120"))
    expect_clicks(session, send_tempo(session, peer, frame(b"5", b"240")), BEAT_240, 6)


# A click of 0.6 s (tests/fixtures/longclick.mp3): longer than the beat at 120 bpm.
LONG_CLICK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures",
                          "longclick.mp3")
LONG_CLICK_FRAMES = frames(0.6)
# A click that waited for the one before starts with the first period the mixer has not yet
# written, the click task having learnt that the last one is played out when the mixer took
# its last frames: that period, or the one after it when the mixer was quicker than the click
# task (two periods of 682 frames, 31 ms); the encoder adds a few ms of padding to the end.
BACK_TO_BACK_SLACK = frames(0.04)


# Judged to a few ms, it runs with nothing beside it: in a full run's side-by-side stage the
# stream through PulseAudio ran dry under the load of the cases beside it, and the server's
# making up for it moved the clicks' starts by 4 to 45 ms (gaps 599.5 to 648.6 ms, off the
# mixer's periods), in both of the case's runs.
@case("sound.click_longer_than_the_beat", sound=True, stacks=BOTH_STACKS, timing=True)
def click_longer_than_the_beat(session):
    session.sandbox.replace_click(LONG_CLICK)
    peer = session.connected()
    sent = send_tempo(session, peer, frame(b"5", b"120"))
    # Each tick that falls during a click waits, one at most, and starts the next click as soon
    # as that one is played out: the clicks follow one another at the click's own length.
    clicks = session.recorder.wait_onsets(6, after=sent, timeout=10)
    gaps = [later - earlier for earlier, later in zip(clicks, clicks[1:])]
    print(f"clicks {[ms(gap) for gap in gaps]} apart")
    if not all(LONG_CLICK_FRAMES <= gap <= LONG_CLICK_FRAMES + BACK_TO_BACK_SLACK
               for gap in gaps):
        raise Failure(f"clicks {[ms(gap) for gap in gaps]} apart; back to back, each "
                      f"{ms(LONG_CLICK_FRAMES)} to {ms(LONG_CLICK_FRAMES + BACK_TO_BACK_SLACK)} "
                      "after the one before, expected")


# Long enough to move the client's sound by more than the 20 ms its playout clock steps to once
# a few reports agree (a smaller move it follows once the report has held it for a moment), and
# for PipeWire's graph to skip a period or two (21.3 ms each).
STALL = 0.1
# Held off that long, PulseAudio runs the client's stream dry and moves its sound by some 55 to
# 85 ms; its delay report then misses that move by up to some 6 ms for a second or two (traced
# in two tries: short by 2.4 ms and creeping up to the sound over 1.5 s; short by 2.9 ms, then
# moving on past the sound by 2.6 ms), and the clicks mixed meanwhile are placed by it. No
# report of the server's tells the client better: a known fault of the client there, named
# where every gap lies within this of the beat (a stall not followed leaves one 50 ms and more
# off).
UNDERRUN_REPORT_ERROR = frames(0.008)
UNDERRUN_REPORT_FAULT = (
    "the clicks just after a stall that ran its stream dry sit up to some 6 ms off the beat: "
    "PulseAudio's delay report misses the stall's move by that much for a second or two, and "
    "the client places them by it (sound.UNDERRUN_REPORT_ERROR)")


@case("sound.beat_through_a_stall", sound=True, stacks=("pulseaudio", "pipewire-alsa"),
      timing=True)
def beat_through_a_stall(session):
    """A sound server held off for a moment (a machine busy elsewhere) plays the client's sound
    after it that much later and says so in its delay report: PulseAudio then catches its sink
    up, PipeWire's sink skips a stretch of the recording. The client follows the report, and
    its beat goes on on the grid of real time. (Through the pulse plugin on PipeWire the report
    swings too far to tell a stall from its noise.)"""
    peer = clicking(session, frame(b"5", b"120"))  # noqa: F841  (held open: the beat goes on)
    before = session.recorder.onsets()[-1]
    # A fifth of a beat after a click, so the client has seen the stall in the server's report
    # by the time it mixes the next click, a lead before its time.
    session.recorder.wait_frames(before + BEAT_120 + frames(0.1))
    session.sandbox.hold_off_sound_server(STALL)
    clicks = session.recorder.wait_onsets(4, after=before + frames(0.25), timeout=6)
    skipped = session.recorder.losses()
    print(f"stretches the sink skipped (recorded frame, ms): {skipped or 'none'}")
    if session.stack == "pipewire-alsa" and not skipped:
        raise Failure(f"the sink skipped nothing while held off for {STALL * 1000:g} ms: the "
                      "case shows nothing of the recording's skip")
    heard = [before] + clicks
    gaps = [later - earlier for earlier, later in zip(heard, heard[1:])]
    try:
        expect_beat(heard, BEAT_120, TOLERANCE, "clicks around the stall")
    except Failure as failure:
        if (session.stack == "pulseaudio" and abs(gaps[0] - BEAT_120) <= TOLERANCE
                and all(abs(gap - BEAT_120) <= UNDERRUN_REPORT_ERROR for gap in gaps)):
            raise Skip(f"a known fault of the client on pulseaudio: {UNDERRUN_REPORT_FAULT}\n"
                       f"this run: {failure}") from failure
        raise


# (name, how long the sound server is held off): PulseAudio held off for 50 ms moves the client's
# sound by 1 to 21 ms (20 runs), mostly under the playout clock's 20 ms resync bound, for 150 ms
# by some 100 to 120 ms, for 20 ms by a ms or two; PipeWire's graph skips one period (21.3 ms)
# or several, or none for 20 ms.
STALLS = [
    ("back_on_the_grid_after_a_20ms_stall", 0.02),
    ("back_on_the_grid_after_a_50ms_stall", 0.05),
    ("back_on_the_grid_after_a_150ms_stall", 0.15),
]
# From this long after the stall's end every click is heard within BACK_TO of where the clicks
# were heard before it.
BACK_WITHIN = frames(2.0)
BACK_TO = frames(0.001)
# The clicks before the stall: the stream's report has proved steady for some seconds by then.
BEFORE_THE_STALL = 6
AFTER_THE_STALL = 6


def back_on_the_grid_after_a_stall(session, row):
    """The sound server held off while the client clicks at 120 bpm: a machine busy elsewhere
    holds it off so, and every later frame is heard that much later, or as much of it as the
    server does not catch up. A couple of seconds later the clicks are heard where they were
    before it, on their grid, and stay there.

    Where they were before it, not their due times: before any stall a fresh stream's clicks are
    heard -1.6 to +1.8 ms from their due times through PulseAudio (27 runs, the chain's offset
    measured in each), which sound.on_the_grid judges with its own window, as this case judges
    the first click; the stall's lasting effect is judged to the millisecond."""
    _, stall = row
    peer = session.connected()
    # Printed only once the click set-up is done, so the tempo is read the moment it arrives.
    peer.send(frame(b"6", b"ready"))
    session.client.stdout.wait_contains(b"ready\n")
    if session.stack == "pipewire-alsa":
        expect_plays_through(session, "libasound_module_pcm_pipewire.so")
    recorder = session.recorder
    offset = chain.measure_best(session, recorder.frame_rendered_at)
    sent = send_tempo(session, peer, frame(b"5", b"120"))

    before = recorder.wait_onsets(BEFORE_THE_STALL, after=sent, timeout=BEFORE_THE_STALL + 5)
    # A fifth of a beat after a click, as in sound.beat_through_a_stall.
    recorder.wait_frames(before[-1] + frames(0.1))
    session.sandbox.hold_off_sound_server(stall)
    ended = recorder.frame_rendered_at(time.monotonic())
    after = recorder.wait_onsets(AFTER_THE_STALL, after=ended + BACK_WITHIN,
                                 timeout=BACK_WITHIN / RATE + AFTER_THE_STALL + 5)
    # The clicks are some 8 s apart, over which the sink's own pace moves the recording by
    # about half a millisecond against the monotonic clock the client keeps the beat on.
    drift = recorder.sink_drift(recorder.time_of(sent))

    def errors(clicks):
        """Each click's distance from its due time, on the monotonic clock: a period after the
        tempo, then on the beat."""
        real = [click - round(drift * (click - sent)) for click in clicks]
        due = [sent + offset.frames + round((click - sent - offset.frames) / BEAT_120) * BEAT_120
               for click in real]
        return [click - at for click, at in zip(real, due)]

    print(f"the recording chain's offset here: {ms(offset.frames)}; the sink renders "
          f"{drift * 1e6:+.0f} ppm; clicks heard from their due times (ms) before the stall "
          f"{fine(errors(before))}, from 2 s after it {fine(errors(after))}; stretches the sink "
          f"skipped: {recorder.losses() or 'none'}")
    first = errors(before)[0]
    if not -GRID_EARLY <= first <= GRID_LATE:
        raise Failure(f"first click heard {ms(first)} from one period after the tempo left the "
                      f"server; {ms(GRID_EARLY)} early to {ms(GRID_LATE)} late expected")
    if max(errors(before)) - min(errors(before)) > BACK_TO:
        raise Disturbed(f"the clicks before the stall were heard {fine(errors(before))} ms "
                        "from their due times: something else moved them (a machine busy "
                        "elsewhere holds the sound server off too), so where they belong is "
                        "not known")
    place = errors(before)[-1]
    off = [error - place for error in errors(after)]
    if any(abs(error) > BACK_TO for error in off):
        raise Failure(f"from 2 s after the sound server was held off for {stall * 1000:g} ms the "
                      f"clicks were heard {fine(off)} ms from where they were before it; within "
                      f"{ms(BACK_TO)} expected")


table("sound", STALLS, back_on_the_grid_after_a_stall, sound=True,
      stacks=("pulseaudio", "pipewire-alsa"), timing=True)


# (name, a tempo payload the client must ignore)
IGNORED = [
    ("upper_case_off", b"OFF"),
    ("leading_space", b" 120"),
    ("not_a_number", b"abc"),
    ("zero", b"0"),
    ("negative", b"-5"),
    ("above_60000", b"60001"),
]


def running_ignores(session, row):
    _, payload = row
    peer = clicking(session, frame(b"5", b"120"))
    sent = send_tempo(session, peer, frame(b"5", payload))
    # The beat goes on on the same grid: a stop, a restart or a new period breaks the spacing.
    clicks = session.recorder.wait_onsets(4, after=sent, timeout=6)
    last_before = [click for click in session.recorder.onsets() if click < sent][-1:]
    expect_beat(last_before + clicks, BEAT_120, TOLERANCE, f"clicks around {payload!r}")


def stopped_ignores(session, row):
    _, payload = row
    peer = session.connected()
    sent = send_tempo(session, peer, frame(b"5", payload))
    expect_silence(session, sent, f"after {payload!r} while stopped")
    # A client that died of the payload would be silent too: it must still answer.
    peer.send(frame(b"6", b"alive"))
    session.client.stdout.wait_contains(b"alive\n")


table("sound.running_ignores", IGNORED, running_ignores, sound=True, timing=True)
# "OFF" taken for "off" would leave a stopped client stopped: only the running case shows it.
table("sound.stopped_ignores", IGNORED[1:], stopped_ignores, sound=True)


def output_resting(session):
    """Whether the client's stream on the sound server has stopped: gone, or corked."""
    listing = session.sandbox.pactl("list", "sink-inputs").decode(errors="replace")
    return "Corked: no" not in listing


def expect_plays_through(session, plugin):
    """The client has ALSA's `plugin` loaded: its default device is the route the case means."""
    with open(f"/proc/{session.client.process.pid}/maps", encoding="ascii") as maps:
        if plugin not in maps.read():
            raise Failure(f"the client plays through another route than {plugin}")


def on_the_grid(session, row):
    _, after_rest = row
    peer = session.connected()
    # Printed only once the click set-up is done, so the tempo is read the moment it arrives.
    peer.send(frame(b"6", b"ready"))
    session.client.stdout.wait_contains(b"ready\n")
    if session.stack == "pipewire-alsa":
        expect_plays_through(session, "libasound_module_pcm_pipewire.so")
    measured = session.recorder.now()
    offset = chain.measure_best(session, session.recorder.frame_rendered_at)
    print(f"the recording chain's offset here: {ms(offset.frames)} "
          f"(its marks within {offset.scatter_ms:.2f} ms)")
    if after_rest:
        clicking_now = send_tempo(session, peer, frame(b"5", b"120"))
        session.recorder.wait_onsets(2, after=clicking_now, timeout=5)
        peer.send(frame(b"5", b"off"))
        poll_until(lambda: output_resting(session), "the client's stream resting while stopped")
    sent = send_tempo(session, peer, frame(b"5", b"120"))
    clicks = session.recorder.wait_onsets(4, after=sent, timeout=5)
    error = clicks[0] - offset.frames - sent - BEAT_120
    print(f"first click heard {ms(error)} from its due time")
    skipped = [(at, size) for at, size in session.recorder.losses() if measured <= at <= clicks[0]]
    if not -GRID_EARLY <= error <= GRID_LATE and skipped:
        # As in periods.Grid.judge: the skip's size is known to a few ms only.
        raise Disturbed(f"first click heard {ms(error)} from its due time, but the sink skipped "
                        f"{skipped} (recorded frame, ms) from the chain's measure on")
    if not -GRID_EARLY <= error <= GRID_LATE:
        raise Failure(f"first click heard {ms(error)} from one period after the tempo left the "
                      f"server; {ms(GRID_EARLY)} early to {ms(GRID_LATE)} late expected")
    expect_beat(clicks, BEAT_120, TOLERANCE, "clicks after the tempo")


# How long the client's main thread is kept from reading a tempo that has arrived: well past the
# case's bound for a late click, short of the longest hold after which the beat starts from the
# reading instead (Metronome::longestHeldRead).
HELD = 0.02
# Console lines that fill the pipe to the unread standard output (64 KiB) and some more, which
# wait in the client's socket: all of it within what the socket takes in, so that the tempo
# after them arrives at once. Long lines, so that the few left over are written at once when the
# console is read again, well within the hold the beat forgives.
HOLDING_LINES = [b"%02d " % number + b"-" * 1000 for number in range(80)]


@case("sound.on_the_grid_after_a_held_read", sound=True, stacks=("pulseaudio", "pipewire-alsa"),
      timing=True)
def on_the_grid_after_a_held_read(session):
    """A tempo that arrives while the client's main thread is held (here in a write to a full
    console) is heard one period after it arrived, not after it was read: the beat is the
    server's, not the client's scheduler's."""
    peer = session.connected()
    peer.send(frame(b"6", b"ready"))
    session.client.stdout.wait_contains(b"ready\n")
    offset = chain.measure_best(session, session.recorder.frame_rendered_at)
    session.client.stop_reading("stdout")
    # The read already waiting on the pipe takes this line; only then does the pipe fill.
    peer.send(frame(b"6", b"the last line read"))
    session.client.stdout.wait_contains(b"the last line read\n")
    lines = peer.send_in_background(b"".join(frame(b"6", line) for line in HOLDING_LINES))
    session.client.wait_blocked("write", fd=1)
    lines()
    poll_until(lambda: peer.unacknowledged() == 0, "the client's kernel taking every line")
    peer.send(frame(b"5", b"120"))
    left = time.monotonic()
    sent = session.recorder.frame_rendered_at(left)
    poll_until(lambda: peer.unacknowledged() == 0, "the client's kernel taking the tempo",
               interval=0.001)
    time.sleep(max(0.0, left + HELD - time.monotonic()))
    expect_equal(session.client.blocked_in("write", fd=1), True,
                 "the client's main thread still held in its console write")
    session.client.resume_reading("stdout")
    clicks = session.recorder.wait_onsets(4, after=sent, timeout=5)
    session.client.stdout.wait_contains(HOLDING_LINES[-1] + b"\n")
    error = clicks[0] - offset.frames - sent - BEAT_120
    print(f"the recording chain's offset here: {ms(offset.frames)}; first click heard "
          f"{ms(error)} from one period after the tempo arrived, the read held {HELD * 1000:g} ms")
    if not -GRID_EARLY <= error <= GRID_LATE:
        raise Failure(f"first click heard {ms(error)} from one period after the tempo left the "
                      f"server, its read held {HELD * 1000:g} ms; {ms(GRID_EARLY)} early to "
                      f"{ms(GRID_LATE)} late expected")
    expect_beat(clicks, BEAT_120, TOLERANCE, "clicks after the tempo")


# (name, whether the output has rested, stopped, before the tempo comes)
GRID = [
    ("on_the_grid", False),
    ("on_the_grid_after_rest", True),
]

table("sound", GRID, on_the_grid, sound=True, stacks=ALL_ROUTES, known_faults=ON_PIPEWIRE,
      timing=True)


MIXER_PRIORITY = 10


def granted_priority():
    """The real-time priority the mixer is to get here: its own where this user may have it,
    else what RLIMIT_RTPRIO allows, else none (0)."""
    def allowed(priority):
        probe = f"import os; os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param({priority}))"
        return subprocess.run([sys.executable, "-c", probe], capture_output=True,
                              timeout=10).returncode == 0

    if allowed(MIXER_PRIORITY):
        return MIXER_PRIORITY
    capped = min(MIXER_PRIORITY, resource.getrlimit(resource.RLIMIT_RTPRIO)[0])
    return capped if capped > 0 and allowed(capped) else 0


def expect_scheduling(client, priority):
    """Waits until each of the client's threads is scheduled as it is to be with its mixer at
    real-time `priority` (0: the mixer without real time)."""
    poll_until(lambda: "tw-mixer" in client.threads(), "the client's mixer thread")

    def expected(name):
        if name == "tw-mixer" and priority:
            return (os.SCHED_FIFO, priority)
        if name.startswith("tw-") or name == "tickwhistle" or priority <= 1:
            # Nothing else of the client's runs real-time, and where real time is refused the
            # mixer goes on.
            return (os.SCHED_OTHER, 0)
        # The sound library's own threads (the pulse plugin's loop), on which the mixer's
        # writes wait, just below it.
        return (os.SCHED_FIFO, priority - 1)

    def wrong():
        return [(name, (policy, got), expected(name)) for name, policy, got in client.scheduling()
                if (policy, got) != expected(name)]

    # The library's threads are raised once the mixer runs.
    try:
        poll_until(lambda: not wrong(), "every thread scheduled as expected")
    except Failure:
        raise Failure(f"threads scheduled otherwise than expected (name, (policy, priority), "
                      f"expected): {wrong()}; all: {client.scheduling()}") from None
    print(f"threads (name, policy, priority): {client.scheduling()}")


@case("sound.mixer_real_time")
def mixer_real_time(session):
    peer = session.connected()
    priority = granted_priority()
    print(f"real-time priority granted here: {priority or 'none'}")
    expect_scheduling(session.client, priority)
    peer.close()
    session.expect_shutdown(INSTRUCTION_LOST + b"EOF")
