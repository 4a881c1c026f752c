"""The beat through a sound path that changes under it: the sound server restarted, held away
for good, the stream moved to another sink, its sink removed, a sink with a headset's latency.

Clicks are judged on the tempo's own grid, on the monotonic clock: due one period after
another from the moment the tempo's frame left the server, each heard at the moment its sound
server says the sink played it (its recorded moment less the recording chain's offset,
measured on each server and sink that a click is heard through, see harness.chain)."""

import math
import re
import time

from harness import chain
from harness.capture import Failure, poll_until
from harness.hearing import Grid, Hearing, ms
from harness.registry import ALL_ROUTES, Skip, case, table
from harness.sandbox import SINK
from harness.sound import RATE
from harness.texts import HELLO, UNTIL_CONNECTED, frame

from .faults import expect_low_cpu
from .loop import EOF_INSTRUCTION
from .sound import GRID_EARLY, GRID_LATE, output_resting

PERIOD = 0.5
TEMPO = frame(b"5", b"120")
# A new stream's delay report settles over its first seconds (a pulse layer's lies by some
# ms at first); clicks are judged exactly from then on, loosely before.
SETTLE = 2.0
# How far from its due time a click may be heard while its stream settles: far more than a
# report strays, far less than a click played late for a beat that fell due while no device
# was open.
LOOSE = 0.05
# How far from the grid a settled click may be heard from where the clicks before the change
# were heard (through their own recording chain, itself measured to a tenth of a ms or so).
EXACT = 0.001
# Through the pulse layer on PipeWire the client cannot hold the grid that well: what is
# wrong there is reported as a skip once every other check has passed.
INEXACT_ROUTES = {"pipewire": (
    "a click's place on the grid follows the pulse plugin's delay report, which on PipeWire "
    "leaves out most of the server's own delay in a stream's first seconds and ramps by tens "
    "of ms (see sound.ON_PIPEWIRE): after a change of stream its clicks sit some ms to tens "
    "of ms off where they were before")}
# The first click after the sound server answers again comes within this.
FIRST_BACK = 1.0
# Two clicks never come closer than this: beats missed while no device was open are not made up.
LEAST_GAP = PERIOD - LOOSE
# How long the sound server is away before it starts again.
DOWN = 2.0
# The sink a stream is moved to, or is left with.
OTHER_SINK = "tw2"
# How many clicks of the grid are judged exactly once the stream has settled.
SETTLED_CLICKS = 4

LOST = re.compile(rb"Sound lost: [^\n]+ \(trying to get it back\)\n")
BACK = b"Sound is back\n"


def chain_offset(session, recorder, sink=None):
    """The recording chain's offset through `recorder` (and `sink`, if not the default one),
    and how far its marks lie apart, in seconds."""
    offset = chain.measure_best(session, recorder.frame_rendered_at, sink=sink, recorder=recorder)
    print(f"the recording chain's offset on {sink or 'the default sink'} "
          f"({recorder.sink}.monitor): {offset.ms:.2f} ms, marks within "
          f"{offset.scatter_ms:.2f} ms")
    return offset.frames / RATE, offset.scatter_ms / 1000


def ready(session):
    """A client past the handshake with its click set up, so a tempo is read as it arrives."""
    peer = session.connected()
    peer.send(frame(b"6", b"ready"))
    session.client.stdout.wait_contains(b"ready\n")
    return peer


def start_beat(session, peer, hearing, clicks=4):
    """Sends the tempo; returns its grid once `clicks` clicks were heard on it, one on each
    beat, and where on it they were heard (the median of their errors: a busy machine may
    delay one), itself within what the chain allows of the grid (but through the pulse layer
    on PipeWire, see sound.ON_PIPEWIRE)."""
    peer.send(TEMPO)
    grid = Grid(time.monotonic(), PERIOD)
    heard = [click for click in hearing.clicks(grid.due(clicks) + PERIOD / 2)
             if click > grid.origin]
    errors = [grid.error(click) for click in heard]
    print(f"clicks before the change: {[ms(error) for error in errors]} from their due times")
    if [grid.beat(click) for click in heard] != list(range(1, clicks + 1)):
        raise Failure(f"{clicks} clicks on the beat expected before the change; heard at "
                      f"{[ms(click - grid.origin) for click in heard]} after the tempo")
    reference = grid.median_error(heard)
    if session.stack != "pipewire" and not -GRID_EARLY / RATE <= reference <= GRID_LATE / RATE:
        raise Failure(f"clicks before the change {[ms(error) for error in errors]} from their "
                      f"due times; {ms(GRID_EARLY / RATE)} early to {ms(GRID_LATE / RATE)} late "
                      "expected")
    return grid, reference


