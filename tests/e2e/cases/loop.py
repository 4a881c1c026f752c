"""The instruction loop: framing across reads, the codes, and the three ways the loop ends."""

import re

from harness.capture import Failure, expect_equal
from harness.registry import case, table
from harness.texts import (ILLEGAL_INSTRUCTION, INSTRUCTION_LOST, PAYLOAD_LOST, UNTIL_CONNECTED,
                           WELCOME_LINE, frame)

EOF_INSTRUCTION = INSTRUCTION_LOST + b"EOF"
EOF_PAYLOAD = PAYLOAD_LOST + b"EOF\n"

LONG = bytes(ord("a") + i % 26 for i in range(3000))
# Puts the payload's CR as the last byte of a full 1024-byte read, its LF first in the next.
EDGE = b"e" * (1024 - len(b"6\r\n") - 1)

# (name, chunks the server sends after the handshake, how the server ends: "close", "reset", or
# "close after a click" (once a tempo it sent has taken effect), stdout after "Connected to
# server!" and its blank line)
STREAMS = [
    ("print", [frame(b"6", b"hello, world")], "close", b"hello, world\n" + EOF_INSTRUCTION),
    # Lines are raw bytes: a lone CR or LF and any byte value are text like any other.
    ("print_raw_bytes", [frame(b"6", b"caf\xc3\xa9 \xff a\nb c\rd")], "close",
     b"caf\xc3\xa9 \xff a\nb c\rd\n" + EOF_INSTRUCTION),
    ("empty_payload", [frame(b"6", b"") + frame(b"6", b"after")], "close",
     b"\nafter\n" + EOF_INSTRUCTION),
    ("other_codes", [frame(b"7", b"seven") + frame(b"06", b"zero six")
                     + frame(b"+6", b"plus six") + frame(b"-6", b"minus six")
                     + frame(b"0", b"zero") + frame(b"9223372036854775807", b"largest")
                     + frame(b"5", b"abc") + frame(b"6", b"end")], "close",
     b"zero six\nplus six\nend\n" + EOF_INSTRUCTION),
    ("closed_after_welcome", [], "close", EOF_INSTRUCTION),
    ("closed_before_payload", [b"6\r\n"], "close", EOF_PAYLOAD),
    # The mended framing hands over a cut last line before it reports the end of stream.
    ("partial_payload_then_close", [b"6\r\npartial"], "close", b"partial\n" + EOF_INSTRUCTION),
    ("partial_code_then_close", [frame(b"6", b"hi") + b"6"], "close", b"hi\n" + EOF_PAYLOAD),
    ("split_inside_payload", [b"6\r\nhel", b"lo\r\n"], "close", b"hello\n" + EOF_INSTRUCTION),
    ("split_in_two_frames", [b"6\r\nfir", b"st\r\n6\r\nsec", b"ond\r\n"], "close",
     b"first\nsecond\n" + EOF_INSTRUCTION),
    ("split_between_cr_and_lf", [b"6\r", b"\nhello\r", b"\n6\r\nnext\r\n"], "close",
     b"hello\nnext\n" + EOF_INSTRUCTION),
    # Lost "12" would leave the payload "0", ignored without a word: only the click tells.
    ("split_tempo_frame", [b"5\r\n12", b"0\r\n" + frame(b"6", b"after")], "close after a click",
     b"after\n" + EOF_INSTRUCTION),
    ("long_payload", [frame(b"6", LONG)], "close", LONG + b"\n" + EOF_INSTRUCTION),
    ("long_line_without_line_end_yet", [b"6\r\n", LONG, b"\r\n"], "close",
     LONG + b"\n" + EOF_INSTRUCTION),
    ("line_end_across_full_read", [frame(b"6", EDGE) + frame(b"6", b"next")], "close",
     EDGE + b"\nnext\n" + EOF_INSTRUCTION),
    ("reset_after_welcome", [], "reset", None),
]


def stream(session, row):
    _, chunks, end, tail = row
    peer = session.connected()
    if chunks:
        peer.send(*chunks)
    if end == "close after a click":
        session.recorder.wait_onsets(1, timeout=5)
        end = "close"
    if end == "close":
        peer.close()
    else:
        peer.reset()
    if tail is not None:
        session.expect_shutdown(tail)
        return
    # A reset is a read error in the platform's words, not the end of the stream.
    session.expect_exit(0)
    shown = session.client.stdout.data
    if not re.fullmatch(re.escape(UNTIL_CONNECTED + INSTRUCTION_LOST) + rb"[^\n]+", shown) \
            or shown.endswith(EOF_INSTRUCTION):
        raise Failure(f"client stdout: expected the instruction message with the reset's error "
                      f"text and no line end, got {shown!r}")


table("loop", STREAMS, stream)


@case("loop.welcome_and_frames_in_one_chunk")
def welcome_and_frames(session):
    session.launch()
    session.discover()
    peer = session.accept()
    peer.send(WELCOME_LINE + frame(b"6", b"first") + frame(b"7", b"ignored") + frame(b"6", b"")
              + frame(b"6", b"last"))
    session.client.stdout.wait_contains(b"last\n")
    peer.close()
    session.expect_shutdown(b"first\n\nlast\n" + EOF_INSTRUCTION)


@case("loop.burst")
def burst(session):
    peer = session.connected()
    payloads = [b"message %05d" % number for number in range(5000)]
    peer.send(b"".join(frame(b"6", payload) for payload in payloads))
    peer.close()
    session.expect_shutdown(b"".join(payload + b"\n" for payload in payloads) + EOF_INSTRUCTION)


# (name, a code line that is not a decimal integer)
ILLEGAL_CODES = [
    ("illegal_code_letters", b"abc"),
    ("illegal_code_leading_space", b" 6"),
    ("illegal_code_trailing_space", b"6 "),
    ("illegal_code_empty", b""),
    ("illegal_code_sign_only", b"+"),
    ("illegal_code_hex", b"0x6"),
    ("illegal_code_with_lf", b"6\n"),
    ("illegal_code_beyond_int64", b"9223372036854775808"),
]


def illegal_code(session, row):
    _, code = row
    peer = session.connected()
    peer.send(frame(code, b"payload") + frame(b"6", b"never"))
    # The loop ends by itself; the rest of the stream is not looked at.
    session.expect_exit(0)
    shown = session.client.stdout.data
    if not re.fullmatch(re.escape(UNTIL_CONNECTED + ILLEGAL_INSTRUCTION) + rb"[^\n]+\n", shown):
        raise Failure(f"client stdout: expected the illegal instruction message with an error "
                      f"text, got {shown!r}")
    expect_equal(b"never" in shown, False, "a frame after the illegal code was handled")


table("loop", ILLEGAL_CODES, illegal_code)
