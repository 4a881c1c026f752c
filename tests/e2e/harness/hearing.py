"""Clicks from several recordings on one clock (the monotonic one), judged against one grid:
a recording ends with its sound server, and a stream moved to another sink is heard on that
sink's monitor."""

import dataclasses
import math
import statistics

from .capture import Failure


@dataclasses.dataclass
class Part:
    recorder: object
    # What the recording chain adds to a click's recorded moment (see harness.chain), and how
    # far its marks lay apart, in seconds.
    offset: float
    scatter: float = 0.0
    # The span of monotonic time whose recorded clicks count; a recorder moved to another sink
    # with its own (a sink removed) would hear that sink's clicks too.
    since: float = -math.inf
    until: float = math.inf


class Hearing:
    """What a case heard: each click at the moment its server says the sink played it."""

    def __init__(self):
        self.parts = []

    def add(self, recorder, offset, scatter=0.0, since=-math.inf):
        part = Part(recorder, offset, scatter, since)
        self.parts.append(part)
        return part

    def uncertainty(self):
        """How far two clicks' places may be off each other for their chains' measures alone:
        half the scatter of each one's chain, at most the worst chain's whole scatter."""
        return max((part.scatter for part in self.parts), default=0.0)

    def clicks(self, until, timeout=10.0):
        """Every click heard up to monotonic `until`, in order, once every recording holds all
        it rendered by then."""
        heard = []
        for part in self.parts:
            end = min(until, part.until)
            if end <= part.since:
                continue
            for at in part.recorder.wait_until(end + part.offset, timeout):
                moment = at - part.offset
                if part.since <= moment <= end:
                    heard.append(moment)
        return sorted(heard)


class Grid:
    """A tempo's beats: the moment its frame left the server, then one period after another."""

    def __init__(self, origin, period):
        self.origin = origin
        self.period = period

    def beat(self, moment):
        return round((moment - self.origin) / self.period)

    def due(self, beat):
        return self.origin + beat * self.period

    def error(self, moment):
        return moment - self.due(self.beat(moment))

    def median_error(self, clicks):
        if not clicks:
            raise Failure("no click to place on the grid")
        return statistics.median(self.error(click) for click in clicks)


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"