class Verdict:
    """Where the grid is held only as well as the route allows (INEXACT_ROUTES), a click off
    it by more than EXACT is set aside, and reported as that route's known fault once the
    case's other checks have passed."""

    def __init__(self, session):
        self.known_fault = INEXACT_ROUTES.get(session.stack)
        self.inexact = []

    def off_grid(self, message):
        if self.known_fault is None:
            raise Failure(message)
        self.inexact.append(message)

    def close(self):
        if self.inexact:
            raise Skip(f"a known fault of the client on this route: {self.known_fault}\n"
                       f"this run: {'; '.join(self.inexact)}")


def expect_back_on_grid(verdict, grid, clicks, changed, reference, what, uncertainty,
                        settled_clicks=SETTLED_CLICKS, within=EXACT):
    """The clicks after `changed`: each on its beat within LOOSE of `reference` while the new
    stream settles, within `within` after (more by what the chains' measures leave uncertain);
    the first `settled_clicks` beats of the settled stretch heard, each once."""
    settled_from = changed + SETTLE
    exact = within + uncertainty
    report = [f"{ms(click - changed)}: {ms(grid.error(click) - reference)}"
              for click in clicks if click > changed]
    print(f"{what}: clicks after it (when: off the grid) {report}; settled ones judged to "
          f"{ms(exact)}")
    for click in clicks:
        if click <= changed:
            continue
        off = grid.error(click) - reference
        message = (f"{what}: a click {ms(click - changed)} after it was heard {ms(off)} off the "
                   f"grid, more than {ms(LOOSE if click < settled_from else exact)}; clicks "
                   f"after it (when: off the grid) {report}")
        if click >= settled_from and abs(off) > exact:
            # Through the pulse layer on PipeWire even a settled click may lie tens of ms off:
            # the route's known fault, no worse than its report.
            verdict.off_grid(message)
            break
        if abs(off) > LOOSE:
            raise Failure(message)
    expect_settled_beats(grid, clicks, changed, what, settled_clicks)


def expect_settled_beats(grid, clicks, changed, what, settled_clicks):
    """The beats due from a quarter period into the settled stretch after `changed` on, each
    heard once. The callers listen to half a period past the last of them: a quarter period
    either side is far more than where a route hears its clicks (the reference) puts them off
    their due times."""
    first = math.ceil((changed + SETTLE - grid.origin) / grid.period + 0.25)
    expected = list(range(first, first + settled_clicks))
    after = [click for click in clicks if click > changed]
    heard = [grid.beat(click) for click in after]
    if [beat for beat in heard if beat in expected] != expected:
        raise Failure(f"{what}: beats {expected} expected once settled, each once; heard "
                      f"beats {heard}, {[ms(click - changed) for click in after]} after it")


def expect_no_burst(clicks, what):
    gaps = [later - earlier for earlier, later in zip(clicks, clicks[1:])]
    if any(gap < LEAST_GAP for gap in gaps):
        raise Failure(f"{what}: clicks {[ms(gap) for gap in gaps]} apart; none closer than "
                      f"{ms(LEAST_GAP)} expected")


def expect_stderr(session, lines, what):
    """The client's standard error: exactly `lines` (bytes, or patterns), in order."""
    data = session.client.stderr.data
    pattern = b"".join(line.pattern if isinstance(line, re.Pattern) else re.escape(line)
                       for line in lines)
    if not re.fullmatch(pattern, data):
        expected = " then ".join(repr(getattr(line, "pattern", line)) for line in lines)
        raise Failure(f"{what}: the client's standard error was {data!r}; expected "
                      f"{expected or 'nothing'}")


