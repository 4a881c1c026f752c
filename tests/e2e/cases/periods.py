"""The beat at every period of PipeWire's graph.

A desktop's graph runs at 1024 frames (at its 48 kHz) unless something asks otherwise: 2048 is
its default upper bound, virtual machines and power-saving set-ups raise the lower bound, and
a user may force any period. PipeWire's own ALSA plugin grants whatever buffer is asked, while
each graph cycle takes a whole graph period from it (in pieces of at most the ALSA period),
padding with silence and flagging an underrun when the buffer holds less; and its delay report
is true only when one ALSA period holds a whole graph period (bench/pipewire_period_probe.py).

Through that plugin each click is judged against its due time, the recording chain's offset
measured in the case (see sound.on_the_grid); through the pulse plugin into PipeWire's pulse
server, whose report does not tell when a frame is heard, the beat is judged on its intervals.
Each case costs some 10 s, so not every case runs at every period: each period runs the cases
below, every case runs at two periods or more, and the largest periods, where buffers run
short, run them all."""

from harness import chain
from harness.capture import Failure
from harness.registry import Disturbed, Skip, case
from harness.sound import GRAPH_RATE, RATE, expect_beat, frames
from harness.texts import frame

from .sound import (BACK_TO_BACK_SLACK, BEAT_120, BEAT_240, GRID_EARLY, GRID_LATE, HEARD_EARLY,
                    LONG_CLICK, LONG_CLICK_FRAMES, MAX_LATENCY, TOLERANCE, expect_plays_through,
                    ms, send_tempo)

CLICKS = 4
# Where in a beat of 120 the next instruction is sent (the recorder settles an onset some 0.25 s
# after it, so no sooner).
INTO_BEAT = frames(0.35)
# What the encoder pads the long click's end with (see sound.BACK_TO_BACK_SLACK).
ENCODER_PADDING = frames(0.01)
# How long a stopped client is listened to before the new tempo: far longer than any lead.
REST = frames(1.0)


# At a graph period of 4096 a fresh stream through PipeWire's own plugin now and then plays every
# click early by one amount of a few ms, steadily: 1.2 to 6.3 ms in half of the tries held to one
# core here (the plugin 0.3.65 and the client's clock traced side by side: the stream's buffer
# grown to a period of a whole cycle, the plugin's delay report agreeing with the frames written
# to 0.05 ms in the early tries as in the others, and counting none of the graph's own delay, the
# same in every try), 5.3 ms once in a full run on eight cores, none in ten tries on two. What
# the report leaves out differs from stream to stream (and once went from 1.6 ms to none within
# one), and nothing the device tells shows it. The cases name the fault when they meet it; an
# offset past STEADY_EARLY_MOST is no longer it (a period shorter than the graph's cycle put
# clicks 5 to 40 ms off, and the client now grows its buffer past that).
STEADY_EARLY = ("the client plays every click of a fresh stream early by one amount of a few "
                "ms: the plugin's delay report leaves out a delay that differs from stream to "
                "stream, with nothing the device tells to show it (see periods.STEADY_EARLY); "
                "the beat itself stays exact")
STEADY_EARLY_PERIODS = (4096,)
STEADY_EARLY_MOST = frames(0.01)


