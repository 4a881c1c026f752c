"""What reached the null sink: a recorder on its monitor and a finder of click onsets."""

import array
import bisect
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


class Recorder:
    """parec on the sink's monitor, decoded as it arrives; tests wait on frames or onsets."""

    def __init__(self, sandbox, sink):
        # A low-latency recorder also keeps the null sink from stalling a player's writes.
        self.process = sandbox.spawn(
            ["parec", f"--latency-msec={RECORDER_BLOCK_MS}", "-d", f"{sink}.monitor", "--format=s16le",
             f"--rate={RATE}", f"--channels={CHANNELS}"], stdout=subprocess.PIPE)
        self._finder = OnsetFinder()
        self._marks = []  # (monotonic time a piece arrived, frames recorded by then)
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
            return mark_frames + frames(moment - mark_time)

    def arrivals(self, since):
        """The monotonic times at which pieces of the recording arrived, at or after `since`."""
        with self._cond:
            return [mark[0] for mark in self._marks if mark[0] >= since]

    def pace(self, since):
        """The seconds of sound recorded and the seconds passed, from the first piece that
        arrived at or after monotonic time `since` to the last one so far."""
        with self._cond:
            later = [mark for mark in self._marks if mark[0] >= since]
        if len(later) < 2:
            raise Failure("the recorder delivered too little to tell its pace")
        (first_time, first_frames), (last_time, last_frames) = later[0], later[-1]
        return (last_frames - first_frames) / RATE, last_time - first_time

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
            if not self._marks:
                raise Failure("the recorder had delivered nothing yet")
            origin = min(mark_time - mark_frames / RATE for mark_time, mark_frames in self._marks)
            return frames(moment - origin)

    def onsets(self):
        with self._cond:
            return list(self._finder.onsets)

    def wait_frames(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until the recording holds `count` frames, so a silence can be judged."""
        return self._wait(lambda finder: finder.frames >= count, f"{count} recorded frames",
                          timeout)

    def wait_onsets(self, count, after=0, timeout=DEFAULT_TIMEOUT):
        """The first `count` onsets at or after frame `after`, once that many were heard."""

        def later(finder):
            return [onset for onset in finder.onsets if onset >= after]

        self._wait(lambda finder: len(later(finder)) >= count,
                   f"{count} clicks after frame {after}", timeout)
        with self._cond:
            return later(self._finder)[:count]

    def _wait(self, predicate, what, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self._finder):
                remaining = deadline - time.monotonic()
                if self._ended or remaining <= 0:
                    raise Failure(f"recorder: no {what} within {timeout:g} s; "
                                  f"{self._finder.frames} frames recorded, clicks at frames "
                                  f"{self._finder.onsets}")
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
                    self._marks.append((time.monotonic(), self._finder.frames))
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
