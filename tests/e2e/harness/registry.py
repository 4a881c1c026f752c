"""The table of end-to-end cases: each name becomes one CTest test."""

import dataclasses


class Skip(Exception):
    """The case cannot run here yet; CTest reports it as skipped, not passed."""


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    run: object
    # Cases whose client gets past the handshake open the sound device, so they get a PulseAudio.
    audio: bool
    # Cases that judge the click itself, switched on once the client plays it.
    sound: bool


CASES = {}


def case(name, *, audio=True, sound=False):
    def register(run):
        if name in CASES:
            raise ValueError(f"two cases are named {name}")
        CASES[name] = Case(name, run, audio or sound, sound)
        return run

    return register


def table(prefix, rows, run, **flags):
    """One case per row, named prefix.<row's first field>; the row is handed to `run`."""
    for row in rows:
        case(f"{prefix}.{row[0]}", **flags)(lambda session, row=row: run(session, row))
