"""What one thread of another process is waiting in, sampled about a thousand times a second:
the system call it sleeps in, as /proc/PID/task/TID/syscall names it ("running" while it runs
or waits for a core). A futex is a lock (or a condition variable) that another thread holds;
poll and ppoll are the device's own waits.

The sampler is a process of its own: the benchmark's interpreter shares one lock among its
threads, and the recorders' threads hold it for milliseconds at a time while they decode, which
would leave a sampler thread there with gaps of that size. Its own resolution (the gaps between
its samples, as it achieved them) and its cost (its CPU time over the run) are measured and
reported with its counts.

Run as a script it is the sampler: python3 thread_sampler.py PID TID RATE. It samples until its
standard input ends, then prints one JSON line."""

import json
import os
import resource
import select
import subprocess
import sys
import time

# x86-64's numbers of the calls a mixer thread is found in, for the report.
SYSCALL_NAMES = {"0": "read", "1": "write", "7": "poll", "16": "ioctl", "23": "select",
                 "35": "nanosleep", "202": "futex", "230": "clock_nanosleep",
                 "232": "epoll_wait", "270": "pselect6", "271": "ppoll", "281": "epoll_pwait"}
# The shares the report shows; every other call counts as "other".
LOCK = ("202",)
DEVICE = ("7", "271")
RUNNING = "running"
# How often a second the thread is looked at.
RATE = 1000


class ThreadSampler:
    """Samples thread `tid` of process `pid` from when it is made until result() is asked."""

    def __init__(self, pid, tid, rate=RATE):
        self.process = subprocess.Popen(
            [sys.executable, "-B", os.path.abspath(__file__), str(pid), str(tid), str(rate)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def result(self, timeout=10.0):
        """Ends the sampling; its counts and its own resolution and cost (see sample)."""
        output, _ = self.process.communicate(timeout=timeout)
        if self.process.returncode != 0 or not output:
            raise RuntimeError(f"the thread sampler failed (status {self.process.returncode})")
        return json.loads(output)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def shares(counts):
    """The share of samples (in %) in a lock, in the device's poll, running, and in any other
    call, from a sampler's counts."""
    total = sum(counts.values())
    if not total:
        return {}

    def share(keys):
        return 100.0 * sum(counts.get(key, 0) for key in keys) / total

    known = {*LOCK, *DEVICE, RUNNING}
    return {"futex": share(LOCK), "poll": share(DEVICE), "running": share((RUNNING,)),
            "other": share([key for key in counts if key not in known])}


def sample(pid, tid, rate, stop):
    """Reads the thread's call every 1/rate s until `stop` (a descriptor) is readable or ends.
    Returns the counts by call, the longest run of samples in a futex, the gaps between samples
    (the achieved resolution) and the sampler's own CPU time."""
    call = os.open(f"/proc/{pid}/task/{tid}/syscall", os.O_RDONLY)
    interval = 1.0 / rate
    counts, taken = {}, []
    futex_since, longest_futex, longest_futex_at = None, 0.0, None
    started = resource.getrusage(resource.RUSAGE_SELF)
    next_at = time.monotonic()
    try:
        while True:
            try:
                text = os.pread(call, 256, 0).decode("ascii", errors="replace")
            except OSError:  # the thread has ended
                break
            now = time.monotonic()
            taken.append(now)
            first = text.split(maxsplit=1)[0] if text.strip() else "?"
            counts[first] = counts.get(first, 0) + 1
            if first in LOCK:
                # A run of samples in a futex is one wait, as long as they span and a sample.
                futex_since = now if futex_since is None else futex_since
                if now - futex_since + interval > longest_futex:
                    longest_futex, longest_futex_at = now - futex_since + interval, futex_since
            else:
                futex_since = None
            next_at += interval
            wait = next_at - time.monotonic()
            if wait < 0:
                # Late (the sampler waited for a core): the next sample as soon as it can, not
                # a burst to make up the missed ones.
                next_at, wait = time.monotonic(), 0
            if select.select([stop], [], [], wait)[0]:
                break
    finally:
        os.close(call)
    ended = resource.getrusage(resource.RUSAGE_SELF)
    spans = [(later - earlier, earlier) for earlier, later in zip(taken, taken[1:])]
    gaps = sorted(gap for gap, _ in spans)
    # Where the longest gap and the longest wait lay, to set beside an underrun or a late click.
    widest = max(spans, default=(0.0, None))[1]
    wall = taken[-1] - taken[0] if len(taken) > 1 else 0.0
    cpu = (ended.ru_utime + ended.ru_stime) - (started.ru_utime + started.ru_stime)
    return {
        "samples": len(taken), "seconds": wall, "counts": counts,
        "shares_percent": shares(counts),
        "longest_futex_ms": longest_futex * 1000.0,
        "longest_futex_at_s": None if longest_futex_at is None else longest_futex_at - taken[0],
        "widest_gap_at_s": None if widest is None else widest - taken[0],
        "gap_ms": ({"p50": gaps[len(gaps) // 2] * 1000.0,
                    "p99": gaps[min(len(gaps) - 1, int(len(gaps) * 0.99))] * 1000.0,
                    "max": gaps[-1] * 1000.0} if gaps else None),
        "rate_hz": (len(taken) - 1) / wall if wall > 0 else None,
        "own_cpu_percent": 100.0 * cpu / wall if wall > 0 else None,
    }


if __name__ == "__main__":
    figures = sample(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.stdin.fileno())
    print(json.dumps(figures), flush=True)
