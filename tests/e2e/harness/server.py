"""A scripted server: the discovery datagram, then a TCP peer that sends exact bytes on cue."""

import fcntl
import socket
import struct
import termios
import threading
import time

from .capture import DEFAULT_TIMEOUT, Capture, Failure, expect_equal

HEADER = b"Marrowfent Listener v1.0"
DISCOVERY_PORT = 25565
SERVER_PORT = 187
BROADCAST = "127.255.255.255"
LOOPBACK = "127.0.0.1"
# The client must report the port the datagram came from, so the sender binds a known one.
ANNOUNCER_PORT = 41234


def wait_for_finder(timeout=DEFAULT_TIMEOUT):
    """Waits until some socket holds the discovery port: the client prints that it searches
    before it binds, and a datagram sent in between would be lost."""
    wanted = f":{DISCOVERY_PORT:04X}"
    deadline = time.monotonic() + timeout
    while True:
        with open("/proc/self/net/udp", encoding="ascii") as table:
            if any(line.split()[1].endswith(wanted) for line in table.readlines()[1:]):
                return
        if time.monotonic() > deadline:
            raise Failure(f"nothing bound UDP port {DISCOVERY_PORT} within {timeout:g} s")
        time.sleep(0.005)


def announce(datagram=HEADER, to=BROADCAST, source_port=ANNOUNCER_PORT):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sender.bind((LOOPBACK, source_port))
        sender.sendto(datagram, (to, DISCOVERY_PORT))


def client_receive_queue(client_port):
    """Bytes waiting unread in the client's end of the connection from `client_port` to the
    server's port, by the kernel's table of this namespace's TCP sockets; none once the client's
    end is gone."""
    local = f":{client_port:04X}"
    remote = f":{SERVER_PORT:04X}"
    with open("/proc/net/tcp", encoding="ascii") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(local) and fields[2].endswith(remote):
                return int(fields[4].split(":")[1], 16)
    return 0


class Listener:
    """The server's TCP port; open before the discovery goes out so the client never races it."""

    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._socket.bind(("0.0.0.0", SERVER_PORT))
        self._socket.listen(1)
        self.peers = []

    def accept(self, timeout=DEFAULT_TIMEOUT):
        self._socket.settimeout(timeout)
        try:
            connection, _ = self._socket.accept()
        except socket.timeout:
            raise Failure(f"the client did not connect to port {SERVER_PORT} "
                          f"within {timeout:g} s") from None
        peer = Peer(connection)
        self.peers.append(peer)
        return peer

    def close(self):
        for peer in self.peers:
            peer.close_all()
        self._socket.close()


class Peer:
    """One accepted client; records every byte the client sends for the life of the test."""

    def __init__(self, connection):
        connection.settimeout(None)
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # A client that stops reading fails the send in time; the recording side keeps waiting.
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO,
                              struct.pack("ll", int(DEFAULT_TIMEOUT), 0))
        self._socket = connection
        # The client's end of the connection, as the kernel's tables name it.
        self.client_port = connection.getpeername()[1]
        # Called between two chunks of a send, until the client has taken the earlier one in a
        # read of its own (set by the session, which knows the client).
        self.between_chunks = None
        self.received = Capture("bytes the server received")
        self._flowing = threading.Event()
        self._flowing.set()
        self._stopping = False
        self._reader = threading.Thread(target=self._read, name="server reader", daemon=True)
        self._reader.start()
        self._closed = False

    def send(self, *chunks):
        """Each chunk is read by the client in a read of its own: the next leaves only once the
        client has taken the one before it and waits in its next read."""
        for index, chunk in enumerate(chunks):
            if index:
                self.between_chunks()
            self._socket.sendall(chunk)

    def unacknowledged(self):
        """Bytes sent that the client's kernel has not acknowledged yet."""
        queued = fcntl.ioctl(self._socket.fileno(), termios.TIOCOUTQ, struct.pack("i", 0))
        return struct.unpack("i", queued)[0]

    def bytes_from_client(self):
        """Every byte the kernel has taken in from the client, read by the test or not."""
        info = self._socket.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
        # struct tcp_info: tcpi_bytes_received is the u64 at offset 128.
        return struct.unpack_from("Q", info, 128)[0]

    def send_in_background(self, data):
        """Sends from a thread of its own, for a client that will take the bytes only later;
        returns a function that waits until all has gone and raises what the sending met."""
        failures = []

        def run():
            try:
                self._socket.sendall(data)
            except OSError as error:
                failures.append(error)

        sender = threading.Thread(target=run, name="server sender", daemon=True)
        sender.start()

        def finish(timeout=DEFAULT_TIMEOUT):
            sender.join(timeout)
            if sender.is_alive() or failures:
                raise Failure(f"the server could not send {len(data)} bytes: "
                              f"{failures[0] if failures else 'still sending'}")

        return finish

    def expect(self, exact, timeout=DEFAULT_TIMEOUT):
        """Waits until the client has sent as many bytes as `exact` holds; they must be those."""
        data = self.received.wait_length(len(exact), timeout)
        expect_equal(data[:len(exact)], exact, "bytes the server received")

    def close(self):
        """The server's orderly close (FIN); what the client still sends is recorded."""
        self._socket.shutdown(socket.SHUT_WR)

    def stop_reading(self):
        """A server that no longer reads: what the client sends piles up in the socket buffers
        until the client's writes block."""
        self._flowing.clear()

    def resume_reading(self):
        self._flowing.set()

    def hang_up(self):
        """The server going away: its close (FIN), then the socket dropped with bytes unread, so
        that what the client still writes meets a reset."""
        self.close()
        self.close_all()

    def reset(self):
        """An abortive close: the client's next read fails with a reset, not end of stream."""
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self._stop_reader()
        self._socket.close()
        self._closed = True

    def close_all(self):
        if not self._closed:
            self._stop_reader()
            self._socket.close()
            self._closed = True

    def _stop_reader(self):
        self._stopping = True
        self._flowing.set()
        try:
            self._socket.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        self._reader.join(5)

    def _read(self):
        try:
            while True:
                if not self._flowing.is_set():
                    self._flowing.wait()
                    if self._stopping:  # ended while not reading: what is queued stays unread
                        break
                block = self._socket.recv(65536)
                if not block:
                    break
                self.received.append(block)
        except OSError:
            pass
        finally:
            self.received.end()