def wait_stderr(session, line, timeout):
    """Waits (briefly) for the client to say `line` on standard error; the check is
    expect_stderr's."""
    try:
        session.client.stderr.wait_for(lambda data: re.search(line, data) is not None,
                                       repr(line), timeout)
    except Failure:
        pass


def shut_down(session, peer):
    peer.close()
    session.expect_shutdown(b"ready\n" + EOF_INSTRUCTION)


@case("soundpath.server_restarted_while_clicking", sound=True, stacks=ALL_ROUTES, timing=True)
def server_restarted_while_clicking(session):
    """The sound server restarted under a beat: the beat goes on on its grid once it answers."""
    peer = ready(session)
    hearing = Hearing()
    first = hearing.add(session.recorder, *chain_offset(session, session.recorder))
    grid, reference = start_beat(session, peer, hearing)
    ended, answers = session.restart_sound_server(DOWN)
    print(f"the sound server ended, answered again {ms(answers - ended)} later")
    # Placed through the first server's chain until the new one's is measured, once the client
    # is silent: a few tenths of a ms off, no more.
    renewed = hearing.add(session.recorder, first.offset, since=answers)
    back = [click for click in hearing.clicks(answers + FIRST_BACK) if click > answers]
    if not back:
        raise Failure(f"no click heard within {ms(FIRST_BACK)} of the sound server answering "
                      "again")
    until = answers + SETTLE + (SETTLED_CLICKS + 0.5) * PERIOD
    expect_no_burst([click for click in hearing.clicks(until) if click > grid.origin],
                    "around the restart")
    wait_stderr(session, BACK, 1.0)
    expect_stderr(session, [LOST, BACK], "the restart")
    shut_down(session, peer)
    expect_stderr(session, [LOST, BACK], "after the shutdown")
    renewed.offset, renewed.scatter = chain_offset(session, session.recorder)
    verdict = Verdict(session)
    expect_back_on_grid(verdict, grid, hearing.clicks(until), answers, reference, "the restart",
                        hearing.uncertainty())
    verdict.close()


@case("soundpath.server_restarted_while_resting", sound=True, stacks=ALL_ROUTES, timing=True)
def server_restarted_while_resting(session):
    """A device at rest (no tempo yet, its stream dropped) whose server restarted: found dead
    when the tempo comes, it is open again in time for the tempo's first click."""
    peer = ready(session)
    # Seen open first: no stream at all is resting too.
    session.sandbox.wait_stream_on(session.client.pid, SINK, "the client's stream")
    poll_until(lambda: output_resting(session), "the client's stream resting without a tempo")
    ended, answers = session.restart_sound_server(DOWN)
    print(f"the sound server ended, answered again {ms(answers - ended)} later")
    hearing = Hearing()
    # The chain is measured once the client is silent; till then its clicks are placed to
    # within its offset (some ms).
    part = hearing.add(session.recorder, 0.0)
    peer.send(TEMPO)
    grid = Grid(time.monotonic(), PERIOD)
    until = grid.due(1) + SETTLE + (SETTLED_CLICKS + 0.5) * PERIOD
    clicks = [click for click in hearing.clicks(until) if click > grid.origin]
    if not clicks or grid.beat(clicks[0]) != 1:
        raise Failure(f"the tempo's first click expected one period after it; clicks heard at "
                      f"{[ms(click - grid.origin) for click in clicks]} after the tempo")
    expect_no_burst(clicks, "after the tempo")
    wait_stderr(session, BACK, 1.0)
    expect_stderr(session, [LOST, BACK], "the restart while resting")
    shut_down(session, peer)
    part.offset, part.scatter = chain_offset(session, session.recorder)
    clicks = [click for click in hearing.clicks(until) if click > grid.origin]
    # The first click is judged against its due time itself; the settled ones against where
    # they are heard together, itself within what the chain allows of the grid.
    if abs(grid.error(clicks[0])) > LOOSE:
        raise Failure(f"the tempo's first click heard {ms(grid.error(clicks[0]))} from its due "
                      f"time, more than {ms(LOOSE)}")
    reference = grid.median_error([click for click in clicks if click >= grid.origin + SETTLE])
    verdict = Verdict(session)
    if not -GRID_EARLY / RATE <= reference <= GRID_LATE / RATE:
        verdict.off_grid(f"settled clicks heard {ms(reference)} from their due times; "
                         f"{ms(GRID_EARLY / RATE)} early to {ms(GRID_LATE / RATE)} late expected")
    expect_back_on_grid(verdict, grid, clicks, grid.origin, reference, "the tempo after rest",
                        hearing.uncertainty())
    verdict.close()


