"""The console relay: every typed line reaches the server as one message frame."""

import os

from harness.capture import expect_equal, poll_until
from harness.registry import case, table
from harness.texts import HELLO, INSTRUCTION_LOST, frame

LONG_LINE = bytes(ord("A") + i % 26 for i in range(10000))

# (name, what standard input holds from the start, whether it then ends, the frames expected)
TYPED_AHEAD = [
    # Typed while the client still searches: it waits in standard input until the relay runs.
    ("hello", b"hello\n", False, frame(b"6", b"hello")),
    ("cr_inside_line", b"a\rb\n", False, frame(b"6", b"ab")),
    ("crlf_line_end", b"typed\r\n", False, frame(b"6", b"typed")),
    ("empty_and_cr_only_lines", b"\n\r\n\r\r\nend\n", False, frame(b"6", b"end")),
    ("long_line", LONG_LINE + b"\n", False, frame(b"6", LONG_LINE)),
    ("several_lines", b"one\ntwo\nthree\n", False,
     frame(b"6", b"one") + frame(b"6", b"two") + frame(b"6", b"three")),
    ("last_line_without_lf", b"first\nlast", True, frame(b"6", b"first") + frame(b"6", b"last")),
]


def typed_ahead(session, row):
    _, typed, ends, frames = row
    client = session.launch()
    client.type(typed)
    if ends:
        client.end_input()
    peer = session.connected()
    peer.expect(HELLO + frames)
    peer.close()
    session.expect_shutdown(INSTRUCTION_LOST + b"EOF")
    # Nothing beyond the expected frames: no frame for dropped lines, no frame twice.
    expect_equal(peer.received.data, HELLO + frames, "bytes the server received")


table("relay", TYPED_AHEAD, typed_ahead)


@case("relay.typed_while_connected")
def typed_while_connected(session):
    peer = session.connected()
    client = session.client
    client.type(b"hel")
    # The relay has read the first piece and must wait for the rest of the line.
    client.wait_input_taken()
    client.type(b"lo\n")
    peer.expect(HELLO + frame(b"6", b"hello"))
    client.type(b"again\n")
    peer.expect(HELLO + frame(b"6", b"hello") + frame(b"6", b"again"))


@case("relay.input_end_keeps_running")
def input_end_keeps_running(session):
    client = session.launch()
    client.end_input()
    peer = session.connected()
    # A message printed shows the instruction loop running, so the relay was started before it.
    peer.send(frame(b"6", b"still here"))
    client.stdout.wait_contains(b"still here\n")
    # The relay met the end of input at once and is done; the client carries on without it.
    poll_until(lambda: "tw-relay" not in client.threads(), "the relay ending with its input")
    peer.send(frame(b"6", b"and here"))
    client.stdout.wait_contains(b"and here\n")
    peer.close()
    session.expect_shutdown(b"still here\nand here\n" + INSTRUCTION_LOST + b"EOF")
    expect_equal(peer.received.data, HELLO, "bytes the server received")


@case("relay.non_blocking_input")
def non_blocking_input(session):
    # Some launchers leave their pipe non-blocking: a read with nothing typed yet fails at once.
    reading, writing = os.pipe()
    try:
        os.set_blocking(reading, False)
        client = session.launch(stdin=reading)
        os.close(reading)
        peer = session.connected()
        # Nothing typed: the relay has met the empty input and waits for it to fill.
        client.wait_blocked("poll", thread="tw-relay")
        os.write(writing, b"typed after the quiet\n")
        peer.expect(HELLO + frame(b"6", b"typed after the quiet"))
        peer.close()
        session.expect_shutdown(INSTRUCTION_LOST + b"EOF")
    finally:
        os.close(writing)
