"""Checks of the harness itself, so that a failing click case points at the client."""

import array
import math
import random
import subprocess
import time

from harness import chain
from harness.capture import Failure, expect_equal
from harness.registry import ALL_ROUTES, BOTH_STACKS, Disturbed, case
from harness.sandbox import PIPEWIRE_QUANTUM, SINK
from harness.sound import (CHANNELS, GRAPH_RATE, RATE, RECORDER_BLOCK_MS, OnsetFinder,
                           SinkTimeline, expect_beat, frames)

LOUD = 20000
# A sink that runs free fills seconds of recording at once, one that stalls falls behind; either
# is far off. Pieces arrive in blocks of up to one period (85 ms at PipeWire's 4096), so the
# bound is a few of those.
PACE_SLACK = 0.25
HUSH = 500  # below the finder's threshold: noise, not a click


def synth(length, clicks, hush=0, right_only=()):
    """Interleaved 16-bit PCM: a decaying 100 Hz tone at each start in `clicks` (at its peak,
    so the onset is the start itself), `hush` as a constant floor elsewhere."""
    samples = array.array("h", [hush] * (length * CHANNELS))
    for start, duration in clicks:
        for offset in range(min(duration, length - start)):
            decay = math.exp(-offset / 800)
            value = int(LOUD * decay * math.cos(2 * math.pi * 100 * offset / RATE))
            samples[(start + offset) * CHANNELS + 1] = value
            if start not in right_only:
                samples[(start + offset) * CHANNELS] = value
    return samples.tobytes()