# Far above what a client waiting for a device uses, far below a thread that spins.
AWAY_CPU_SHARE = 0.01
# How long the client's use of the processor is watched while the server is away: a try costs
# its device's open (some 8 ms of the processor for PipeWire's own plugin, 35 ms for a search of
# every device), each spaced to keep their cost under 0.2 % of a core; so long that one try
# more or less in the window cannot take it past the bound.
AWAY_WINDOW = 6.0
# For this long after a loss the client tries twice a second, as a restarting server needs; its
# use of the processor while the server stays away is watched from then on.
PROMPT_TRIES = 6.0


@case("soundpath.server_gone_for_good", sound=True, stacks=ALL_ROUTES)
def server_gone_for_good(session):
    """A sound server killed and never back: the client says so once, and everything but the
    click goes on, without a thread that spins on the lost device."""
    peer = ready(session)
    client = session.client
    peer.send(TEMPO)
    session.recorder.wait_onsets(2, after=session.recorder.now(), timeout=5)
    session.sandbox.stop_sound_server(kill=True)
    gone = time.monotonic()
    # The connection and the console carry on without sound.
    peer.send(frame(b"6", b"no sound"))
    client.stdout.wait_contains(b"no sound\n")
    client.type(b"typed without sound\n")
    peer.expect(HELLO + frame(b"6", b"typed without sound"))
    wait_stderr(session, LOST, 1.0)
    # Its first tries to get the sound back, soon after each other, are over by then; the later
    # ones are sparse.
    time.sleep(max(0.0, gone + PROMPT_TRIES - time.monotonic()))
    meter = client.cpu_meter()
    time.sleep(AWAY_WINDOW)
    expect_low_cpu(meter, AWAY_CPU_SHARE, "while the sound server is away")
    # A tempo with nothing to play on must neither hang nor spin.
    peer.send(TEMPO)
    meter = client.cpu_meter()
    peer.send(frame(b"6", b"last"))
    client.stdout.wait_contains(b"last\n")
    time.sleep(AWAY_WINDOW)
    expect_low_cpu(meter, AWAY_CPU_SHARE, "with a tempo while the sound server is away")
    peer.close()
    session.expect_exit(0, stdout=UNTIL_CONNECTED + b"ready\nno sound\nlast\n" + EOF_INSTRUCTION)
    expect_stderr(session, [LOST], "the sound server gone for good")


def moved_beat(session, change, removes):
    """A beat on the default sink, then `change` (session, the client's pid) -> the moment the
    server had moved the stream to OTHER_SINK, listened to all along: the beat goes on on its
    grid there. `removes`: the change removes the default sink, and its recorder may be moved
    to the other sink's monitor with it."""
    session.launch()
    session.sandbox.add_sink(OTHER_SINK)
    other = session.listen(OTHER_SINK)
    peer = ready(session)
    hearing = Hearing()
    first = hearing.add(session.recorder, *chain_offset(session, session.recorder))
    hearing.add(other, *chain_offset(session, other, sink=OTHER_SINK))
    grid, reference = start_beat(session, peer, hearing)
    if removes:
        first.until = time.monotonic()
    moved = change(session, session.client.pid)
    clicks = hearing.clicks(moved + SETTLE + (SETTLED_CLICKS + 0.5) * PERIOD)
    print(f"the client's stream (index, sink) now: {session.sandbox.stream_of(session.client.pid)}")
    verdict = Verdict(session)
    expect_back_on_grid(verdict, grid, [click for click in clicks if click > moved + SETTLE],
                        moved, reference, "the change of sink", hearing.uncertainty())
    expect_stderr(session, [], "the change of sink")
    shut_down(session, peer)
    expect_stderr(session, [], "after the shutdown")
    verdict.close()


