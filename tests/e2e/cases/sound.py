"""The beat as it is heard: clicks recorded from the null sink's monitor."""

import time

from harness.capture import Failure
from harness.registry import BOTH_STACKS, case, table
from harness.sound import RATE, expect_beat, frames
from harness.texts import frame

BEAT_120 = frames(0.5)
BEAT_240 = frames(0.25)
# The recording is sample exact (see harness.recorder_chain), so this is the client's own jitter.
TOLERANCE = frames(0.002)
# The output's constant delay between a click's due time and its sound; the bound is loose
# because only the spacing of the clicks has to be exact.
MAX_LATENCY = frames(0.35)
# How long a silence must last to show that no click is coming.
LISTEN = frames(2.0)
# Seen on PipeWire with the graph's period pinned to 1024 frames (21.3 ms at its 48 kHz), while
# aplay with the client's buffer and period is frame exact there (harness.alsa_chain).
ON_PIPEWIRE = {"pipewire": (
    "its clicks run early by some 0.4 ms more each beat, then by a whole graph period (21.3 ms) "
    "at once: it places them by the pulse plugin's delay report, which on PipeWire wanders by "
    "several ms and jumps by up to a graph period (bench/pcm_delay_probe.py --stack pipewire)")}


def ms(count):
    return f"{count * 1000 / RATE:.1f} ms"


def send_tempo(session, peer, *chunks):
    """Sends the chunks; returns the recording's frame at the moment the last one left."""
    peer.send(*chunks)
    return session.recorder.frame_at(time.monotonic())


def expect_clicks(session, sent, period, count):
    """The first click one period after `sent` (plus the output's delay), then count - 1 more
    on the beat; returns them."""
    clicks = session.recorder.wait_onsets(count, after=sent, timeout=period / RATE * count + 5)
    delay = clicks[0] - sent
    if not period - frames(0.01) <= delay <= period + MAX_LATENCY:
        raise Failure(f"first click {ms(delay)} after the tempo; expected one period "
                      f"({ms(period)}) plus at most {ms(MAX_LATENCY)}")
    expect_beat(clicks, period, TOLERANCE, "clicks after the tempo")
    return clicks


def expect_silence(session, start, what):
    session.recorder.wait_frames(start + LISTEN, timeout=LISTEN / RATE + 5)
    late = [click for click in session.recorder.onsets() if click > start]
    if late:
        raise Failure(f"{what}: clicks at frames {late}, none expected after frame {start}")


def clicking(session, *chunks, count=3):
    """A client past the handshake, silent until the tempo in `chunks`, then on the beat."""
    peer = session.connected()
    sent = send_tempo(session, peer, *chunks)
    expect_clicks(session, sent, BEAT_120, count)
    early = [click for click in session.recorder.onsets() if click < sent]
    if early:
        raise Failure(f"clicks at frames {early} before any tempo: the metronome starts stopped")
    return peer


# (name, the chunks that carry the tempo 120)
TEMPO_120 = [
    ("tempo_120", [frame(b"5", b"120")]),
    ("tempo_plus_120", [frame(b"5", b"+120")]),
    ("tempo_leading_zero", [frame(b"5", b"0120")]),
    ("tempo_frame_split", [b"5\r\n12", b"0\r\n"]),
]


def tempo_120(session, row):
    clicking(session, *row[1], count=6)


# The beat itself on both sound stacks; the parsing variants say nothing more about the stack.
table("sound", TEMPO_120[:1], tempo_120, sound=True, stacks=BOTH_STACKS,
      known_faults=ON_PIPEWIRE)
table("sound", TEMPO_120[1:], tempo_120, sound=True)


@case("sound.off_stops", sound=True, stacks=BOTH_STACKS, known_faults=ON_PIPEWIRE)
def off_stops(session):
    peer = clicking(session, frame(b"5", b"120"))
    stopped = send_tempo(session, peer, frame(b"5", b"off"))
    # A click already due before the stop may still be on its way out.
    expect_silence(session, stopped + MAX_LATENCY, "after off")


@case("sound.tempo_change", sound=True, stacks=BOTH_STACKS, known_faults=ON_PIPEWIRE)
def tempo_change(session):
    peer = clicking(session, frame(b"5", b"120"))
    expect_clicks(session, send_tempo(session, peer, frame(b"5", b"240")), BEAT_240, 6)


# (name, a tempo payload the client must ignore)
IGNORED = [
    ("upper_case_off", b"OFF"),
    ("leading_space", b" 120"),
    ("not_a_number", b"abc"),
    ("zero", b"0"),
    ("negative", b"-5"),
    ("above_60000", b"60001"),
]


def running_ignores(session, row):
    _, payload = row
    peer = clicking(session, frame(b"5", b"120"))
    sent = send_tempo(session, peer, frame(b"5", payload))
    # The beat goes on on the same grid: a stop, a restart or a new period breaks the spacing.
    clicks = session.recorder.wait_onsets(4, after=sent, timeout=6)
    last_before = [click for click in session.recorder.onsets() if click < sent][-1:]
    expect_beat(last_before + clicks, BEAT_120, TOLERANCE, f"clicks around {payload!r}")


def stopped_ignores(session, row):
    _, payload = row
    peer = session.connected()
    sent = send_tempo(session, peer, frame(b"5", payload))
    expect_silence(session, sent, f"after {payload!r} while stopped")
    # A client that died of the payload would be silent too: it must still answer.
    peer.send(frame(b"6", b"alive"))
    session.client.stdout.wait_contains(b"alive\n")


table("sound.running_ignores", IGNORED, running_ignores, sound=True)
# "OFF" taken for "off" would leave a stopped client stopped: only the running case shows it.
table("sound.stopped_ignores", IGNORED[1:], stopped_ignores, sound=True)
