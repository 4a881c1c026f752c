"""What a running process costs: CPU time over a stretch of wall time, and its peak memory."""

import os
import threading
import time

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


class ProcessCost:
    """Reads /proc/PID of one process; all its threads count, the sound library's included."""

    def __init__(self, pid):
        self.pid = pid

    def sample(self):
        """(monotonic seconds, CPU seconds used so far in user and system mode)."""
        with open(f"/proc/{self.pid}/stat", encoding="ascii") as stat:
            # The command name is in parentheses and may hold spaces: count from after it.
            fields = stat.read().rsplit(")", 1)[1].split()
        # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name and state.
        ticks = int(fields[11]) + int(fields[12])
        return time.monotonic(), ticks / TICKS_PER_SECOND

    def peak_rss_mib(self):
        with open(f"/proc/{self.pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
        raise RuntimeError(f"no VmHWM for process {self.pid}")


def cpu_percent(start, end):
    """Share of one core between two samples, in percent."""
    wall = end[0] - start[0]
    return 100.0 * (end[1] - start[1]) / wall if wall > 0 else 0.0


class ThreadTimes:
    """The CPU time of a process to the nanosecond: each thread's own count
    (/proc/PID/task/TID/schedstat), looked at every `every` s by a thread of the benchmark's
    from when this is made until stop(), so that threads that come and go (a device opened
    and closed again) are counted too. A thread that lived less than `every` between two looks,
    and a thread's last moments before it ended, are missed: the process's own count of all
    its threads (utime + stime, in clock ticks) is taken over the same stretch beside it."""

    def __init__(self, pid, every=0.05):
        self.pid = pid
        self._every = every
        self._seen = {}  # thread id -> [CPU ns when first seen (0: born since), latest]
        self._ticks = ProcessCost(pid)
        self._start_ticks = self._ticks.sample()
        self._look(born_since=False)
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._watch, name="thread times", daemon=True)
        self._thread.start()

    def stop(self):
        """The share of one core used since this was made (in %), by both counts, and the
        threads seen."""
        self._stopping.set()
        self._thread.join()
        self._look(born_since=True)
        end_ticks = self._ticks.sample()
        wall = end_ticks[0] - self._start_ticks[0]
        used = sum(latest - first for first, latest in self._seen.values())
        return {"seconds": wall, "cpu_percent": 100.0 * used / 1e9 / wall if wall > 0 else None,
                "cpu_percent_ticks": cpu_percent(self._start_ticks, end_ticks),
                "threads_seen": len(self._seen), "every_s": self._every}

    def _watch(self):
        while not self._stopping.wait(self._every):
            self._look(born_since=True)

    def _look(self, born_since):
        try:
            tasks = os.listdir(f"/proc/{self.pid}/task")
        except OSError:  # the process has ended
            return
        for task in tasks:
            try:
                with open(f"/proc/{self.pid}/task/{task}/schedstat", encoding="ascii") as stat:
                    used = int(stat.read().split()[0])
            except (OSError, IndexError, ValueError):  # the thread has just ended
                continue
            if task not in self._seen:
                self._seen[task] = [0 if born_since else used, used]
            self._seen[task][1] = used
