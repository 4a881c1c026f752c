"""The click set-up's fatal ends: a missing or unusable click file, and no sound device."""

import os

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


def refused(session, row):
    session.sandbox.replace_click(os.path.join(FIXTURES, row[1]))
    ends_after_hello(session, b"Mp3Decoder::create failed: " + row[2] + b"\n")


table("click.refused", REFUSED, refused)


@case("click.no_sound_device", audio=False)
def no_sound_device(session):
    # No PulseAudio runs for this case, and the client may not start one: every candidate
    # device fails, and the client says which it tried rather than running silent.
    session.connected()
    status = session.client.wait_exit()
    expect_equal(session.client.stdout.data, UNTIL_CONNECTED, "client stdout")
    stderr = session.client.stderr.data
    prefix = b"AudioOutput::create failed: no usable sound device (default: "
    if not (stderr.startswith(prefix) and stderr.endswith(b")\n") and stderr.count(b"\n") == 1):
        raise Failure(f"client stderr: expected one line starting {prefix!r}, got {stderr!r}")
    expect_equal(status, 2, "client exit status")
