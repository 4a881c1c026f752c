"""Every end-to-end case; importing this package registers them all."""

from . import harness_checks  # noqa: F401
