"""Moments of the run placed on the recording's timeline, steady against the reader's lag.

The recorder notes when each block of the monitor arrived and how many frames it held by then;
its own frame_at maps a moment through the last block before it, so a block that the reading
thread took late (it shares the interpreter with the rest of the run) shifts that moment by the
lag, by up to tens of ms. The sink and the recorder run at exactly the nominal rate against the
monotonic clock, so every block lies on one line frames = rate * time + offset, later never
earlier: the block that arrived soonest near a moment gives the offset with the least lag."""

from harness.sound import RATE

# Blocks this near a moment place it; far more than the reader's longest lag, far less than
# any drift between the sink's clock and the monotonic clock could matter.
SPAN = 2.0


def marks_of(recorder):
    """(arrival time, frames by then) of every block so far; read once the run is over."""
    with recorder._cond:  # noqa: SLF001  (the harness keeps them; see the report's notes)
        return list(recorder._marks)


def frame_at(marks, moment, span=SPAN):
    near = [(arrived, count) for arrived, count in marks if abs(arrived - moment) <= span]
    if not near:
        raise ValueError(f"no recorded block within {span:g} s of the moment")
    offset = max(count - RATE * arrived for arrived, count in near)
    return round(RATE * moment + offset)


def lag_ms(marks, moment, span=SPAN):
    """How late the harness's own mapping places a moment against the steady one, in ms."""
    near = [(arrived, count) for arrived, count in marks if abs(arrived - moment) <= span]
    before = [(arrived, count) for arrived, count in marks if arrived <= moment]
    arrived, count = before[-1]
    plain = count + RATE * (moment - arrived)
    return (frame_at(near, moment, span) - plain) * 1000.0 / RATE
