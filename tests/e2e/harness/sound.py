"""What reached the null sink: a recorder on its monitor and a finder of click onsets."""

import array
import bisect
import collections
import dataclasses
import subprocess
import threading
import time

from .capture import DEFAULT_TIMEOUT, Failure

RATE = 44100
CHANNELS = 2
# PipeWire's graph runs at its default clock rate; the recorder's and the client's 44100 Hz are
# resampled to it.
GRAPH_RATE = 48000
FRAME_BYTES = 2 * CHANNELS

# A click starts where the signal rises above THRESHOLD after QUIET_SECONDS below it. The quiet
# span is far longer than the dips of a decaying tone near its zero crossings and far shorter
# than any beat period tested, so one click gives one onset.
THRESHOLD = 1000
QUIET_SECONDS = 0.03

# The recorder asks the sound server for blocks this long. The null sink hands each block to its
# monitor as it renders it, a block before the sink counts it as played, so every sound is
# recorded this much early (measured: blocks of 5, 10 and 20 ms put a click 4.3, 9.5 and 18.9 ms
# early).
RECORDER_BLOCK_MS = 10


def frames(seconds):
    return round(seconds * RATE)


class OnsetFinder:
    """Fed the recording in pieces of any size; keeps the frame index of every onset."""

    def __init__(self, threshold=THRESHOLD, quiet_frames=frames(QUIET_SECONDS)):
        self.threshold = threshold
        self.quiet_frames = quiet_frames
        self.onsets = []
        self.frames = 0
        self._quiet_run = 0  # the recording's start counts as loud: a click cut there is no onset
        self._carry = b""

    def feed(self, pcm):
        pcm = self._carry + pcm
        whole = len(pcm) - len(pcm) % FRAME_BYTES
        self._carry = pcm[whole:]
        samples = array.array("h")
        samples.frombytes(pcm[:whole])
        threshold, quiet_frames = self.threshold, self.quiet_frames
        quiet_run, index = self._quiet_run, self.frames
        for left, right in zip(samples[0::2], samples[1::2]):
            if abs(left) >= threshold or abs(right) >= threshold:
                if quiet_run >= quiet_frames:
                    self.onsets.append(index)
                quiet_run = 0
            else:
                quiet_run += 1
            index += 1
        self._quiet_run, self.frames = quiet_run, index


# A sound server that is held off (a busy machine) can skip a cycle of its graph: the null sink
# renders that stretch of time to no one, so the recording holds fewer frames than the seconds
# that passed, while a player that follows the server's delay report (the client does) stays on
# real time. Counted in recorded frames, every later sound would seem early by the stretch
# skipped (one graph period: 21.3 ms at PipeWire's 1024 frames). The time each piece of the
# recording arrived tells it: arrival minus frames recorded, the moment the recording's first
# frame would have been rendered, never falls but by the sink's drift, and rises for good by what
# was skipped. A reader held up delays pieces too, but not all of a stretch: the promptest piece
# of each LOSS_WINDOW is what is compared, against the promptest of the last LOSS_FLOOR_SECONDS.
LOSS_WINDOW = 0.25
LOSS_FLOOR_SECONDS = 2.0
# Far above what the promptest piece of a window strays on a busy machine (up to 4 ms seen),
# below the shortest stretch a graph skips here (one period).
LOSS_STEP = 0.005
# A rise is measured against what the pieces show for this long after it; one that the later
# pieces take back was a reader held up, not a loss.
LOSS_SETTLE_SECONDS = 1.0


@dataclasses.dataclass
class Loss:
    frame: int          # the recorded frame it came before
    floor: float        # the recording's start by the pieces before it (monotonic seconds)
    after: float        # ... and by those after it, refined for LOSS_SETTLE_SECONDS
    settles_at: float   # the arrival time after which `after` is final

    @property
    def seconds(self):
        skipped = self.after - self.floor
        return skipped if skipped >= LOSS_STEP else 0.0


