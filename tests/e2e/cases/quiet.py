"""A client that is the first to play to its sink: nothing records the sink for its first
seconds, as on a desktop where nothing else plays, so an idle null sink renders seconds ahead
until a stream asks it for less. Every start on every route is quiet on standard error, and
the beat is heard once a recorder comes; also while a parallel build keeps every core busy."""

import time

from harness.capture import Failure
from harness.hearing import Grid, Hearing, ms
from harness.registry import ALL_ROUTES, Disturbed, table
from harness.sandbox import stop_process
from harness.sound import RATE, expect_beat, frames
from harness.texts import WELCOME_LINE

from .faults import LOOSE as LOOSE_GAP
from .loop import EOF_INSTRUCTION
from .soundpath import LOOSE, PERIOD, TEMPO, Verdict, expect_stderr, wait_stderr

# Standard error stays empty for this long from the client's start.
QUIET_FOR = 10.0
# Nothing records the sink for this long from the client's start: longer than an idle null
# sink renders ahead (two seconds), so a stream that needs a recorder to start or to be taken
# at its pace has shown it by then.
UNRECORDED = 4.0
# The recording's first stretch may still be one the sink rendered ahead: the beat is judged
# from this far into it.
FIRST_JUDGED = 0.5
# A recorder attached to a sink that plays takes its place on real time once the sink has
# taken up its latency (an idle null sink's next wake, up to two seconds on): a click's moment
# is judged from then on.
PLACED_AFTER = 2.5
# The clicks' spacing in the recording: their frames, exact but for the client's own jitter.
TOLERANCE = frames(0.002)
# ... and while every core is busy the clicks keep coming: one may come late (tens of ms seen
# through PipeWire's own plugin, a stream run dry for a graph cycle or three), none is lost or
# doubled.
BUSY_TOLERANCE = LOOSE_GAP
# How long every core is kept busy from just before the client starts.
BUSY_FOR = 8.0
# No beat lost or doubled: a gap within half a period of the period.
KEEPS_COMING = frames(PERIOD / 2) - 1
# Where the sink itself skipped, a click's place in the recording says nothing of the client:
# the gaps that do not touch a skip are judged, so long as this many are left.
FEWEST_GAPS_JUDGED = 4


def undisturbed_gaps(clicks, skips):
    """The gaps between consecutive clicks whose two clicks each followed no skip of the sink
    since the click before: a skip moves the click after it, and so both gaps beside it."""
    moved = [index > 0 and any(clicks[index - 1] < at <= clicks[index] for at, _ in skips)
             for index in range(len(clicks))]
    return [(clicks[index - 1], clicks[index]) for index in range(1, len(clicks))
            if not moved[index] and not moved[index - 1]]


def expect_beat_where_heard(recorder, clicks, tolerance, what):
    """The beat as the recording shows it; where the sink skipped, on the gaps away from its
    skips, and a try with too few of those left judged nothing."""
    try:
        expect_beat(clicks, frames(PERIOD), tolerance, what)
        return
    except Failure as failure:
        skips = [(at, size) for at, size in recorder.losses() if clicks[0] < at <= clicks[-1]]
        if not skips:
            raise
        judged = undisturbed_gaps(clicks, skips)
        if len(judged) < FEWEST_GAPS_JUDGED:
            raise Disturbed(f"{failure}; the sink skipped {skips} (recorded frame, ms) among "
                            f"the clicks, leaving {len(judged)} gaps away from its skips") from None
        wrong = [ms((later - earlier) / RATE) for earlier, later in judged
                 if abs(later - earlier - frames(PERIOD)) > tolerance]
        if wrong:
            raise Failure(f"{failure}; away from the sink's skips {skips} too: {wrong}") from None
        print(f"{failure}: the sink skipped {skips} (recorded frame, ms) among the clicks; the "
              f"{len(judged)} gaps away from its skips are on the beat")


