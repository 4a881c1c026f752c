"""Every end-to-end case; importing this package registers them all."""

from . import (click, connection, demo, discovery, faults, harness_checks, loop,  # noqa: F401
               periods, quiet, realtime, relay, sound, soundpath, terminal)