@case("soundpath.stream_moved", sound=True, stacks=ALL_ROUTES, timing=True)
def stream_moved(session):
    """The client's stream moved to another sink while it clicks, as a user does in a mixer."""
    moved_beat(session, lambda session, pid: session.sandbox.move_stream(pid, OTHER_SINK),
               removes=False)


@case("soundpath.sink_removed", sound=True, stacks=ALL_ROUTES, timing=True)
def sink_removed(session):
    """The sink the client plays on removed while another is there: the server moves the
    stream to that one."""
    def remove(session, pid):
        session.sandbox.remove_sink(SINK)
        return session.sandbox.wait_stream_on(pid, OTHER_SINK, "the removal of its sink")

    moved_beat(session, remove, removes=True)


# What a Bluetooth headset adds to a sink's latency (150 to 250 ms).
HEADSET_LATENCY_MS = 200
# After "off" a click already due may still be on its way out, the headset's latency later.
QUIET_AFTER_OFF = 1.0


@case("soundpath.latency_grows", sound=True, stacks=("pipewire", "pipewire-alsa"), timing=True)
def latency_grows(session):
    """A headset with its latency (which its server reports) becomes the default sink while
    the client clicks, and its stream follows: the clicks go out that much sooner and are
    heard on the grid again. (PulseAudio has no such sink without a sound card: see
    harness_checks.latent_sink.)"""
    sandbox = session.sandbox
    session.start_audio()
    sandbox.add_latent_sink("headset", HEADSET_LATENCY_MS)
    recorder = session.recorder
    hearing = Hearing()
    direct = hearing.add(recorder, *chain_offset(session, recorder))
    peer = ready(session)
    grid, reference = start_beat(session, peer, hearing)
    sandbox.set_default_sink("headset")
    moved = sandbox.wait_stream_on(session.client.pid, "headset", "the headset as the default")
    direct.until = moved
    # The headset plays into the null sink: its clicks are recorded there, sooner by its
    # latency than they are heard. Its chain is measured once the client is silent, on the
    # same stretch of the headset's life (each time it is made the default anew its tunnel
    # may hold a depth some ms off the last), by a stream that reaches it as the default
    # (PipeWire reports the latency of a sink a stream names itself as the null sink's).
    through = hearing.add(recorder, direct.offset, since=moved)
    until = moved + SETTLE + (SETTLED_CLICKS + 0.5) * PERIOD
    hearing.clicks(until)
    peer.send(frame(b"5", b"off"))
    recorder.wait_until(time.monotonic() + QUIET_AFTER_OFF)
    through.offset, through.scatter = chain_offset(session, recorder)
    print(f"the headset reports {ms(direct.offset - through.offset)} more latency than the "
          "null sink")
    verdict = Verdict(session)
    expect_back_on_grid(verdict, grid, [click for click in hearing.clicks(until)
                                         if click > moved + SETTLE],
                        moved, reference, "the move to the headset", hearing.uncertainty())
    expect_stderr(session, [], "the move to the headset")
    shut_down(session, peer)
    verdict.close()


# How many restarts in a row, each this long away: any time away makes a loss, and ten of
# them must fit a case.
RESTARTS = 10
RESTART_DOWN = 0.5
# The settled beats judged after each restart.
CLICKS_PER_RESTART = 2
# The restarts between which the client's holdings are compared: by the second every lasting
# thread and buffer of the sound path has been made once again.
FIRST_COMPARED = 2
# What the resident memory may grow by from the second restart to the tenth, in kB: what the
# allocator keeps or returns, far below what eight lost streams (their buffers, their
# library's contexts and threads) would hold.
MEMORY_SLACK_KB = 1024


