"""The steps most cases share: start the client, announce the server, accept, greet, end."""

import time

from .capture import DEFAULT_TIMEOUT, expect_equal, poll_until, show
from .client import Client
from .sandbox import PIPEWIRE_QUANTUM, SINK
from .server import BROADCAST, HEADER, Listener, announce, client_receive_queue, wait_for_finder
from .sound import Recorder, frames
from .texts import CONNECTED, HELLO, SEARCHING, UNTIL_CONNECTED, WELCOME_LINE


class Session:
    def __init__(self, sandbox, binary, audio, stack="pulseaudio"):
        self.sandbox = sandbox
        self.binary = binary
        self.audio = audio
        self.stack = stack
        self.recorder = None
        # Every recorder of the case, oldest first: one for each sink listened to, and one for
        # each start of the sound server (a recorder ends with its server).
        self.recorders = []
        # The period PipeWire's graph was forced to (None: PulseAudio's, or left to the graph).
        self.quantum = None
        # Whether the case's sound server runs (started with or without a recorder).
        self.sound_server_up = False
        self.listener = None
        self.client = None

    def launch(self, listen=True, quantum=None, **streams):
        """Starts the client with the server's port already open (unless `listen` is False);
        `quantum` forces PipeWire's period (see start_audio); `streams` are the client's
        standard streams where they are not pipes (see Client)."""
        if self.audio and not self.sound_server_up:
            self.start_audio(quantum)
        if listen:
            self.listener = Listener()
        self.client = Client(self.sandbox, self.binary, **streams)
        return self.client

    def start_audio(self, quantum=None):
        """The case's private sound server and the recorder on its sink, running before the
        client; `quantum` forces PipeWire's period (0: left to the graph)."""
        self._start_sound_server(quantum)
        self.recorder = self.listen(SINK)
        if self.stack == "pipewire-alsa":
            self.sandbox.route_alsa_to_own_pipewire()

    def start_quiet_audio(self, quantum=None):
        """The case's private sound server with nothing recording its sink, as on a desktop
        where the client is the first to play: an idle null sink then renders seconds ahead
        until a stream asks it for less. A recorder comes later, through attach_recorder."""
        self._start_sound_server(quantum)
        if self.stack == "pipewire-alsa":
            self.sandbox.route_alsa_to_own_pipewire()

    def _start_sound_server(self, quantum):
        if self.stack.startswith("pipewire"):
            self.quantum = PIPEWIRE_QUANTUM if quantum is None else quantum
            self.sandbox.start_pipewire(self.quantum)
        elif quantum is not None:
            raise ValueError("only PipeWire has a quantum to force")
        else:
            self.sandbox.start_pulseaudio()
        self.sound_server_up = True

    def listen(self, sink):
        """A recorder on `sink`'s monitor, kept among the case's recorders; the sink's clock is
        restarted for it, so only a sink no stream plays to yet may be listened to."""
        recorder = Recorder(self.sandbox, sink)
        self.sandbox.restart_sink_clock(sink)
        recorder.wait_frames(frames(0.05))
        self.recorders.append(recorder)
        return recorder

    def attach_recorder(self, sink=SINK):
        """A recorder on the monitor of `sink`, which a stream may play to already, made the
        session's: its clock is left alone (a restart would suspend the stream too), so the
        sink takes up the recorder's latency only at its next wake, on an idle null sink up to
        two seconds on. What it records from then on is whole; where its first pieces lie on
        real time its timeline tells (see sound.SinkTimeline)."""
        recorder = Recorder(self.sandbox, sink)
        recorder.wait_frames(frames(0.05))
        self.recorders.append(recorder)
        self.recorder = recorder
        return recorder

    def restart_sound_server(self, down, kill=False, listen=True):
        """Stops the sound server (kills it, with `kill`) and starts it again `down` seconds
        after it ended, a new recorder on its null sink before any client can reach it (none,
        without `listen`: see attach_recorder); returns the monotonic moments it had ended and
        it answered clients again."""
        self.sandbox.stop_sound_server(kill)
        ended = time.monotonic()
        time.sleep(down)
        self.sandbox.start_sound_server()
        if listen:
            self.recorder = self.listen(SINK)
        return ended, self.sandbox.open_gate()

    def replace_sound_server(self, down, prepare):
        """A restart as quick as a service's, whatever the case must do with the new server
        first: the new one comes up behind the gate while the old one still serves, a recorder
        on its sink, and `prepare` (the new recorder) is called; then the old one is stopped
        and the gate opened `down` seconds after it ended. Returns the monotonic moments the
        old one had ended and the new one answered clients."""
        old = self.sandbox.sound_server_daemons()
        self.sandbox.start_sound_server()
        recorder = self.listen(SINK)
        prepare(recorder)
        self.sandbox.stop_sound_server(daemons=old)
        ended = time.monotonic()
        self.recorder = recorder
        time.sleep(down)
        return ended, self.sandbox.open_gate()

    def discover(self, datagram=HEADER, to=BROADCAST):
        self.client.stdout.wait_contains(SEARCHING)
        wait_for_finder()
        announce(datagram, to)

    def accept(self):
        peer = self.listener.accept()
        peer.between_chunks = lambda: self.wait_reading(peer)
        return peer

    def wait_reading(self, peer, timeout=DEFAULT_TIMEOUT):
        """Waits until the client has read everything the server sent and waits in its next read
        of the connection: the kernel has it all (acknowledged), none of it is left unread in
        the client's socket, and the main thread, the only reader, sleeps in a receive. A client
        that ended on what it read waits for nothing more."""

        def reading():
            if peer.unacknowledged() != 0:
                return False
            if not self.client.alive():
                return True
            return (client_receive_queue(peer.client_port) == 0
                    and self.client.blocked_in("recvmsg"))

        poll_until(reading, "the client reading all the server sent, then waiting for more",
                   timeout)

    def greet(self, peer, *welcome):
        """Sends the welcome (in the chunks given) and waits for the hello and the console line."""
        peer.send(*(welcome or (WELCOME_LINE,)))
        peer.expect(HELLO)
        self.client.stdout.wait_contains(CONNECTED)

    def connected(self):
        """A client past the handshake, the usual start of a case about the running link."""
        if self.client is None:
            self.launch()
        self.discover()
        peer = self.accept()
        self.greet(peer)
        return peer

    def expect_exit(self, status, stdout=None, stderr=None, timeout=DEFAULT_TIMEOUT):
        """The client's exit status and, where given, its whole standard output and error."""
        actual = self.client.wait_exit(timeout)
        if stdout is not None:
            expect_equal(self.client.stdout.data, stdout, "client stdout")
        if stderr is not None:
            expect_equal(self.client.stderr.data, stderr, "client stderr")
        expect_equal(actual, status, "client exit status")

    def expect_shutdown(self, tail):
        """The orderly end of a running link: its last console text, then status 0."""
        self.expect_exit(0, stdout=UNTIL_CONNECTED + tail)

    def close(self):
        if self.listener is not None:
            self.listener.close()

    def diagnostics(self):
        lines = []
        if self.client is not None:
            lines.append(f"client stdout: {show(self.client.stdout.data, 2000)}")
            lines.append(f"client stderr: {show(self.client.stderr.data, 2000)}")
            lines.append(f"client running: {self.client.alive()}")
        if self.listener is not None:
            for peer in self.listener.peers:
                lines.append(f"server received: {show(peer.received.data, 2000)}")
        for number, recorder in enumerate(self.recorders):
            which = f"recorder {number + 1} ({recorder.sink})" if len(self.recorders) > 1 else ""
            lines.append(f"clicks heard at frames{' by ' + which if which else ''}: "
                         f"{recorder.onsets()}")
            lines.append("stretches the sink skipped (recorded frame, ms): "
                         f"{recorder.losses() or 'none'}")
        logs = self.sandbox.sound_logs()
        if logs:
            lines.append(logs)
        return "\n".join(lines)