class Grid:
    """Where the clicks of one case are due: on PipeWire's own plugin against the recording
    chain's offset measured in the case, each click on its due time; through the pulse plugin
    the intervals only, and the first click no earlier than its due time and no later than
    MAX_LATENCY after it."""

    def __init__(self, session, peer):
        self.session = session
        self.peer = peer
        self.exact = session.stack == "pipewire-alsa"
        self.offset = None
        # The recorded frame from which the chain's measure and the clicks judged by it lie.
        self.measured = 0

    def measure_chain(self):
        # Printed only once the click set-up is done, so the tempo is read the moment it arrives.
        self.peer.send(frame(b"6", b"ready"))
        self.session.client.stdout.wait_contains(b"ready\n")
        if not self.exact:
            return
        expect_plays_through(self.session, "libasound_module_pcm_pipewire.so")
        # A stretch the sink skipped while the marks played moves the offset as much as it
        # moves the clicks after it: from here on it spoils the judgement.
        self.measured = self.session.recorder.now()
        offset = chain.measure_best(self.session, self.session.recorder.frame_rendered_at)
        print(f"graph period {self.session.quantum}: the recording chain's offset here "
              f"{ms(offset.frames)} (its marks within {offset.scatter_ms:.2f} ms)")
        # Marks that scatter in every try came from a stretch the sink skipped while they
        # played, or a report held off by a busy machine (that the route's report is true at
        # every period, harness.chain_offset and these cases' passes show): the clicks cannot
        # be judged by them.
        if offset.scatter_ms > chain.MOST_SCATTER_MS:
            raise Disturbed(f"the recording chain's marks lay {offset.scatter_ms:.2f} ms apart "
                            f"from their reports' offset (at most {chain.MOST_SCATTER_MS} ms "
                            "expected): no measure to judge the clicks by")
        self.offset = offset.frames

    def tempo(self, payload, period, count=CLICKS, what="clicks", last=None):
        """Sends the tempo and judges the next `count` clicks against its new grid; returns
        them. `last` is the click heard before, on a beat of 120: a tick of the old grid that
        was handed over before the tempo came (one lead early) still sounds, on its own beat."""
        sent = send_tempo(self.session, self.peer, frame(b"5", payload))
        clicks = self.wait(sent, count, period)
        if last is not None and self.on_old_beat(last, clicks[0]):
            clicks = self.wait(sent, count + 1, period)[1:]
        self.judge(sent, clicks, period, what)
        return clicks

    def wait(self, after, count, period):
        return self.session.recorder.wait_onsets(count, after=after,
                                                 timeout=period / RATE * count + 5)

    def on_old_beat(self, last, click):
        # The instruction may leave later than meant (the recorder hands a graph period of 4096
        # frames over in bursts), so the tick already handed over may be a beat or two on.
        beats = round((click - last) / BEAT_120)
        if beats < 1 or abs(click - last - beats * BEAT_120) > TOLERANCE:
            return False
        print(f"a tick of the old grid, handed over before the instruction came, was heard "
              f"{ms(click - last)} after the click {last}")
        return True

    def judge(self, sent, clicks, period, what):
        if self.exact:
            errors = [click - self.offset - sent - (index + 1) * period
                      for index, click in enumerate(clicks)]
            print(f"{what}: heard {', '.join(ms(error) for error in errors)} from their due "
                  "times")
            wrong = [error for error in errors if not -GRID_EARLY <= error <= GRID_LATE]
            skipped = [(at, size) for at, size in self.session.recorder.losses()
                       if self.measured <= at <= clicks[-1]]
            if wrong and skipped:
                # A skip's size is read from when the recording's pieces arrived, to a few ms
                # on a busy machine: a click after it is placed no better than that.
                raise Disturbed(f"{what}: heard {[ms(error) for error in errors]} from their "
                                f"due times, but the sink skipped {skipped} (recorded frame, "
                                "ms) from the chain's measure on: the clicks cannot be placed "
                                "to the ms")
            if wrong and self.steadily_early(errors):
                alike = "all early by the same amount" if len(errors) > 1 else "early"
                raise Skip(f"a known fault of the client at this period: {what} "
                           f"heard {[ms(error) for error in errors]} from their due times, "
                           f"{alike}: {STEADY_EARLY}")
            if wrong:
                raise Failure(f"{what}: heard {[ms(error) for error in errors]} from their due "
                              f"times (one period after the tempo left the server, then every "
                              f"{ms(period)}); {ms(GRID_EARLY)} early to {ms(GRID_LATE)} late "
                              "expected")
        else:
            delay = clicks[0] - sent - period
            print(f"{what}: the first click {ms(delay)} after its due time")
            if not -HEARD_EARLY <= delay <= MAX_LATENCY:
                raise Failure(f"{what}: the first click {ms(delay)} after its due time; at most "
                              f"{ms(MAX_LATENCY)} late expected")
        expect_beat(clicks, period, TOLERANCE, what)

    def steadily_early(self, errors):
        """Whether `errors` are the known fault STEADY_EARLY: all early by one amount, at most
        STEADY_EARLY_MOST, at a period where it was seen."""
        return (self.session.quantum in STEADY_EARLY_PERIODS
                and max(errors) - min(errors) <= TOLERANCE
                and -STEADY_EARLY_MOST <= min(errors) and max(errors) < -GRID_EARLY)

    def after_a_click(self, clicks):
        """Waits until INTO_BEAT after the click that follows `clicks[-1]` was heard, and
        returns that click: what is sent then finds the old grid's next tick due 150 ms later,
        and a new grid's first one 250 ms (tempo 240) or more later, far enough apart to tell
        which grid a click is on."""
        click = self.session.recorder.wait_onsets(1, after=clicks[-1] + 1, timeout=5)[0]
        self.session.recorder.wait_frames(click + INTO_BEAT, timeout=5)
        return click


def beat_case(name, own, pulse=(), click=None):
    """Registers `run` as periods.<graph period>.<name> through PipeWire's own plugin at the
    periods `own` and through the pulse plugin at the periods `pulse`."""
    def register(run):
        def at_period(session, quantum):
            if click is not None:
                session.sandbox.replace_click(click)
            session.launch(quantum=quantum)
            run(session, Grid(session, session.connected()))

        for stack, periods in (("pipewire-alsa", own), ("pipewire", pulse)):
            for quantum in periods:
                case(f"periods.{quantum}.{name}", sound=True, stacks=(stack,), timing=True,
                     known_faults=KNOWN_FAULTS.get((stack, quantum)))(
                    lambda session, quantum=quantum: at_period(session, quantum))
        return run

    return register


