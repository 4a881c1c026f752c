"""The click set-up's fatal ends: a missing, unusable or non-MP3 click file, and no sound device."""

import array
import io
import math
import os
import re
import sys
import wave

from harness.capture import Failure, expect_equal
from harness.registry import case, table
from harness.texts import UNTIL_CONNECTED

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures")


def ends_after_hello(session, stderr):
    """The client greets the server, says it is connected, then ends with `stderr` and 2."""
    session.connected()
    session.expect_exit(2, stdout=UNTIL_CONNECTED, stderr=stderr)


def make_directory(path):
    os.remove(path)
    os.mkdir(path)


# (name, what becomes of ./kick.mp3 before the client starts)
UNREADABLE = [
    ("missing_file", os.remove),
    # It opens, and its first read fails.
    ("directory", make_directory),
]


def unreadable(session, row):
    row[1](session.sandbox.path("kick.mp3"))
    ends_after_hello(session, b"Click file could not be opened!\n")


table("click", UNREADABLE, unreadable)


# (name, fixture, the decoder's reason)
REFUSED = [
    ("empty_file", "empty.mp3", b"EOF"),
    ("two_bytes", "twobytes.mp3", b"EOF"),
    ("truncated_first_frame", "truncated.mp3", b"EOF"),
    ("garbage", "garbage.mp3", b"EOF"),
    ("layer_two", "layer2.mp3", b"unsupported layer II"),
    ("mpeg_two_and_a_half", "mpeg25.mp3", b"unsupported MPEG version 2.5"),
    ("free_bitrate", "freeformat.mp3", b"free bitrate is not supported"),
]


# The operation names what was read, and how.
NOT_PLAYABLE = b"Reading the click file ./kick.mp3 as MP3 failed: "


def refused(session, row):
    session.sandbox.replace_click(os.path.join(FIXTURES, row[1]))
    ends_after_hello(session, NOT_PLAYABLE + row[2] + b"\n")


table("click.refused", REFUSED, refused)


def wav_bytes():
    """A second of a 1.5 kHz tone as a plain 16-bit stereo WAV file, what a user may record."""
    samples = array.array("h")
    for i in range(44100):
        value = int(16000 * math.sin(2 * math.pi * 1500 * i / 44100))
        samples.extend((value, value))
    if sys.byteorder != "little":
        samples.byteswap()
    written = io.BytesIO()
    with wave.open(written, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(44100)
        out.writeframes(samples.tobytes())
    return written.getvalue()


# (name, the bytes put in the place of ./kick.mp3): files that are no MP3 at all hold no
# complete first frame.
NOT_MP3 = [
    ("wav", wav_bytes),
    ("text", lambda: b"tempo 120\nThis is not a click.\n"),
]


def not_mp3(session, row):
    with open(session.sandbox.path("kick.mp3"), "wb") as click:
        click.write(row[1]())
    ends_after_hello(session, NOT_PLAYABLE + b"EOF\n")


table("click.not_mp3", NOT_MP3, not_mp3)


@case("click.no_sound_device", audio=False)
def no_sound_device(session):
    # No sound server runs for this case, and the client may not start one: every candidate
    # device fails. The client says so in one line: what to check, what ALSA's default device
    # said, and the other devices only counted, not named one by one.
    session.connected()
    status = session.client.wait_exit()
    expect_equal(session.client.stdout.data, UNTIL_CONNECTED, "client stdout")
    stderr = session.client.stderr.data
    prefix = (b"Starting the sound failed: no sound device could be opened. Is a sound server "
              b"(PulseAudio or PipeWire) running? ALSA's default device said: ")
    others = re.compile(rb"; the \d+ other devices tried failed too \(\d+ said [^;]+\)\n")
    if not (stderr.startswith(prefix) and stderr.count(b"\n") == 1
            and others.search(stderr) and b"plug:default" not in stderr):
        raise Failure(f"client stderr: expected one line starting {prefix!r} and counting the "
                      f"other devices, got {stderr!r}")
    expect_equal(status, 2, "client exit status")