@case("soundpath.ten_restarts_in_a_row", sound=True, stacks=ALL_ROUTES, timing=True)
def ten_restarts_in_a_row(session):
    """The sound server restarted ten times in a row under a beat: after each a click within a
    second of the server answering, a loss and a return said once each, the beat on its grid
    again; and nothing of the streams before held: no more descriptors, threads or memory
    after the tenth than after the second."""
    peer = ready(session)
    hearing = Hearing()
    part = hearing.add(session.recorder, *chain_offset(session, session.recorder))
    grid, reference = start_beat(session, peer, hearing)
    verdict = Verdict(session)
    holdings = {}
    for number in range(1, RESTARTS + 1):
        what = f"restart {number}"
        measured = []
        # Each server's chain lies its own some tenths of a ms off the last one's: measured
        # behind the gate, where no click reaches the new server's sink, while the old one
        # still serves, so that the client sees a restart as quick as a service's.
        ended, answers = session.replace_sound_server(
            RESTART_DOWN, lambda recorder: measured.append(chain_offset(session, recorder)))
        print(f"{what}: the sound server away {ms(answers - ended)}")
        part.until = ended
        part = hearing.add(session.recorder, *measured[0], since=answers)
        if not [click for click in hearing.clicks(answers + FIRST_BACK) if click > answers]:
            raise Failure(f"{what}: no click heard within {ms(FIRST_BACK)} of the sound server "
                          "answering again")
        clicks = hearing.clicks(answers + SETTLE + (CLICKS_PER_RESTART + 0.5) * PERIOD)
        expect_no_burst([click for click in clicks if click > ended - PERIOD], what)
        try:
            expect_back_on_grid(verdict, grid, clicks, answers, reference, what,
                                hearing.uncertainty(), settled_clicks=CLICKS_PER_RESTART)
        except Failure as failure:
            # Where the route places a new stream's clicks only as well as its report lets
            # it (tens of ms off), the beat is judged by its spacing alone.
            if verdict.known_fault is None:
                raise
            verdict.off_grid(str(failure))
            expect_settled_beats(grid, clicks, answers, what, CLICKS_PER_RESTART)
        wait_stderr(session, rb"(?:[^\n]*\n)*?".join([BACK] * number), 1.0)
        expect_stderr(session, [LOST, BACK] * number, what)
        if number in (FIRST_COMPARED, RESTARTS):
            holdings[number] = session.client.holdings()
    print(f"the client's descriptors, threads and resident kB after restart {FIRST_COMPARED}: "
          f"{holdings[FIRST_COMPARED]}, after restart {RESTARTS}: {holdings[RESTARTS]}")
    (fds, threads, resident), (fds_then, threads_then, resident_then) = (
        holdings[RESTARTS], holdings[FIRST_COMPARED])
    if fds > fds_then or threads > threads_then or resident > resident_then + MEMORY_SLACK_KB:
        raise Failure(f"after restart {RESTARTS} the client holds {fds} descriptors, {threads} "
                      f"threads, {resident} kB; after restart {FIRST_COMPARED} {fds_then}, "
                      f"{threads_then}, {resident_then} kB (memory may grow by "
                      f"{MEMORY_SLACK_KB} kB)")
    shut_down(session, peer)
    expect_stderr(session, [LOST, BACK] * RESTARTS, "after the shutdown")
    verdict.close()


# How long the sound server stays frozen: far longer than any stall of a busy machine.
FROZEN = 6.0
# The clicks heard before the freeze.
CLICKS_BEFORE = 3


@case("soundpath.server_frozen", sound=True, stacks=ALL_ROUTES, known_faults=INEXACT_ROUTES,
      timing=True)
