"""Connecting and the handshake: the hello's bytes, the welcome's check, a refused connection."""

import re

from harness.capture import Failure, expect_equal
from harness.registry import case, table
from harness.texts import (COULD_NOT_CONNECT, HANDSHAKE_FAILED, HELLO, INSTRUCTION_LOST,
                           UNTIL_CONNECTED, UNTIL_FOUND, WELCOME, frame)


def expect_line_after(data, prefix, what):
    """`data` must be `prefix` and then one non-empty line: the platform's wording of an error."""
    if not re.fullmatch(re.escape(prefix) + rb"[^\n]+\n", data):
        raise Failure(f"{what}: expected {prefix!r} and an error text, got {data!r}")


@case("connect.refused", audio=False)
def refused(session):
    session.launch(listen=False)
    session.discover()
    session.expect_exit(0, stderr=b"")
    expect_line_after(session.client.stdout.data, UNTIL_FOUND + COULD_NOT_CONNECT, "client stdout")


@case("handshake.hello")
def hello(session):
    session.launch()
    session.discover()
    peer = session.accept()
    # The hello answers the welcome; a client that speaks first would confuse the server. Once
    # it waits for the welcome, whatever it said before has reached the server's kernel.
    session.wait_reading(peer)
    expect_equal(peer.bytes_from_client(), 0, "bytes the server received before the welcome")
    session.greet(peer)
    expect_equal(session.client.stdout.data, UNTIL_CONNECTED, "client stdout")
    peer.close()
    session.expect_shutdown(INSTRUCTION_LOST + b"EOF")
    expect_equal(peer.received.data, HELLO, "bytes the server received")


# (name, the welcome in the chunks it arrives in)
ACCEPTED_WELCOMES = [
    # A server that forgets the line end in a lone chunk is still understood.
    ("welcome_without_crlf", [WELCOME]),
    ("welcome_cr_and_lf_apart", [WELCOME + b"\r", b"\n"]),
]


def welcome_accepted(session, row):
    _, chunks = row
    session.launch()
    session.discover()
    peer = session.accept()
    session.greet(peer, *chunks)
    peer.send(frame(b"6", b"next"))
    session.client.stdout.wait_contains(b"next\n")
    peer.close()
    session.expect_shutdown(b"next\n" + INSTRUCTION_LOST + b"EOF")


table("handshake", ACCEPTED_WELCOMES, welcome_accepted)


# (name, the server's part: chunks then "close" or "reset", the fatal message or None for any
# one-line error text)
REJECTED_WELCOMES = [
    ("welcome_trailing_space", [WELCOME + b" \r\n"], HANDSHAKE_FAILED + WELCOME + b" \n"),
    ("welcome_other_case", [WELCOME.upper() + b"\r\n"],
     HANDSHAKE_FAILED + WELCOME.upper() + b"\n"),
    # Only the first read's piece makes the line when it holds no line end at all.
    ("welcome_split", [b"Welcome to ", b"Marrowfent!\r\n"],
     HANDSHAKE_FAILED + b"Welcome to \n"),
    ("welcome_then_more_on_one_line", [WELCOME + b"6\r\n"],
     HANDSHAKE_FAILED + WELCOME + b"6\n"),
    ("closed_before_welcome", ["close"], b"EOF\n"),
    ("reset_before_welcome", ["reset"], None),
]


def welcome_rejected(session, row):
    _, script, fatal = row
    session.launch()
    session.discover()
    peer = session.accept()
    chunks = [step for step in script if isinstance(step, bytes)]
    if chunks:
        peer.send(*chunks)
    if "close" in script:
        peer.close()
    if "reset" in script:
        peer.reset()
    session.expect_exit(2, stdout=UNTIL_FOUND)
    if fatal is None:
        # A reset is a read error of its own, worded by the platform, not the end of stream.
        expect_line_after(session.client.stderr.data, b"", "client stderr")
        if session.client.stderr.data == b"EOF\n":
            raise Failure("a reset connection was reported as EOF")
    else:
        expect_equal(session.client.stderr.data, fatal, "client stderr")
    # No hello for a server that did not greet properly.
    expect_equal(peer.received.data, b"", "bytes the server received")


table("handshake", REJECTED_WELCOMES, welcome_rejected, audio=False)