class SinkTimeline:
    """The recording's frames placed on real time: how many frames the sink skipped before
    each recorded frame, found from when the pieces of the recording arrived."""

    def __init__(self):
        self._pending = collections.deque()  # (arrived, frames, start) not yet judged
        self._recent = collections.deque()   # (arrived, promptest start) of the current stretch
        self._last_judged = None             # (arrived, frames) of the last piece judged
        self.losses = []
        self._first_floor = None

    def add(self, arrived, count):
        """A piece arrived at monotonic time `arrived`; `count` frames were recorded by then."""
        self._pending.append((arrived, count, arrived - count / RATE))
        while self._pending and self._pending[0][0] + LOSS_WINDOW <= arrived:
            first, first_count, _ = self._pending[0]
            promptest = min(start for at, _, start in self._pending if at <= first + LOSS_WINDOW)
            self._judge(first, promptest)
            self._last_judged = (first, first_count)
            self._pending.popleft()

    def _judge(self, arrived, promptest):
        for loss in self.losses:
            if arrived <= loss.settles_at:
                loss.after = min(loss.after, promptest)
        if self._first_floor is None:
            self._first_floor = promptest
        elif not self.losses:
            self._first_floor = min(self._first_floor, promptest)
        floor = min((start for _, start in self._recent), default=None)
        if floor is not None and promptest > floor + LOSS_STEP:
            self.losses.append(Loss(self._last_judged[1], floor, promptest,
                                    arrived + LOSS_SETTLE_SECONDS))
            self._recent.clear()
        self._recent.append((arrived, promptest))
        while len(self._recent) > 1 and self._recent[0][0] < arrived - LOSS_FLOOR_SECONDS:
            self._recent.popleft()

    def skipped(self, frame):
        """The frames the sink skipped before recorded `frame`."""
        return frames(sum(loss.seconds for loss in self.losses if loss.frame < frame))

    def settled(self):
        """The recorded frames whose place is final: judged, and no unsettled loss before."""
        if self._last_judged is None:
            return 0
        latest, judged = self._last_judged
        unsettled = [loss.frame for loss in self.losses if loss.settles_at >= latest]
        return min([judged] + unsettled)

    def start(self):
        """The monotonic time the recording's first frame was rendered, by the promptest piece
        before any loss (None before any piece arrived)."""
        if self.losses:
            return self._first_floor
        # Until a loss is seen the pieces not yet judged may be the promptest too.
        return min([start for _, _, start in self._pending]
                   + ([self._first_floor] if self._first_floor is not None else []), default=None)


