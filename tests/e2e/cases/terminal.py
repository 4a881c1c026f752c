"""Bytes from the network on a terminal: shown harmless there, passed raw into a pipe."""

from harness.client import TERMINAL
from harness.registry import table
from harness.server import announce, wait_for_finder
from harness.texts import BANNER, SEARCHING, WRONG_HEADER, frame

from .loop import EOF_INSTRUCTION

# Retitles the window, colours a word, returns the cursor and deletes.
HOSTILE = b"\x1b]0;owned\x07 \x1b[31mred\x1b[0m \r\x7f"
HOSTILE_SHOWN = b"^[]0;owned^G \x1b[31mred\x1b[0m ^M^?"
# TAB and LF stay; NUL and a sequence that is not a colour (clear the screen) do not.
LAYOUT = b"a\tb\nc\x00d\x1b[2J\x1b[1;32m"
LAYOUT_SHOWN = b"a\tb\nc^@d^[[2J\x1b[1;32m"
# C1 controls, raw and in UTF-8 (CSI clears the screen, OSC retitles, ST ends it), shown as cat -v
# shows them; characters whose second byte has a C1 value (\xc3\xa9, \xc4\x80) stay.
C1 = b"\x9b2J \xc2\x9d0;owned\xc2\x9c \x9d8;;x\x9c caf\xc3\xa9 \xc4\x80"
C1_SHOWN = b"M-^[2J M-^]0;ownedM-^\\ M-^]8;;xM-^\\ caf\xc3\xa9 \xc4\x80"

# (name, the text, how it shows on the console: on a terminal or in a pipe)
SHOWN = [
    ("hostile", HOSTILE, HOSTILE_SHOWN),
    ("layout", LAYOUT, LAYOUT_SHOWN),
    ("c1", C1, C1_SHOWN),
]
SINKS = [("terminal", TERMINAL), ("pipe", None)]

MESSAGES = [(f"message_{text}_{sink}", payload, shown if target else payload, target)
            for text, payload, shown in SHOWN for sink, target in SINKS]
HEADERS = [(f"header_{text}_{sink}", datagram, shown if target else datagram, target)
           for text, datagram, shown in SHOWN for sink, target in SINKS]


def message(session, row):
    """A server's message printed on standard output."""
    _, payload, shown, target = row
    streams = {"stdout": target} if target else {}
    session.launch(**streams)
    peer = session.connected()
    peer.send(frame(b"6", payload))
    peer.close()
    session.expect_shutdown(shown + b"\n" + EOF_INSTRUCTION)


def header(session, row):
    """A wrong discovery header in the fatal message on standard error."""
    _, datagram, shown, target = row
    streams = {"stderr": target} if target else {}
    session.launch(listen=False, **streams)
    session.client.stdout.wait_contains(SEARCHING)
    wait_for_finder()
    announce(datagram)
    session.expect_exit(2, stdout=BANNER + SEARCHING, stderr=WRONG_HEADER + shown + b"\n")


table("terminal", MESSAGES, message)
table("terminal", HEADERS, header, audio=False)
