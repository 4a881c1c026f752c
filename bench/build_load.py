"""A parallel build of the project kept running as the load beside a beat, and what it cost."""

import os
import signal
import subprocess
import time

# Far more compilers than the machine's cores: the beat's threads compete with a queue of
# runnable processes, not with one busy neighbour.
JOBS = 8

# Configures once, then builds from clean again and again, so the load does not end with the
# build; each finished round is one line of the log. A tree that does not compile somewhere
# (work under way) still loads the machine: make keeps going past a failed target (-k).
# Make, whatever generator the environment names, so that -k means that.
SCRIPT = ('cmake -G "Unix Makefiles" -S "$0" -B "$1" >/dev/null 2>&1 || exit 1; '
          'echo configured; '
          'while :; do cmake --build "$1" -j "$2" --clean-first -- -k >/dev/null 2>&1; '
          'echo "round $?"; done')


class BuildLoad:
    """`cmake --build -j JOBS` of the tree at `root` in `scratch`, looping until stopped; every
    process of it is in a process group of its own, so stopping it stops the compilers too."""

    def __init__(self, root, scratch):
        self.root = root
        self.scratch = scratch
        self.process = None
        self._log = os.path.join(scratch, "load.log")

    def __enter__(self):
        os.makedirs(self.scratch, exist_ok=True)
        with open(self._log, "wb") as log:
            self.process = subprocess.Popen(
                ["sh", "-c", SCRIPT, self.root, self.scratch, str(JOBS)], stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def wait_building(self, timeout=120.0, ramp=2.0):
        """Waits until the configure step is over and the compilers have had `ramp` s to start."""
        deadline = time.monotonic() + timeout
        while "configured" not in self._lines():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the load's build would not configure ({self._log})")
            time.sleep(0.1)
        time.sleep(ramp)

    def rounds(self):
        """(rounds finished, of them failed) so far."""
        ends = [line for line in self._lines() if line.startswith("round ")]
        return len(ends), sum(1 for line in ends if line != "round 0")

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, grace=10.0):
        """SIGTERM to the whole group (make removes what it was writing), SIGKILL after
        `grace` s; returns once the loop itself has ended."""
        if self.process is None or self.process.poll() is not None:
            return
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, grace)):
            try:
                os.killpg(self.process.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.process.wait(wait)
                break
            except subprocess.TimeoutExpired:
                continue
        # Compilers that outlived the shell are in the same group.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def _lines(self):
        try:
            with open(self._log, encoding="utf-8", errors="replace") as log:
                return log.read().splitlines()
        except OSError:
            return []


class ThreadWait:
    """How long one thread of a process, found by its name, waited for a core: the kernel's
    schedstat (time run, time runnable but waiting, runs) from when this was made."""

    def __init__(self, pid, name):
        self.pid = pid
        self.name = name
        self.task = self._find()
        self.policy, self.priority = self._scheduling()
        self._start = self._schedstat()

    def since_made(self):
        """Policy and priority, runs, and the waits for a core in ms: in all and per run. A
        thread that ended meanwhile (the pulse plugin's, when the client opens its device anew)
        is followed by the one of its name now there, counted from its birth: what the ended
        one did after this was made is not counted, and "replaced" says so."""
        try:
            end = self._schedstat()
            start, replaced = self._start, False
        except FileNotFoundError:
            self.task = self._find()
            end = self._schedstat()
            start, replaced = [0, 0, 0], True
        ran, waited, runs = (later - earlier for earlier, later in zip(start, end))
        return {"policy": self.policy, "priority": self.priority, "runs": runs,
                "cpu_ms": ran / 1e6, "wait_ms": waited / 1e6,
                "wait_ms_per_run": waited / 1e6 / runs if runs else None, "replaced": replaced}

    def _find(self):
        for task in os.listdir(f"/proc/{self.pid}/task"):
            with open(f"/proc/{self.pid}/task/{task}/comm", encoding="utf-8") as comm:
                if comm.read().strip() == self.name:
                    return task
        raise RuntimeError(f"no thread {self.name} in process {self.pid}")

    def _scheduling(self):
        with open(f"/proc/{self.pid}/task/{self.task}/stat", encoding="ascii") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        # policy and rt_priority are fields 41 and 40 of the line; the list starts at field 3.
        return int(fields[38]), int(fields[37])

    def _schedstat(self):
        with open(f"/proc/{self.pid}/task/{self.task}/schedstat", encoding="ascii") as stat:
            return [int(value) for value in stat.read().split()[:3]]


def machine_busy():
    """(total, busy) jiffies of all cores so far, from /proc/stat; idle and iowait are not busy."""
    with open("/proc/stat", encoding="ascii") as stat:
        values = [int(value) for value in stat.readline().split()[1:]]
    return sum(values), sum(values) - values[3] - values[4]


def busy_percent(start, end):
    """The share of the machine's cores that were busy between two samples, in percent."""
    total = end[0] - start[0]
    return 100.0 * (end[1] - start[1]) / total if total > 0 else 0.0
