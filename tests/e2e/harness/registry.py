"""The table of end-to-end cases: each name becomes one CTest test, one per sound stack."""

import dataclasses


class Skip(Exception):
    """The case cannot run here yet; CTest reports it as skipped, not passed."""


class Disturbed(Exception):
    """The machine spoilt what the case measures (the sink skipped a stretch where the case
    must place clicks to the millisecond, the recording chain's marks scattered): this try
    judged nothing. The case is run again afresh; disturbed on every try, it fails."""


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
    # Cases that judge time to the millisecond: a click against its due time or the beat's
    # spacing to 2 ms, or the recording chain's own offset. They run apart from the rest of the
    # suite (tests/e2e/CMakeLists.txt): on a machine busy with other work a click, a report or
    # a piece of the recording comes some ms late, and that is what they would judge. The
    # others ask what is heard (clicks or silence, their count, a loose beat) and share it.
    timing: bool = False


CASES = {}

PULSEAUDIO_ONLY = ("pulseaudio",)
BOTH_STACKS = ("pulseaudio", "pipewire")
# PipeWire reached through its own ALSA plugin too, where the client's clicks can be put on
# their time: it reports the delay truly, the pulse layer does not.
ALL_ROUTES = ("pulseaudio", "pipewire", "pipewire-alsa")


def stack_name(name, stack):
    """PulseAudio's cases keep their plain names; the others' carry their stack in front."""
    return name if stack == "pulseaudio" else f"{stack}.{name}"


def case(name, *, audio=True, sound=False, stacks=PULSEAUDIO_ONLY, known_faults=None,
         timing=False):
    """`known_faults` maps a stack to what is known to be wrong with the client there;
    `timing`: the case judges time to the millisecond (see Case.timing)."""
    def register(run):
        for stack in stacks:
            full = stack_name(name, stack)
            if full in CASES:
                raise ValueError(f"two cases are named {full}")
            CASES[full] = Case(full, run, audio or sound, sound, stack,
                               (known_faults or {}).get(stack), timing)
        return run

    return register


def table(prefix, rows, run, **flags):
    """One case per row, named prefix.<row's first field>; the row is handed to `run`."""
    for row in rows:
        case(f"{prefix}.{row[0]}", **flags)(lambda session, row=row: run(session, row))
