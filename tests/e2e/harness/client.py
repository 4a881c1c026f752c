"""The client under test: its standard input in the test's hand, its outputs captured apart."""

import fcntl
import os
import platform
import struct
import subprocess
import termios
import threading
import time
import tty

from .capture import DEFAULT_TIMEOUT, Capture, Failure, poll_until, pump, show

# Puts an output on a pseudo-terminal instead of a pipe; the capture reads the terminal's side.
TERMINAL = "terminal"

# The system calls a thread of the client can be found blocked in, by each machine's numbers for
# them as the C library makes them: aarch64 has no poll, and glibc's poll() is ppoll there.
SYSCALLS = {
    "x86_64": {"read": 0, "write": 1, "poll": 7, "sendto": 44, "recvfrom": 45, "recvmsg": 47},
    "aarch64": {"read": 63, "write": 64, "poll": 73, "sendto": 206, "recvfrom": 207,
                "recvmsg": 212},
}

# How a shell closes each standard stream before it starts the client in its place.
CLOSERS = {"stdin": "<&-", "stdout": ">&-", "stderr": "2>&-"}


class Client:
    """`stdin` is anything subprocess takes; `stdout` and `stderr` are captured through a pipe
    (the default) or a pseudo-terminal (TERMINAL), or handed over as a descriptor the test
    holds itself, in which case their capture stays empty. The streams named in `closed` are
    not open at all when the client starts, as a shell's `>&-` leaves them. `limits` are
    prlimit's options (such as "--stack=4096"), set on the client as it starts."""

    def __init__(self, sandbox, binary, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, closed=(), limits=()):
        argv = [binary]
        if closed:
            # The shell closes them and becomes the client: the process stays the one spawned.
            argv = ["sh", "-c", 'exec "$0" ' + " ".join(CLOSERS[name] for name in closed), binary]
            stdin, stdout, stderr = (subprocess.DEVNULL if name in closed else stream
                                     for name, stream in (("stdin", stdin), ("stdout", stdout),
                                                          ("stderr", stderr)))
        if limits:
            argv = ["prlimit", *limits, "--", *argv]
        targets = {"stdout": stdout, "stderr": stderr}
        terminals = {}
        for name, target in targets.items():
            if target == TERMINAL:
                master, slave = os.openpty()
                # Raw: the terminal shows the client's bytes as written, LF without an added CR.
                tty.setraw(slave)
                terminals[name] = master
                targets[name] = slave
        self.process = sandbox.spawn(argv, extra_env=sandbox.client_env, stdin=stdin, **targets)
        self.stdout = Capture("client stdout")
        self.stderr = Capture("client stderr")
        self._flowing = {}
        for name, capture in (("stdout", self.stdout), ("stderr", self.stderr)):
            flowing = self._flowing[name] = threading.Event()
            flowing.set()
            if name in terminals:
                os.close(targets[name])  # the client's end, so its exit ends the terminal
                pump(terminals[name], capture, flowing=flowing, owned=True)
            elif targets[name] == subprocess.PIPE:
                pump(getattr(self.process, name).fileno(), capture, flowing=flowing)
            else:
                capture.end()

    @property
    def pid(self):
        return self.process.pid

    def type(self, data):
        """Writes to the client's standard input, as a user typing or a pipe would."""
        view = memoryview(data)
        while view:
            written = os.write(self.process.stdin.fileno(), view)
            view = view[written:]

    def wait_input_taken(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the relay has read all that was typed and waits in its next read."""

        def unread():
            pending = fcntl.ioctl(self.process.stdin.fileno(), termios.FIONREAD,
                                  struct.pack("i", 0))
            return struct.unpack("i", pending)[0]

        poll_until(lambda: unread() == 0 and self.blocked_in("read", thread="tw-relay", fd=0),
                   "the relay reading all that was typed, then waiting for more", timeout)

    def end_input(self):
        self.process.stdin.close()

    def stop_reading(self, name):
        """Leaves the client's `name` output unread, as a stalled reader would, until resumed."""
        self._flowing[name].clear()

    def resume_reading(self, name):
        self._flowing[name].set()

    def alive(self):
        return self.process.poll() is None

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """The exit status, once the process has ended and both outputs are read to the end."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the client is still running after {timeout:g} s; "
                          f"stdout {show(self.stdout.data)}, "
                          f"stderr {show(self.stderr.data)}") from None
        deadline = time.monotonic() + timeout
        for capture in (self.stdout, self.stderr):
            capture.wait_end(max(0.1, deadline - time.monotonic()))
        return status

    def wait_exit_with_peak_memory(self, timeout=DEFAULT_TIMEOUT):
        """As wait_exit, with the most memory the client ever had resident, in bytes: its last
        VmHWM, which the kernel hands over with the exit status (/proc has it no longer)."""
        reaped = []

        def reap():
            pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            if pid:
                reaped.append((status, usage))
            return bool(pid)

        poll_until(reap, "the client's exit", timeout)
        status, usage = reaped[0]
        self.process.returncode = os.waitstatus_to_exitcode(status)
        return self.wait_exit(timeout), usage.ru_maxrss * 1024

    def cpu_meter(self):
        return CpuMeter(self.pid)

    def blocked_in(self, syscall, thread=None, fd=None):
        """Whether the thread named `thread` (the main thread if None) sleeps inside `syscall`
        (on descriptor `fd` if given): a call the kernel holds until the other side moves."""
        numbers = SYSCALLS.get(platform.machine())
        if numbers is None:
            raise Failure(f"the system call numbers of {platform.machine()} are not known here")
        task = self._task(thread)
        if task is None:  # not started yet, or gone
            return False
        try:
            with open(f"/proc/{self.pid}/task/{task}/stat", encoding="ascii") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{self.pid}/task/{task}/syscall", encoding="ascii") as call:
                fields = call.read().split()
        except OSError:
            return False
        if state != "S" or not fields or fields[0] != str(numbers[syscall]):
            return False
        return fd is None or int(fields[1], 16) == fd

    def wait_blocked(self, syscall, thread=None, fd=None, timeout=DEFAULT_TIMEOUT):
        poll_until(lambda: self.blocked_in(syscall, thread, fd),
                   f"the client's thread {thread or 'main'} blocking in {syscall}", timeout)

    def threads(self):
        """The names of the client's threads now."""
        return [name for name in map(self._thread_name, os.listdir(f"/proc/{self.pid}/task"))
                if name is not None]

    def holdings(self):
        """(open descriptors, threads, resident kB) of the client now."""
        with open(f"/proc/{self.pid}/status", encoding="ascii") as status:
            resident = next(int(line.split()[1]) for line in status
                            if line.startswith("VmRSS:"))
        return (len(os.listdir(f"/proc/{self.pid}/fd")),
                len(os.listdir(f"/proc/{self.pid}/task")), resident)

    def scheduling(self):
        """(name, policy, real-time priority) of each of the client's threads now; the policy
        as os.SCHED_* numbers it."""
        found = []
        for task in os.listdir(f"/proc/{self.pid}/task"):
            name = self._thread_name(task)
            try:
                with open(f"/proc/{self.pid}/task/{task}/stat", encoding="ascii") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:  # the thread has just ended
                continue
            # rt_priority and policy are fields 40 and 41; the list starts at field 3.
            found.append((name, int(fields[38]), int(fields[37])))
        return found

    def _thread_name(self, task):
        try:
            with open(f"/proc/{self.pid}/task/{task}/comm", encoding="ascii") as comm:
                return comm.read().strip()
        except OSError:  # the thread has just ended
            return None

    def _task(self, thread):
        if thread is None:
            return self.pid
        try:
            tasks = os.listdir(f"/proc/{self.pid}/task")
        except OSError:
            return None
        return next((task for task in tasks if self._thread_name(task) == thread), None)


class CpuMeter:
    """The share of one core the client's threads have used since the meter was made."""

    def __init__(self, pid):
        self._pid = pid
        self.started = time.monotonic()
        self._used = self._cpu()

    def share(self):
        wall, cpu = time.monotonic(), self._cpu()
        return (cpu - self._used) / max(wall - self.started, 1e-3)

    def _cpu(self):
        # utime and stime, fields 14 and 15, count every thread of the process.
        with open(f"/proc/{self._pid}/stat", encoding="ascii") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Typist:
    """Types numbered lines into the client's standard input from a thread of its own, as fast
    as the client takes them, until stopped or the client's input is gone."""

    def __init__(self, client, line):
        self._client = client
        self._line = line  # number -> the bytes of that line, LF included
        self._stopping = threading.Event()
        self.lines = 0  # lines written whole
        self.bytes = 0
        self._thread = threading.Thread(target=self._run, name="typist", daemon=True)
        self._thread.start()

    def stop(self, timeout=DEFAULT_TIMEOUT):
        """Stops after the line being written; returns how many were written whole."""
        self._stopping.set()
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise Failure(f"the client took no more input for {timeout:g} s")
        return self.lines

    def typed(self):
        return b"".join(self._line(number) for number in range(self.lines))

    def _run(self):
        while not self._stopping.is_set():
            data = self._line(self.lines)
            try:
                self._client.type(data)
            except OSError:  # the client has ended
                return
            self.lines += 1
            self.bytes += len(data)
