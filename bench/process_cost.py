"""What a running process costs: CPU time over a stretch of wall time, and its peak memory."""

import os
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
