"""Moments of the run placed on the recording's timeline, steady against the reader's lag.

The recorder notes when each block of the monitor arrived and how many frames it held by then;
its own frame_at maps a moment through the last block before it, so a block that the reading
thread took late (it shares the interpreter with the rest of the run) shifts that moment by the
lag, by up to tens of ms. Every block lies on one line frames = rate * time + offset, later
never earlier: the block that arrived soonest near a moment gives the offset with the least lag.
The rate is the sink's own, which is not quite the nominal one: the null sink here renders some
65 ppm more frames than the monotonic clock's seconds (4 ms a minute), so it is measured from
the promptest block of every second of the run."""

from harness.sound import RATE

# Blocks this near a moment place it; far more than the reader's longest lag.
SPAN = 2.0


def marks_of(recorder):
    """(arrival time, frames by then) of every block so far, on the recording's real-time
    frames as its onsets are; read once the run is over."""
    return recorder.marks()


def sink_rate(marks):
    """Frames the sink rendered a second of the monotonic clock: the least-squares line through
    the promptest block of each second; None when the run is too short to tell."""
    promptest = {}
    for arrived, count in marks:
        second = int(arrived)
        if second not in promptest or (count - RATE * arrived
                                       > promptest[second][1] - RATE * promptest[second][0]):
            promptest[second] = (arrived, count)
    points = list(promptest.values())
    if len(points) < 10:
        return None
    mean_t = sum(t for t, _ in points) / len(points)
    mean_f = sum(f for _, f in points) / len(points)
    return (sum((t - mean_t) * (f - mean_f) for t, f in points) /
            sum((t - mean_t) ** 2 for t, _ in points))


def sink_clock(marks):
    """The rate to set the recording against (the nominal one when it cannot be measured), and
    how far it runs off the monotonic clock in ppm (None when it cannot be measured)."""
    measured = sink_rate(marks)
    if measured is None:
        return float(RATE), None
    return measured, (measured / RATE - 1.0) * 1e6


def frame_at(marks, moment, rate=RATE, span=SPAN):
    near = [(arrived, count) for arrived, count in marks if abs(arrived - moment) <= span]
    if not near:
        raise ValueError(f"no recorded block within {span:g} s of the moment")
    offset = max(count - rate * arrived for arrived, count in near)
    return round(rate * moment + offset)


def lag_ms(marks, moment, rate=RATE, span=SPAN):
    """How late the harness's own mapping places a moment against the steady one, in ms."""
    before = [(arrived, count) for arrived, count in marks if arrived <= moment]
    arrived, count = before[-1]
    plain = count + RATE * (moment - arrived)
    return (frame_at(marks, moment, rate, span) - plain) * 1000.0 / rate
