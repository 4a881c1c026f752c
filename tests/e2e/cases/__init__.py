"""Every end-to-end case; importing this package registers them all."""

from . import (click, connection, demo, discovery, faults, harness_checks, loop,  # noqa: F401
               periods, quiet, realtime, relay, sound, soundpath, terminal)


# The timing cases the quick run (scripts/test.sh --quick) keeps, on every route each has: one
# of each kind the beat can go wrong in (its due time, a stall, the first seconds on an idle
# sink, a sound server restart, a grown buffer, a new tempo), about two and a half minutes one
# after another. The full run, the gate of every change, runs every timing case.
QUICK_TIMING = (
    "sound.tempo_120",
    "sound.tempo_change",
    "sound.back_on_the_grid_after_a_50ms_stall",
    "quiet.tempo_with_welcome",
    "soundpath.server_restarted_while_clicking",
    "periods.2048.tempo_change",
)
