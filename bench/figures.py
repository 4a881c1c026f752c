"""Beat figures from the onsets of one run: interval error, grid error, latency and its spread."""

import math

from harness.sound import RATE


def ms(frame_count):
    return frame_count * 1000.0 / RATE


def percentile(values, share):
    """Nearest rank: a value that was really measured, never an interpolation between two."""
    ordered = sorted(values)
    return ordered[max(1, math.ceil(share * len(ordered))) - 1]


def beat_figures(onsets, due, period, expected, sink_rate=RATE):
    """The figures of one steady stretch of clicks, in the monotonic clock's time (the server's).

    onsets: recording frames where clicks were heard; due: the recording frame at which the first
    click was due (before any output latency); period: frames between clicks at the nominal rate;
    expected: how many clicks the stretch should hold; sink_rate: the frames the sink really
    renders a second, so a click on time lies period * sink_rate / RATE recorded frames after
    the one before. A missing click shows in the count and in one interval, not in every later
    grid point: each onset is set against the grid point nearest to it."""
    figures = {"clicks": len(onsets), "expected": expected}
    if not onsets:
        return figures
    step = period * sink_rate / RATE

    def ms_of(frame_count):
        return frame_count * 1000.0 / sink_rate

    beats = [round((onset - onsets[0]) / step) for onset in onsets]
    latencies = [ms_of(onset - due - beat * step) for onset, beat in zip(onsets, beats)]
    figures.update({
        "grid_error_max_ms": max(abs(ms_of(onset - onsets[0] - beat * step))
                                 for onset, beat in zip(onsets, beats)),
        "latency_ms": latencies[0],
        "latency_median_ms": median(latencies),
        "latency_spread_ms": max(latencies) - min(latencies),
        "latencies_ms": latencies,
    })
    errors = [ms_of(later - earlier - step) for earlier, later in zip(onsets, onsets[1:])]
    if errors:
        size = [abs(error) for error in errors]
        figures.update({
            "interval_error_ms": {"p50": percentile(size, 0.50), "p99": percentile(size, 0.99),
                                  "max": max(size)},
            "interval_errors_ms": errors,
        })
    return figures


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def between(onsets, first, last):
    return [onset for onset in onsets if first <= onset < last]
