"""The console texts and wire bytes of the client, byte for byte."""

from .server import ANNOUNCER_PORT, LOOPBACK

BANNER = b"Marrowfent v1.0 Tickwhistle\n\n"
SEARCHING = b"Searching for server...\n"
CONNECTED = b"Connected to server!\n\n"
WELCOME = b"Welcome to Marrowfent!"
WELCOME_LINE = WELCOME + b"\r\n"
HELLO = b"Tickwhistle\r\n"

PORT_TAKEN = b"Finder port could not be opened!\n"
WRONG_HEADER = b"Broadcast header is incorrect! Header was "
HANDSHAKE_FAILED = b"Handshake failed! Message: "
COULD_NOT_CONNECT = b"Couldn't connect to server! Error: "
ILLEGAL_INSTRUCTION = b"Illegal instruction! Error: "
INSTRUCTION_LOST = b"Stream interrupted, couldn't receive instruction! Error: "
PAYLOAD_LOST = b"Stream interrupted, couldn't receive payload! Error: "


def found(port=ANNOUNCER_PORT):
    return b"Server found at: %s:%d\n" % (LOOPBACK.encode(), port)


UNTIL_FOUND = BANNER + SEARCHING + found()
UNTIL_CONNECTED = UNTIL_FOUND + CONNECTED


def frame(code, payload):
    """An instruction or message frame: the code line and the payload line, each with CR LF."""
    return b"%s\r\n%s\r\n" % (code, payload)
