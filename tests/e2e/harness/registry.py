"""The table of end-to-end cases: each name becomes one CTest test, one per sound stack."""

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
    # The sound server the case's client plays to: "pulseaudio", "pipewire" (through ALSA's
    # pulse plugin) or "pipewire-alsa" (through PipeWire's own ALSA plugin).
    stack: str = "pulseaudio"
    # What is known to be wrong with the client on this stack, or None: the case's failures
    # are reported as skips that name it, its passes as passes.
    known_fault: object = None


CASES = {}

PULSEAUDIO_ONLY = ("pulseaudio",)
BOTH_STACKS = ("pulseaudio", "pipewire")
# PipeWire reached through its own ALSA plugin too, where the client's clicks can be put on
# their time: it reports the delay truly, the pulse layer does not.
ALL_ROUTES = ("pulseaudio", "pipewire", "pipewire-alsa")


def stack_name(name, stack):
    """PulseAudio's cases keep their plain names; the others' carry their stack in front."""
    return name if stack == "pulseaudio" else f"{stack}.{name}"


def case(name, *, audio=True, sound=False, stacks=PULSEAUDIO_ONLY, known_faults=None):
    """`known_faults` maps a stack to what is known to be wrong with the client there."""
    def register(run):
        for stack in stacks:
            full = stack_name(name, stack)
            if full in CASES:
                raise ValueError(f"two cases are named {full}")
            CASES[full] = Case(full, run, audio or sound, sound, stack,
                               (known_faults or {}).get(stack))
        return run

    return register


def table(prefix, rows, run, **flags):
    """One case per row, named prefix.<row's first field>; the row is handed to `run`."""
    for row in rows:
        case(f"{prefix}.{row[0]}", **flags)(lambda session, row=row: run(session, row))
