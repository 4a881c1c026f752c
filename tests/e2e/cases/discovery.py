"""Finding the server: the banner, the discovery datagram's check and the finder port."""

import socket

from harness.capture import expect_equal
from harness.registry import table
from harness.server import (BROADCAST, DISCOVERY_PORT, HEADER, LOOPBACK, announce,
                            wait_for_finder)
from harness.texts import BANNER, PORT_TAKEN, SEARCHING, UNTIL_FOUND, WRONG_HEADER

# Every byte value but NUL, so a cut one byte early or late shows in the message.
OVERSIZED = bytes(1 + i % 255 for i in range(2000))

# (name, datagrams sent in order, the bytes the fatal message carries)
WRONG_HEADERS = [
    ("header_with_lf", [HEADER + b"\n"], HEADER + b"\n"),
    ("empty_header", [b""], b""),
    ("oversized_header", [OVERSIZED], OVERSIZED[:1024]),
    ("header_cut_short", [HEADER[:-1]], HEADER[:-1]),
    ("header_with_nul", [HEADER + b"\0"], HEADER + b"\0"),
    ("header_in_other_case", [HEADER.lower()], HEADER.lower()),
    # The first datagram decides, even when the true one follows at once.
    ("first_datagram_decides", [b"hello", HEADER], b"hello"),
]


def wrong_header(session, row):
    _, datagrams, shown = row
    session.launch(listen=False)
    session.client.stdout.wait_contains(SEARCHING)
    wait_for_finder()
    for datagram in datagrams:
        announce(datagram)
    session.expect_exit(2, stdout=BANNER + SEARCHING, stderr=WRONG_HEADER + shown + b"\n")


table("discovery", WRONG_HEADERS, wrong_header, audio=False)


# (name, the options the program holding the port set on its socket). A squatter that allows
# sharing the port shows that the client does not: sharing needs the option on both sockets.
SQUATTERS = [
    ("port_taken", []),
    ("port_taken_by_reuse_address", [socket.SO_REUSEADDR]),
    ("port_taken_by_reuse_port", [socket.SO_REUSEPORT]),
]


def port_taken(session, row):
    _, options = row
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as squatter:
        for option in options:
            squatter.setsockopt(socket.SOL_SOCKET, option, 1)
        squatter.bind(("0.0.0.0", DISCOVERY_PORT))
        session.launch(listen=False)
        session.expect_exit(2, stdout=BANNER + SEARCHING, stderr=PORT_TAKEN)


table("discovery", SQUATTERS, port_taken, audio=False)


# (name, where the datagram goes)
GOOD_HEADERS = [
    ("found_by_broadcast", BROADCAST),
    ("found_by_unicast", LOOPBACK),
]


def server_found(session, row):
    _, to = row
    session.launch()
    session.discover(to=to)
    # The connection goes to the announcing host: accepting it proves the host was taken over.
    session.accept()
    session.client.stdout.wait_contains(UNTIL_FOUND)
    expect_equal(session.client.stdout.data, UNTIL_FOUND, "client stdout")
    expect_equal(session.client.stderr.data, b"", "client stderr")


table("discovery", GOOD_HEADERS, server_found, audio=False)