@case("harness.onset_finder", audio=False)
def onset_finder(session):
    gap = frames(0.03)
    clicks = [
        (0, 2000),             # cut by the recording's start: no onset
        (10000, 3000),
        (10000 + 22050, 3000),
        (40000, 1000),         # its tail and the next click are closer than the quiet span:
        (41000 + gap // 2, 500),  # one sound, one onset
        (60000, 3000),         # right channel only
    ]
    pcm = synth(80000, clicks, hush=HUSH, right_only=(60000,))
    expected = [10000, 10000 + 22050, 40000, 60000]
    for piece in (len(pcm), 4096, 7):  # any cut of the stream, even inside a frame
        finder = OnsetFinder()
        for at in range(0, len(pcm), piece):
            finder.feed(pcm[at:at + piece])
        expect_equal(finder.onsets, expected, f"onsets found when fed {piece}-byte pieces")
        expect_equal(finder.frames, 80000, "frames counted")
    expect_beat([0, 22050, 44100 + 88], 22050, 88, "gaps at the edge of the tolerance")
    try:
        expect_beat([0, 22050, 44100 + 89], 22050, 88, "")
    except Failure:
        return
    raise Failure("a gap beyond the tolerance passed")


PIECE = frames(RECORDER_BLOCK_MS / 1000)
GRAPH_PERIOD = PIPEWIRE_QUANTUM / GRAPH_RATE


def arrivals(seconds=8.0, *, drift_ppm=0.0, held=None, slow=None, skip_at=None, seed=1):
    """(arrival time, frames by then) of a recording's pieces, as a busy machine delivers
    them: each late by a random fraction of a ms to several ms; all of `held` = (from, to)
    seconds at once at its end (a reader held up); each of `slow` = (from, to) 6 ms later (a
    reader that lags on every read); from `skip_at` seconds on, rendered one graph period later
    (a cycle the sink skipped); the sink's clock `drift_ppm` slow."""
    chance = random.Random(seed)
    pieces = []
    for index in range(1, round(seconds * RATE / PIECE)):
        rendered = index * PIECE / RATE * (1 + drift_ppm * 1e-6)
        if skip_at is not None and rendered >= skip_at:
            rendered += GRAPH_PERIOD
        late = 0.0003 + min(chance.expovariate(1 / 0.001), 0.008)
        if slow and slow[0] <= rendered < slow[1]:
            late += 0.006
        if held and held[0] <= rendered < held[1]:
            late += held[1] - rendered
        pieces.append((100.0 + rendered + late, index * PIECE))
    return sorted(pieces)


# (name, what arrives, None or the span of seconds a skip may be placed in: after the last piece
# that arrived before it, before the first rendered after it)
TIMELINES = [
    ("steady", dict(), None),
    ("reader_held_up", dict(held=(2.0, 2.6)), None),
    # Every piece of a while late: a rise at first, taken back by the pieces after it.
    ("reader_slow", dict(slow=(2.0, 2.5)), None),
    # As long as the benchmark's runs: a drift adds up to more than a skip's least step.
    ("sink_slow", dict(seconds=70, drift_ppm=100), None),
    ("sink_fast", dict(seconds=70, drift_ppm=-100), None),
    ("skipped", dict(skip_at=3.0), (3.0, 3.0)),
    ("skipped_late_in_a_drift", dict(seconds=50, drift_ppm=100, skip_at=45.0), (45.0, 45.0)),
    # Its pieces all come at once: when in the stretch held up the sink skipped, they cannot
    # tell.
    ("skipped_while_held_up", dict(skip_at=3.0, held=(2.8, 3.3)), (2.8, 3.3)),
]


@case("harness.sink_timeline", audio=False)
def sink_timeline(session):
    """A stretch the sink skipped is found, to a piece and a fraction of a ms, and nothing
    else is: not a reader held up or slow, nor a sink running a little off the monotonic
    clock."""
    for name, shape, span in TIMELINES:
        timeline = SinkTimeline()
        for arrived, count in arrivals(**shape):
            timeline.add(arrived, count)
        end = timeline.settled()
        if span is None:
            expect_equal(timeline.skipped(end), 0, f"{name}: frames skipped")
            # Each rise that is not a skip keeps the sound cases waiting for it to settle.
            if "slow" not in shape:
                expect_equal(len(timeline.losses), 0, f"{name}: rises seen")
            continue
        period = frames(GRAPH_PERIOD)
        before, after = frames(span[0]) - PIECE, frames(span[1]) + PIECE
        found = (timeline.skipped(before), timeline.skipped(after), timeline.skipped(end))
        if found[0] != 0 or any(abs(later - period) > frames(0.0005) for later in found[1:]):
            raise Failure(f"{name}: frames skipped before {before}, {after} and {end}: "
                          f"{found}, expected 0 then {period}")
        expect_equal(end > frames(shape.get("seconds", 8.0) - 1), True, f"{name}: settled")


def played_exactly(session, player, quantum=None):
    """Clicks 500 ms apart, played by `player` (argv reading raw PCM on its standard input)
    through the private sound server, must be recorded exactly so, in real time."""
    sandbox = session.sandbox
    session.start_audio(quantum)
    beat = frames(0.5)
    starts = [frames(0.3) + k * beat for k in range(6)]
    source = sandbox.path("clicks.raw")
    with open(source, "wb") as handle:
        handle.write(synth(starts[-1] + frames(0.5), [(start, 3000) for start in starts]))
    started = time.monotonic()
    with open(source, "rb") as pcm:
        process = sandbox.spawn(player, stdin=pcm)
    heard = session.recorder.wait_onsets(len(starts), timeout=10)
    expect_beat(heard, beat, 1, f"clicks played by {player[0]} through the null sink")
    recorded, passed = session.recorder.pace(started)
    if abs(recorded - passed) > PACE_SLACK:
        raise Failure(f"the null sink does not pace in real time: {recorded:.3f} s recorded "
                      f"in {passed:.3f} s")
    expect_equal(process.wait(10), 0, f"{player[0]} exit status")


PACAT = ["pacat", "--playback", "-d", SINK, "--format=s16le", f"--rate={RATE}",
         f"--channels={CHANNELS}"]
# The client's own route: ALSA's default device through the pulse plugin, with the buffer and
# period the plugin grants the client.
APLAY = ["aplay", "-q", "-D", "default", "-t", "raw", "-f", "S16_LE", f"-r{RATE}",
         f"-c{CHANNELS}", "--buffer-size=2048", "--period-size=682"]


@case("harness.recorder_chain", stacks=BOTH_STACKS, timing=True)
def recorder_chain(session):
    played_exactly(session, PACAT)


@case("harness.recorder_chain_quantum_4096", stacks=("pipewire",), timing=True)
def recorder_chain_quantum_4096(session):
    """PipeWire's largest usual period: exact too, and really the graph's period then, for the
    recording comes in one burst a period (85 ms at the graph's 48 kHz), not one each 10 ms
    the recorder asks for."""
    since = time.monotonic()
    played_exactly(session, PACAT, quantum=4096)
    arrivals = session.recorder.arrivals(since)
    # The pieces of one burst come less than 5 ms apart.
    bursts = 1 + sum(later - earlier > 0.005 for earlier, later in zip(arrivals, arrivals[1:]))
    seconds = arrivals[-1] - arrivals[0]
    # Twice the count leaves room for a burst the reader takes in two; 1024 gives four times.
    if bursts > seconds * GRAPH_RATE / 4096 * 2:
        raise Failure(f"{bursts} bursts of sound in {seconds:.2f} s: the graph does not run "
                      f"the forced period of 4096 frames")


# A beat case that fails on one stack only points at the client when this passes there.
case("harness.alsa_chain", stacks=BOTH_STACKS, timing=True)(
    lambda session: played_exactly(session, APLAY))


@case("harness.chain_offset", stacks=BOTH_STACKS, timing=True)
def chain_offset(session):
    """The route the chain is measured on reports truly: every mark lies at the same offset
    from its report, so the offset the beat cases take from it is the chain's own."""
    session.start_audio()
    # Measured again where a try was disturbed (its writer held off till it ran dry, or its
    # marks scattered by a busy machine): a route that reports untruly scatters in every try.
    offset = chain.measure_best(session, session.recorder.frame_rendered_at)
    print(f"offset {offset.ms:.2f} ms, marks within {offset.scatter_ms:.2f} ms")
    if len(offset.offsets) < 8:
        raise Failure(f"only {len(offset.offsets)} marks measured")
    if offset.scatter_ms > chain.MOST_SCATTER_MS:
        raise Failure(f"the marks lie {offset.scatter_ms:.2f} ms apart from their reports' "
                      f"offset (at most {chain.MOST_SCATTER_MS} ms expected): "
                      f"{[round(o * 1000 / RATE, 2) for o in offset.offsets]} ms")


def pulse_answers(sandbox):
    """Whether a pulse client finds a server where the test's clients look for one."""
    return subprocess.run(["pactl", "info"], env=sandbox.public_env, cwd=sandbox.dir,
                          capture_output=True, timeout=10).returncode == 0


@case("harness.sound_server_restart", stacks=BOTH_STACKS, timing=True)
def sound_server_restart(session):
    """The sound server stopped, or killed, and started again: no client of the test reaches
    it until the gate opens, and then it is the same as before (the null sink the default, the
    chain measurable through the default route), a new recorder on it; the old one ended."""
    sandbox = session.sandbox
    session.start_audio()
    before = chain.measure_best(session, session.recorder.frame_rendered_at)
    offsets = [before.ms]
    for kill in (False, True):
        old = session.recorder
        sandbox.stop_sound_server(kill=kill)
        if pulse_answers(sandbox):
            raise Failure(f"a sound server answers after it was {'killed' if kill else 'stopped'}")
        sandbox.start_sound_server()
        if pulse_answers(sandbox):
            raise Failure("the sound server started again answers before its gate opened")
        session.recorder = session.listen(SINK)
        session.sandbox.open_gate()
        expect_equal(pulse_answers(sandbox), True, "a pulse client reaching the server again")
        expect_equal(sandbox.pactl("get-default-sink").strip(), SINK.encode(), "default sink")
        expect_equal(old.ended, True, "the old recorder ended with its server")
        # A fresh stream's report on PulseAudio creeps by up to a millisecond a second in some
        # streams' first seconds, and the marks lie over seconds 1 to 3.5 of the writer's: seen
        # scattering past the bound in all three tries of both a full run's runs, and in one of
        # three runs here, on a quiet machine. The route is judged by the best of five.
        after = chain.measure_best(session, session.recorder.frame_rendered_at, tries=5)
        if after.scatter_ms > chain.MOST_SCATTER_MS:
            raise Failure(f"the chain's marks lie {after.scatter_ms:.2f} ms apart after the "
                          "restart: the route reports no longer truly")
        offsets.append(after.ms)
    # Each start of the server has a chain offset of its own (PipeWire's differ by up to some
    # ms): the cases measure it on each.
    print(f"chain offsets on the first, restarted and killed-and-restarted server: "
          f"{[round(offset, 2) for offset in offsets]} ms")


def onsets_after(recorder, moment, count, what):
    """The recorded frames of the first `count` clicks `recorder` heard after monotonic
    `moment`."""
    try:
        return recorder.wait_onsets(count, after=recorder.frame_rendered_at(moment), timeout=5)
    except Failure as failure:
        raise Failure(f"{what}: {failure}") from None


def heard_after(recorder, moment, count, what):
    """The moments of the first `count` clicks `recorder` heard after monotonic `moment`."""
    return [recorder.time_of(onset) for onset in onsets_after(recorder, moment, count, what)]


# A recording is placed on real time by its promptest piece so far (see harness.sound): one
# started just before the sound may not have had its promptest yet when the sound comes, so
# the two recordings' places are compared once each has had this long more to find it.
PLACES_SETTLE = 2.0


@case("harness.second_sink", stacks=ALL_ROUTES, timing=True)
def second_sink(session):
    """A player's stream found by its process on every route, moved to a second null sink and
    heard there (and no more on the first), then its sink removed and the stream heard on the
    other; two recorders of one sink, each with its chain's offset taken off, place each click
    at the same moment."""
    sandbox = session.sandbox
    session.start_audio()
    sandbox.add_sink("tw2")
    other = session.listen("tw2")
    # A second recorder of the default sink, started while nothing plays to it.
    twin = session.listen(SINK)
    # Each recording's place on real time may be off by what its first pieces made of it (up
    # to some 3 ms on PipeWire, seen): the cases take each recorder's chain offset off its
    # clicks, and so does this.
    offsets = [chain.measure_best(session, recorder.frame_rendered_at, recorder=recorder).frames
               / RATE for recorder in (session.recorder, twin)]
    beat = frames(0.5)
    starts = [frames(0.5) + k * beat for k in range(16)]
    source = sandbox.path("clicks.raw")
    with open(source, "wb") as handle:
        handle.write(synth(starts[-1] + beat, [(start, 3000) for start in starts]))
    with open(source, "rb") as pcm:
        player = sandbox.spawn(APLAY, extra_env=sandbox.client_env, stdin=pcm)
    first = onsets_after(session.recorder, time.monotonic(), 2, "the player on the default sink")
    twins = onsets_after(twin, session.recorder.time_of(first[0]) - 0.01, 2,
                         "the second recorder of the default sink")
    settled = time.monotonic() + PLACES_SETTLE
    for recorder in (session.recorder, twin):
        recorder.wait_until(settled)
    raw = max(abs(session.recorder.time_of(a) - twin.time_of(b)) for a, b in zip(first, twins))
    corrected = max(abs(session.recorder.time_of(a) - offsets[0] - twin.time_of(b) + offsets[1])
                    for a, b in zip(first, twins))
    print(f"two recorders of one sink place its clicks {raw * 1000:.2f} ms apart, "
          f"{corrected * 1000:.2f} ms with each one's chain offset ({offsets[0] * 1000:.2f} and "
          f"{offsets[1] * 1000:.2f} ms) taken off")
    # Where the recordings' places agree, a chain's own measure (some tenths of a ms on
    # PulseAudio, more in a fresh stream) may part them; where they do not, the chains must
    # take the difference off.
    apart = min(raw, corrected)
    # Where the sink skipped a stretch (a machine too busy for the graph), each recording tells
    # the skip by its own pieces, to a few ms: the places are then no measure of the harness.
    skipped = session.recorder.losses() + twin.losses()
    if apart > 0.0005 and skipped:
        raise Disturbed(f"two recorders of one sink place its clicks {apart * 1000:.2f} ms "
                        f"apart, and the sink skipped {skipped} (recorded frame, ms)")
    if apart > 0.0005:
        raise Failure(f"two recorders of one sink place its clicks {apart * 1000:.2f} ms apart")
    moved = sandbox.move_stream(player.pid, "tw2")
    expect_equal(sandbox.stream_of(player.pid)[1], "tw2", "the player's sink after the move")
    heard_after(other, moved, 2, "the player moved to tw2")
    # A click on its way out as it moved may still be heard on the first sink.
    late = [at for at in map(session.recorder.time_of, session.recorder.onsets())
            if at > moved + 0.2]
    if late:
        raise Failure(f"clicks heard on {SINK} {[round(at - moved, 3) for at in late]} s after "
                      "the player's stream moved away from it")
    sandbox.remove_sink("tw2")
    rescued = sandbox.wait_stream_on(player.pid, SINK, "the removal of the player's sink")
    heard_after(session.recorder, rescued, 2, "the player rescued to the default sink")
    expect_equal(player.wait(10), 0, "the player's exit status")


@case("harness.latent_sink", stacks=("pipewire",), timing=True)
def latent_sink(session):
    """A headset's latency, reported truly: the chain through the latent sink lies its latency
    off the chain to the null sink it plays into, every mark alike, and alike again for the
    next stream while it stays the default sink. (Made the default anew, its tunnel may hold a
    depth some ms off the last: 4 to 8 ms seen in one run of four.)

    PulseAudio has no such sink here: a null sink reports what it renders ahead and no more;
    the latency offset a headset adds belongs to a sound card's port, which a null sink lacks;
    and PulseAudio's tunnel to itself holds a fixed latency of 200 ms it fills from the stream,
    so a player with the client's buffer of 2048 frames runs dry on it at once (aplay: an
    underrun over a second long), whereupon ALSA's pulse plugin opens a new stream on the
    default sink."""
    sandbox = session.sandbox
    session.start_audio()
    sandbox.add_latent_sink("headset", 200)
    direct = chain.measure_best(session, session.recorder.frame_rendered_at)
    sandbox.set_default_sink("headset")
    through = [chain.measure_best(session, session.recorder.frame_rendered_at)
               for _ in range(2)]
    grown = [direct.ms - measured.ms for measured in through]
    print(f"the headset: {[round(ms, 2) for ms in grown]} ms more latency reported, marks "
          f"within {[round(measured.scatter_ms, 2) for measured in through]} ms")
    if not all(150 <= ms <= 250 for ms in grown):
        raise Failure(f"the headset's latency is reported {grown} ms larger than the null "
                      "sink's; 150 to 250 ms expected")
    if any(measured.scatter_ms > chain.MOST_SCATTER_MS for measured in through + [direct]):
        raise Failure("the marks lie more than "
                      f"{chain.MOST_SCATTER_MS} ms apart from their reports' offset")
    if abs(grown[0] - grown[1]) > 0.5:
        raise Failure(f"the headset's latency changed by {abs(grown[0] - grown[1]):.2f} ms "
                      "from one stream to the next")