def server_frozen(session):
    """The sound server stopped where it stands for six seconds, its sockets there but nothing
    answering: the client says the sound is lost while it is frozen, and the beat comes back
    on its grid soon after it goes on."""
    peer = ready(session)
    hearing = Hearing()
    # Placed to within the recording chain's offset (some ms): the freeze is judged loosely.
    hearing.add(session.recorder, 0.0)
    peer.send(TEMPO)
    grid = Grid(time.monotonic(), PERIOD)
    before = [click for click in hearing.clicks(grid.due(CLICKS_BEFORE) + PERIOD / 2)
              if click > grid.origin]
    if [grid.beat(click) for click in before] != list(range(1, CLICKS_BEFORE + 1)):
        raise Failure(f"{CLICKS_BEFORE} clicks on the beat expected before the freeze; heard "
                      f"at {[ms(click - grid.origin) for click in before]} after the tempo")
    reference = grid.median_error(before)
    session.sandbox.freeze_sound_server()
    frozen = time.monotonic()
    try:
        wait_stderr(session, LOST, FROZEN)
        noticed = time.monotonic()
        expect_stderr(session, [LOST], "the frozen sound server")
        time.sleep(max(0.0, frozen + FROZEN - time.monotonic()))
    finally:
        thawed = session.sandbox.thaw_sound_server()
    back = [click for click in hearing.clicks(thawed + FIRST_BACK) if click > thawed]
    if not back:
        raise Failure(f"no click heard within {ms(FIRST_BACK)} of the sound server going on")
    until = thawed + SETTLE + (SETTLED_CLICKS + 0.5) * PERIOD
    clicks = hearing.clicks(until)
    report = [f"{ms(click - thawed)}: {ms(grid.error(click) - reference)}"
              for click in clicks if click > thawed]
    print(f"the loss said {ms(noticed - frozen)} into the freeze; clicks after the thaw (when: "
          f"off the grid) {report}")
    expect_no_burst([click for click in clicks if click > grid.origin], "around the freeze")
    settled = [grid.beat(click) for click in clicks if click > thawed + SETTLE]
    first = grid.beat(thawed + SETTLE) + 1
    if settled[:SETTLED_CLICKS] != list(range(first, first + SETTLED_CLICKS)) or any(
            abs(grid.error(click) - reference) > LOOSE for click in clicks if click > thawed):
        raise Failure(f"from {ms(SETTLE)} after the thaw beats {first} on expected, each within "
                      f"{ms(LOOSE)} of where they were heard before; heard beats {settled}")
    wait_stderr(session, BACK, 1.0)
    expect_stderr(session, [LOST, BACK], "the thaw")
    shut_down(session, peer)
    expect_stderr(session, [LOST, BACK], "after the shutdown")


# The client ends this soon after its server's connection ends, whatever its sound server does.
END_WITHIN = 1.0


def frozen_at_the_end(session, row):
    """The sound server frozen, then the server's connection closed: the client ends within a
    second as always, its device's close held by nothing."""
    _, clicking = row
    peer = ready(session)
    if clicking:
        peer.send(TEMPO)
        session.recorder.wait_onsets(2, after=session.recorder.now(), timeout=5)
    else:
        session.sandbox.wait_stream_on(session.client.pid, SINK, "the client's stream")
        poll_until(lambda: output_resting(session), "the client's stream resting without a tempo")
    session.sandbox.freeze_sound_server()
    try:
        peer.close()
        session.expect_exit(0, stdout=UNTIL_CONNECTED + b"ready\n" + EOF_INSTRUCTION,
                            timeout=END_WITHIN)
    finally:
        session.sandbox.thaw_sound_server()
    # It may have noticed the frozen server before the end.
    expect_stderr(session, [re.compile(b"(?:" + LOST.pattern + b")?")], "the end")


table("soundpath.server_frozen_at_the_end", [("resting", False), ("clicking", True)],
      frozen_at_the_end, sound=True, stacks=ALL_ROUTES)


# How long the client waits for its first sound device to answer before it gives up, and what
# a busy machine may add to it.
START_ANSWER = 5.0
START_SLACK = 1.5
# The routes whose open waits for a frozen sound server (the pulse plugin's); PipeWire's own
# plugin opens at once and its first writes are held instead.
OPEN_WAITS = ("pulseaudio", "pipewire")
DOES_NOT_ANSWER = b"Starting the sound failed: the sound device does not answer\n"