class Recorder:
    """parec on the sink's monitor, decoded as it arrives; tests wait on frames or onsets.

    Frames and onsets are counted on real time: a stretch the sink skipped (see SinkTimeline)
    counts as recorded, silent."""

    def __init__(self, sandbox, sink):
        self.sink = sink
        # A low-latency recorder also keeps the null sink from stalling a player's writes.
        self.process = sandbox.spawn(
            ["parec", f"--latency-msec={RECORDER_BLOCK_MS}", "-d", f"{sink}.monitor", "--format=s16le",
             f"--rate={RATE}", f"--channels={CHANNELS}"], stdout=subprocess.PIPE)
        self._finder = OnsetFinder()
        self._marks = []  # (monotonic time a piece arrived, frames recorded by then)
        self._timeline = SinkTimeline()
        self._ended = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, name="recorder", daemon=True)
        self._thread.start()

    def frame_at(self, moment):
        """The recording's frame index for a monotonic time, as near as arrival times tell."""
        with self._cond:
            times = [mark[0] for mark in self._marks]
            at = bisect.bisect_right(times, moment) - 1
            if at < 0:
                raise Failure("the recorder had delivered nothing by that moment")
            mark_time, mark_frames = self._marks[at]
            return self._real(mark_frames) + frames(moment - mark_time)

    def marks(self):
        """(monotonic time a piece arrived, frames by then) of every piece so far."""
        with self._cond:
            return [(arrived, self._real(count)) for arrived, count in self._marks]

    def losses(self):
        """(recorded frame, ms) of every stretch the sink skipped so far."""
        with self._cond:
            return [(loss.frame, round(loss.seconds * 1000, 2))
                    for loss in self._timeline.losses if loss.seconds]

    def arrivals(self, since):
        """The monotonic times at which pieces of the recording arrived, at or after `since`."""
        with self._cond:
            return [mark[0] for mark in self._marks if mark[0] >= since]

    def pace(self, since):
        """The seconds of sound recorded and the seconds passed, from the first piece that
        arrived at or after monotonic time `since` to the last one so far: the sink's own pace,
        a stretch it skipped left out."""
        with self._cond:
            later = [mark for mark in self._marks if mark[0] >= since]
        if len(later) < 2:
            raise Failure("the recorder delivered too little to tell its pace")
        (first_time, first_frames), (last_time, last_frames) = later[0], later[-1]
        return (last_frames - first_frames) / RATE, last_time - first_time

    def sink_drift(self, since):
        """How much faster than nominal the sink renders against the monotonic clock, as a
        fraction (7e-5: 70 ppm), from the pieces that arrived from monotonic `since` on: the
        promptest piece of each second tells where the recording lies on real time then, and
        the slope through those seconds is the median of their pairwise slopes, so that a second
        the sound server was held off in moves it not. A null sink renders some 70 ppm fast
        while a stream plays to it: over the seconds a case judges a beat on, tenths of a
        millisecond of the recording's frames that are not the client's."""
        with self._cond:
            marks = [(arrived, self._real(count)) for arrived, count in self._marks
                     if arrived >= since]
        seconds = {}
        for arrived, count in marks:
            second = int(arrived - marks[0][0])
            start = arrived - count / RATE
            if second not in seconds or start < seconds[second][1]:
                seconds[second] = (arrived, start)
        points = sorted(seconds.values())
        if len(points) < 4:
            raise Failure("the recorder delivered too little to tell the sink's pace")
        slopes = sorted((later[1] - earlier[1]) / (later[0] - earlier[0])
                        for index, earlier in enumerate(points) for later in points[index + 2:])
        # The start moves earlier the faster the sink renders.
        return -slopes[len(slopes) // 2]

    def now(self):
        return self.frame_at(time.monotonic())

    def frame_rendered_at(self, moment):
        """The recording's frame index for a monotonic time, by the promptest piece so far.

        A piece arrives some time after its last frame was rendered: never before, and later by
        however long the sound server and the recorder held it. The piece that arrived soonest
        after its frames tells the sink's clock best, and the frame of any moment follows from
        it; what remains unknown is that piece's own delay, under a millisecond when pieces come
        every few milliseconds (the recorder asks for 10 ms), and the sink's drift from the
        monotonic clock (tens of parts per million, microseconds over a test)."""
        with self._cond:
            start = self._timeline.start()
            if start is None:
                raise Failure("the recorder had delivered nothing yet")
            return frames(moment - start)

    def onsets(self):
        with self._cond:
            return [self._real(onset) for onset in self._finder.onsets]

    def time_of(self, frame):
        """The monotonic moment the sink rendered recorded `frame` (the inverse of
        frame_rendered_at): on one clock with every other recording's frames."""
        with self._cond:
            start = self._timeline.start()
        if start is None:
            raise Failure("the recorder had delivered nothing yet")
        return start + frame / RATE

    def wait_until(self, moment, timeout=DEFAULT_TIMEOUT):
        """Waits until the recording holds what the sink rendered up to monotonic `moment` and
        its place on real time is settled; returns the onsets' moments up to then. A recorder
        whose server ended has all it will ever have."""
        until = self.frame_rendered_at(moment)
        try:
            self._wait(lambda: min(self._real(self._finder.frames),
                                   self._real(self._timeline.settled())) >= until,
                       f"sound up to frame {until}", timeout)
        except Failure:
            if not self._ended:
                raise
        return [self.time_of(onset) for onset in self.onsets()
                if self.time_of(onset) <= moment]

    @property
    def ended(self):
        with self._cond:
            return self._ended

    def wait_frames(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until the recording holds `count` frames, so a silence can be judged."""
        return self._wait(lambda: self._real(self._finder.frames) >= count,
                          f"{count} recorded frames", timeout)

    def wait_onsets(self, count, after=0, timeout=DEFAULT_TIMEOUT):
        """The first `count` onsets at or after frame `after`, once that many were heard and
        their place on real time is settled."""

        def later():
            return [onset for onset in self._finder.onsets if self._real(onset) >= after][:count]

        def settled():
            heard = later()
            return len(heard) == count and heard[-1] <= self._timeline.settled()

        self._wait(settled, f"{count} clicks after frame {after}", timeout)
        with self._cond:
            return [self._real(onset) for onset in later()]

    def _real(self, recorded):
        return recorded + self._timeline.skipped(recorded)

    def _wait(self, predicate, what, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate():
                remaining = deadline - time.monotonic()
                if self._ended or remaining <= 0:
                    raise Failure(f"recorder: no {what} within {timeout:g} s; "
                                  f"{self._finder.frames} frames recorded, clicks at frames "
                                  f"{[self._real(onset) for onset in self._finder.onsets]}")
                self._cond.wait(remaining)
            return True

    def _read(self):
        source = self.process.stdout
        try:
            while True:
                block = source.read1(16384)
                if not block:
                    break
                with self._cond:
                    self._finder.feed(block)
                    arrived = time.monotonic()
                    self._marks.append((arrived, self._finder.frames))
                    self._timeline.add(arrived, self._finder.frames)
                    self._cond.notify_all()
        finally:
            with self._cond:
                self._ended = True
                self._cond.notify_all()


def expect_beat(onsets, period, tolerance, what):
    """Consecutive onsets must lie `period` frames apart, each within `tolerance` frames."""
    gaps = [later - earlier for earlier, later in zip(onsets, onsets[1:])]
    wrong = [gap for gap in gaps if abs(gap - period) > tolerance]
    if wrong:
        ms = [round(gap * 1000 / RATE, 2) for gap in gaps]
        raise Failure(f"{what}: clicks {period * 1000 / RATE:g} ms apart expected "
                      f"(± {tolerance * 1000 / RATE:g} ms), gaps were {ms} ms")
