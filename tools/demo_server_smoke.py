#!/usr/bin/python3
"""Smoke test of tickwhistle-demo-server; run inside its own network namespace (unshare -n).

Plays a client against the real binary: discovery, welcome, commands queued before the client,
the hello and a message frame cut across two reads, the client leaving and the announcements
coming back, end of console input without quitting, a scripted quit, and a server started in the
background of a terminal, which serves without reading it until brought to the foreground.
"""
import os
import queue
import signal
import socket
import subprocess
import sys
import threading

HEADER = b"Marrowfent Listener v1.0"
WELCOME = b"Welcome to Marrowfent!\r\n"
WAIT = 10.0


class Server:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--interval-ms", "50"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        # A failed check must not leave the server serving on in the namespace.
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip(b"\n").decode(errors="replace"))

    def type(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def expect(self, wanted):
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=WAIT)
            except queue.Empty:
                sys.exit(f"server never printed {wanted!r}; it printed {seen!r}")
            seen.append(line)
            if line == wanted:
                return


def announcement():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as finder:
        finder.bind(("0.0.0.0", 25565))
        finder.settimeout(WAIT)
        data, sender = finder.recvfrom(1024)
    assert data == HEADER, data
    return sender[0]


def connect(host):
    conn = socket.create_connection((host, 187), timeout=WAIT)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def receive_exactly(conn, wanted):
    got = b""
    while len(got) < len(wanted):
        chunk = conn.recv(4096)
        if not chunk:
            break
        got += chunk
    assert got == wanted, (got, wanted)


def serving_and_resuming(binary):
    with Server(binary) as server:
        server.type("tempo 120\n")
        server.expect("no client connected; 'tempo 120' will be sent once one connects")
        conn = connect(announcement())
        port = conn.getsockname()[1]
        receive_exactly(conn, WELCOME + b"5\r\n120\r\n")
        # Once the hello is printed, the server has read the first piece of the cut frame, so
        # the rest reaches it in a later read.
        conn.sendall(b"Tickwhistle\r\n6\r\nsplit ")
        server.expect("client says hello: Tickwhistle")
        conn.sendall(b"across\r\n6\r\n\r\n")
        server.expect("message: split across")
        server.expect("message: ")
        server.type("say hi\noff\nraw abc def\n")
        receive_exactly(conn, b"6\r\nhi\r\n5\r\noff\r\nabc\r\ndef\r\n")
        conn.close()
        server.expect("client left (127.0.0.1:%d)" % port)
        announcement()
        server.proc.stdin.close()
        server.expect("console input ended; serving on (Ctrl-C stops the server)")
        conn = connect(announcement())
        receive_exactly(conn, WELCOME)
        conn.close()
        assert server.proc.poll() is None, "server ended at the end of its console input"


def scripted_quit(binary):
    with Server(binary) as server:
        server.type("say bye\nquit\n")
        server.proc.stdin.close()
        conn = connect(announcement())
        conn.sendall(b"Tickwhistle\r\n")
        receive_exactly(conn, WELCOME + b"6\r\nbye\r\n")
        assert conn.recv(1) == b"", "server did not end the stream on quit"
        conn.close()
        assert server.proc.wait(timeout=WAIT) == 0


# Stands in for an interactive shell that ran the server with '&': it leads a session on the
# terminal it is given, keeps the terminal's foreground for itself, runs the server in a process
# group of its own, and hands the terminal over when told "fg" on its standard input, as the
# shell's fg does. It reports what became of the server: "stopped" or its exit status.
JOB_SHELL = r"""
import os, signal, sys
os.setsid()
terminal = os.open(sys.argv[1], os.O_RDWR)  # the session's controlling terminal from now on
server = os.fork()
if server == 0:
    os.setpgid(0, 0)
    for fd in (0, 1, 2):
        os.dup2(terminal, fd)
    os.execv(sys.argv[2], sys.argv[2:])
os.setpgid(server, server)
sys.stdout.write(f"started {server}\n")
sys.stdout.flush()
if sys.stdin.readline() == "fg\n":
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(terminal, server)
    os.killpg(server, signal.SIGCONT)
    sys.stdin.readline()
    os.kill(server, signal.SIGTERM)
_, status = os.waitpid(server, os.WUNTRACED)
sys.stdout.write("stopped\n" if os.WIFSTOPPED(status) else f"ended {status}\n")
if os.WIFSTOPPED(status):
    os.kill(server, signal.SIGKILL)
"""


class TerminalLines:
    """What the server writes on the terminal, line by line."""

    def __init__(self, master):
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, args=(master,), daemon=True).start()

    def _pump(self, master):
        pending = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for line in complete:
                self.lines.put(line.rstrip(b"\r").decode(errors="replace"))

    def expect(self, wanted):
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=WAIT)
            except queue.Empty:
                sys.exit(f"server never printed {wanted!r} on its terminal; it printed {seen!r}")
            seen.append(line)
            if wanted in line:
                return


def background_on_a_terminal(binary):
    # Started with '&' from a shell, the server must not read the terminal, which would stop it
    # (SIGTTIN) before any client connects; it serves, and takes commands once brought to the
    # foreground.
    master, slave = os.openpty()
    shell = subprocess.Popen([sys.executable, "-c", JOB_SHELL, os.ttyname(slave), binary,
                              "--interval-ms", "50"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    started = []
    try:
        started = shell.stdout.readline().split()
        assert started[0] == "started", started
        # Only now: a terminal with no end open on the server's side reads as ended.
        os.close(slave)
        shown = TerminalLines(master)
        # Typed while the shell holds the terminal: a server that read it would stop.
        os.write(master, b"say typed at the shell\n")
        try:
            conn = connect(announcement())
            conn.sendall(b"Tickwhistle\r\n")
            receive_exactly(conn, WELCOME)
        except OSError as failure:
            with open(f"/proc/{started[1]}/stat", encoding="ascii") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
            sys.exit(f"the backgrounded server did not serve ({failure}); its state: {state}")
        shown.expect("console: in the background, not reading this terminal")
        shown.expect("client says hello: Tickwhistle")
        shell.stdin.write("fg\n")
        shell.stdin.flush()
        shown.expect("console: in the foreground, reading commands")
        receive_exactly(conn, b"6\r\ntyped at the shell\r\n")
        conn.close()
        shell.stdin.write("done\n")
        shell.stdin.flush()
        ended = shell.stdout.readline()
        assert ended.startswith("ended"), f"the server {ended.strip()} instead of serving"
        assert shell.wait(timeout=WAIT) == 0
    finally:
        # The server runs in a process group of its own: a failed check must end it too.
        if len(started) == 2:
            try:
                os.kill(int(started[1]), signal.SIGKILL)
            except ProcessLookupError:
                pass
        if shell.poll() is None:
            shell.kill()
            shell.wait()
        os.close(master)


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    serving_and_resuming(sys.argv[1])
    scripted_quit(sys.argv[1])
    background_on_a_terminal(sys.argv[1])
    print("demo server smoke test passed")


if __name__ == "__main__":
    main()
