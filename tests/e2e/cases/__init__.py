"""Every end-to-end case; importing this package registers them all."""

from . import (click, connection, discovery, faults, harness_checks, loop, relay, sound,  # noqa: F401
               terminal)