@case("soundpath.server_frozen_at_the_start", sound=True, stacks=ALL_ROUTES)
def frozen_at_the_start(session):
    """The sound server frozen before the client opens its sound: where the open waits for the
    server, the client ends soon, saying why, instead of hanging past its handshake; where it
    opens at once, the client goes on, says the sound is lost, and says it is back once the
    server goes on."""
    session.start_audio()
    session.sandbox.freeze_sound_server()
    try:
        peer = session.connected()
        opening = time.monotonic()
        if session.stack in OPEN_WAITS:
            session.expect_exit(2, stdout=UNTIL_CONNECTED, stderr=DOES_NOT_ANSWER,
                                timeout=START_ANSWER + START_SLACK)
            print(f"the client ended {ms(time.monotonic() - opening)} after its handshake")
            return
        peer.send(frame(b"6", b"ready"))
        session.client.stdout.wait_contains(b"ready\n")
        wait_stderr(session, LOST, START_ANSWER)
        expect_stderr(session, [LOST], "the frozen sound server")
    finally:
        thawed = session.sandbox.thaw_sound_server()
    wait_stderr(session, BACK, BACK_WITHIN)
    print(f"standard error {session.client.stderr.data!r} "
          f"{ms(time.monotonic() - thawed)} after the thaw")
    expect_stderr(session, [LOST, BACK], "the thaw")
    shut_down(session, peer)


# Restarts after which nothing records the new server's sink for its first seconds, as on a
# desktop where the client is the first to play to the server come back.
QUIET_RESTARTS = 3
QUIET_AFTER_RESTART = 4.0
# The return is said within this of the server answering again: an idle null sink takes a
# new stream's first buffer at once and then holds it until its next wake, up to two seconds
# on, before the stream is seen to play on; a stream taken for stalled and opened anew, again
# and again, is back seconds later than that.
BACK_WITHIN = 3.0
QUIET_CLICKS = 4
# The clicks' spacing once a recorder is there: their frames, exact but for the client's jitter.
SPACING = 0.002


@case("soundpath.quiet_restarts", sound=True, stacks=ALL_ROUTES, timing=True)
def quiet_restarts(session):
    """The sound server restarted under a beat, nothing recording the new server's sink for
    its first seconds: after each restart the loss and the return are said once each, the
    return soon after the server answers (no fresh stream taken for stalled on an idle sink),
    and the beat is heard on the new sink once a recorder comes."""
    peer = ready(session)
    peer.send(TEMPO)
    session.recorder.wait_onsets(2, after=session.recorder.now(), timeout=5)
    verdict = Verdict(session)
    for number in range(1, QUIET_RESTARTS + 1):
        what = f"quiet restart {number}"
        _, answers = session.restart_sound_server(RESTART_DOWN, listen=False)
        said = re.compile(rb"(?:[^\n]*\n)*?".join([BACK] * number))
        wait_stderr(session, said, BACK_WITHIN)
        print(f"{what}: standard error {session.client.stderr.data!r} "
              f"{ms(time.monotonic() - answers)} after the server answered")
        if not said.search(session.client.stderr.data):
            raise Failure(f"{what}: the sound not said to be back within {ms(BACK_WITHIN)} "
                          f"of the server answering again; standard error "
                          f"{session.client.stderr.data!r}")
        time.sleep(max(0.0, answers + QUIET_AFTER_RESTART - time.monotonic()))
        expect_stderr(session, [LOST, BACK] * number, what)
        recorder = session.attach_recorder()
        # Its first half second may still be a stretch the sink rendered ahead.
        clicks = recorder.wait_onsets(QUIET_CLICKS, after=round(RATE / 2),
                                      timeout=QUIET_CLICKS * PERIOD + 5)
        gaps = [(later - earlier) / RATE for earlier, later in zip(clicks, clicks[1:])]
        if any(abs(gap - PERIOD) > LOOSE for gap in gaps):
            raise Failure(f"{what}: clicks {[ms(gap) for gap in gaps]} apart on the new sink; "
                          f"{ms(PERIOD)} expected")
        if any(abs(gap - PERIOD) > SPACING for gap in gaps):
            verdict.off_grid(f"{what}: clicks {[ms(gap) for gap in gaps]} apart on the new "
                             f"sink; {ms(PERIOD)} within {ms(SPACING)} expected")
    shut_down(session, peer)
    expect_stderr(session, [LOST, BACK] * QUIET_RESTARTS, "after the shutdown")
    verdict.close()