def quiet_start(session, row):
    """`row`: (name, how the tempo comes: None (the client rests till the recorder is there),
    "with_welcome" (in the welcome's chunk) or "after_welcome" (as soon as the hello is in),
    whether every core is busy)."""
    _, tempo, busy = row
    session.start_quiet_audio()
    burners = session.sandbox.burn_every_core(BUSY_FOR) if busy else []
    try:
        judge_quiet_start(session, tempo, busy)
    finally:
        for burner in burners:
            stop_process(burner)


def judge_quiet_start(session, tempo, busy):
    session.launch()
    started = time.monotonic()
    session.discover()
    peer = session.accept()
    if tempo == "with_welcome":
        sent = time.monotonic()
        session.greet(peer, WELCOME_LINE + TEMPO)
    else:
        session.greet(peer)
    if tempo == "after_welcome":
        peer.send(TEMPO)
        sent = time.monotonic()
    time.sleep(max(0.0, started + UNRECORDED - time.monotonic()))
    recorder = session.attach_recorder()
    attached = time.monotonic()
    if tempo is None:
        time.sleep(max(0.0, attached + PLACED_AFTER - time.monotonic()))
        peer.send(TEMPO)
        sent = time.monotonic()
    # Every beat due from FIRST_JUDGED into the recording until the quiet stretch's end.
    count = int((started + QUIET_FOR - max(attached + FIRST_JUDGED, sent + PERIOD)) / PERIOD)
    clicks = recorder.wait_onsets(count, after=frames(FIRST_JUDGED),
                                  timeout=started + QUIET_FOR - time.monotonic() + 5)
    moments = [recorder.time_of(click) for click in clicks]
    print(f"clicks heard {[ms(moment - started) for moment in moments]} after the client's "
          f"start, the tempo sent {ms(sent - started)} after it, the recorder attached "
          f"{ms(attached - started)} after it; stretches the sink skipped: "
          f"{recorder.losses() or 'none'}")
    wait_stderr(session, rb".", max(0.0, started + QUIET_FOR - time.monotonic()))
    expect_stderr(session, [], f"the first {QUIET_FOR:g} s")
    verdict = Verdict(session)
    what = "clicks once the recorder was there"
    try:
        expect_beat_where_heard(recorder, clicks, BUSY_TOLERANCE if busy else TOLERANCE, what)
    except Failure as failure:
        # Through the pulse layer on PipeWire a click follows the delay report's swings: the
        # route's known fault, once every beat is heard.
        if verdict.known_fault is None:
            raise
        # With every core busy the pulse layer's own thread is held off too, and its report
        # swings further (clicks up to some 220 ms off seen): there the beat must go on, no
        # click lost or doubled.
        expect_beat_where_heard(recorder, clicks, KEEPS_COMING if busy else BUSY_TOLERANCE, what)
        verdict.off_grid(str(failure))
    if tempo is None:
        # The tempo came to a client resting on a quiet sink: its first click is on its grid
        # (to within what an unmeasured recording chain leaves open).
        grid = Grid(sent, PERIOD)
        first = Hearing()
        first.add(recorder, 0.0)
        heard = [moment for moment in first.clicks(grid.due(1) + PERIOD / 2)
                 if moment > sent]
        if not heard or grid.beat(heard[0]) != 1 or abs(grid.error(heard[0])) > LOOSE:
            raise Failure(f"the tempo's first click expected one period after it, within "
                          f"{ms(LOOSE)}; clicks heard {[ms(at - sent) for at in heard]} after it")
    peer.close()
    session.expect_shutdown(EOF_INSTRUCTION)
    expect_stderr(session, [], "after the shutdown")
    verdict.close()


# (name, how the tempo comes, every core busy)
QUIET_STARTS = [
    ("rests", None, False),
    ("tempo_with_welcome", "with_welcome", False),
    ("tempo_after_welcome", "after_welcome", False),
    ("tempo_with_welcome_under_load", "with_welcome", True),
]

table("quiet", QUIET_STARTS, quiet_start, sound=True, stacks=ALL_ROUTES, timing=True)