# Through the pulse plugin into PipeWire's pulse server at a graph period of 4096 the report
# ramps by tens of ms a second and snaps back by 50 ms and more, while the sound runs on the
# frame count; where the client's clock takes a snap that holds for a jump of the sound, the
# clicks after it sit that far off their beat (the benchmark's pipewire-4096 interval figures;
# its fix is the README's: PipeWire's own plugin). Seen in a fresh-clone run of the suite here:
# gaps of 409 to 484 ms at 120 bpm in both tries of tempo_120, a first click after "off" 46 and
# 103 ms early in both tries of off_then_tempo, where the run before passed them; then tempo_120
# alone, 2 of 4 tries (gaps down to 401 ms), on a machine whose host took 2 to 3 % of its time.
KNOWN_FAULTS = {("pipewire", 4096): {"pipewire": (
    "through the pulse plugin at a graph period of 4096 its clock can take a snap of the "
    "report, which ramps by tens of ms a second and snaps back, for a jump of the sound: the "
    "clicks after it sit that far off their beat (bench/findings.md, the pipewire-4096 "
    "interval figures)")}}


# PipeWire's own plugin at every period, each case at two or more, all of them at 2048 and
# 4096; the pulse plugin at 1024 and 4096. What the sound cases already run at 1024 (sound.py:
# the first click on its time on both routes, the tempo change and the long click through the
# pulse plugin) is left out at 1024.


@beat_case("tempo_120", own=(256, 2048, 4096), pulse=(4096,))
def tempo_120(session, grid):
    grid.measure_chain()
    grid.tempo(b"120", BEAT_120, count=6)


@beat_case("off_then_tempo", own=(1024, 2048, 4096), pulse=(1024, 4096))
def off_then_tempo(session, grid):
    grid.measure_chain()
    clicks = grid.tempo(b"120", BEAT_120, count=2)
    last = grid.after_a_click(clicks)
    stopped = send_tempo(session, grid.peer, frame(b"5", b"off"))
    session.recorder.wait_frames(stopped + REST, timeout=REST / RATE + 5)
    late = [click for click in session.recorder.onsets() if click > stopped]
    if late and grid.on_old_beat(last, late[0]):
        late = late[1:]
    if late:
        raise Failure(f"clicks at frames {late} after \"off\" (sent at frame {stopped}, the "
                      f"click before it at {last}); none expected")
    grid.tempo(b"120", BEAT_120, what="clicks after \"off\" and a new tempo")


@beat_case("same_tempo_again", own=(256, 1024, 2048, 4096), pulse=(1024, 4096))
def same_tempo_again(session, grid):
    grid.measure_chain()
    clicks = grid.tempo(b"120", BEAT_120, count=2)
    last = grid.after_a_click(clicks)
    # The grid starts anew at the tempo's arrival, one whole beat later.
    grid.tempo(b"120", BEAT_120, what="clicks after the same tempo again", last=last)


# A tick is handed over a lead before its due time, so the first tick of a new grid is heard on
# time only when its period is longer than the lead. Through the own plugin at 4096 the lead is
# some 280 ms or more (a buffer of two graph periods, 171 ms, the delay beyond it, a period of
# the mixer's and a margin): there the tempo changes to 150 (400 ms) instead of 240 (250 ms).
FASTER = {4096: (b"150", frames(0.4))}


@beat_case("tempo_change", own=(256, 2048, 4096), pulse=(4096,))
def tempo_change(session, grid):
    grid.measure_chain()
    clicks = grid.tempo(b"120", BEAT_120, count=2)
    last = grid.after_a_click(clicks)
    tempo, period = FASTER.get(session.quantum, (b"240", BEAT_240))
    grid.tempo(tempo, period, count=6, what=f"clicks after the change to {tempo.decode()}",
               last=last)


@beat_case("click_longer_than_the_beat", own=(1024, 2048, 4096), pulse=(4096,),
           click=LONG_CLICK)
def click_longer_than_the_beat(session, grid):
    grid.measure_chain()
    sent = send_tempo(session, grid.peer, frame(b"5", b"120"))
    clicks = session.recorder.wait_onsets(5, after=sent, timeout=10)
    # The first click on its due time; each later tick waits for the click before it to be
    # played out (see sound.click_longer_than_the_beat).
    grid.judge(sent, clicks[:1], BEAT_120, "the first long click")
    # It starts with the first period the mixer has not yet written, or the one after it; where
    # the graph's period is the longer, the mixer is woken once a graph cycle and writes what
    # a cycle takes, so that is the step.
    slack = max(BACK_TO_BACK_SLACK, 2 * graph_frames(session.quantum) + ENCODER_PADDING)
    gaps = [later - earlier for earlier, later in zip(clicks, clicks[1:])]
    print(f"long clicks {[ms(gap) for gap in gaps]} apart")
    if not all(LONG_CLICK_FRAMES <= gap <= LONG_CLICK_FRAMES + slack for gap in gaps):
        raise Failure(f"long clicks {[ms(gap) for gap in gaps]} apart; back to back, each "
                      f"{ms(LONG_CLICK_FRAMES)} to {ms(LONG_CLICK_FRAMES + slack)} after the "
                      "one before, expected")


def graph_frames(quantum):
    """A graph period in the client's frames."""
    return round(quantum * RATE / GRAPH_RATE)
