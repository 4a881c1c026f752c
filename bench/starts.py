"""The client's first seconds: starts with nothing recording the sink, and the first tempo sent
with the welcome.

A recorder attached to a null sink asks for a low latency and so keeps the sink rendering a
little at a time; with nobody recording, PulseAudio's null sink renders up to 2 s ahead and
comes round to a new stream late, which is what a fresh client meets on a machine where nothing
else plays. The starts are judged without one: the sound server alone, the client started
against it, and its standard error read for the first seconds."""

import time

from disturbances import LOST, Said
from harness import chain
from harness.capture import Failure, poll_until
from harness.hearing import Grid, Hearing
from harness.sandbox import Sandbox
from harness.session import Session
from harness.sound import RATE
from harness.texts import HELLO, WELCOME_LINE, frame

PERIOD = 0.5
TEMPO = frame(b"5", b"120")
# The client's sound set-up waits at most 1.5 s for its device's first stretch; the device's
# open is bounded too.
SET_UP_LIMIT = 10.0


def _start_server(session, quantum):
    """The case's sound server with its null sink and ALSA's default routed as the stack asks,
    without the recorder Session.start_audio attaches first."""
    sandbox = session.sandbox
    if session.stack.startswith("pipewire"):
        session.quantum = quantum
        sandbox.start_pipewire(quantum)
    else:
        sandbox.start_pulseaudio()
    if session.stack == "pipewire-alsa":
        sandbox.route_alsa_to_own_pipewire()


def run_starts(binary, assets, stack, quantum, plan):
    """`plan.starts` client starts on one route, each against a sound server of its own that
    nothing records: which of them said "Sound lost" within `plan.start_window` s of the
    client's launch. Every other start gets the tempo with its welcome, the rest only the
    welcome."""
    starts = []
    for number in range(plan.starts):
        with_tempo = number % 2 == 1
        with Sandbox(assets) as sandbox:
            session = Session(sandbox, binary, audio=False, stack=stack)
            try:
                _start_server(session, quantum)
                starts.append(_one_start(session, with_tempo, plan.start_window))
            except Failure as failure:
                raise Failure(f"{failure}\n{session.diagnostics()}") from None
            finally:
                session.close()
    return {"starts": starts, "window_s": plan.start_window}


def _one_start(session, with_tempo, window):
    launched = time.monotonic()
    client = session.launch()
    said = Said(client.stderr)
    try:
        session.discover()
        peer = session.accept()
        peer.send(WELCOME_LINE + (TEMPO if with_tempo else b""))
        peer.expect(HELLO)
        connected = time.monotonic() - launched
        time.sleep(max(0.0, launched + window - time.monotonic()))
        lines = [[at - launched, line.decode(errors="replace")] for at, line in said.lines
                 if at <= launched + window]
        peer.close()
        session.expect_exit(0)
    finally:
        said.stop()
    return {"with_tempo": with_tempo, "connected_s": connected, "said": lines,
            "lost": any(LOST.fullmatch(line.encode()) for _, line in lines)}


def run_first_tempo(binary, assets, stack, quantum, plan):
    """`plan.first_tempo_trials` starts on one route, each with a recorder on the sink and its
    chain measured before the client is launched, the tempo 120 sent in the welcome's chunk:
    where the first click was heard against the tempo's grid."""
    trials = []
    for _ in range(plan.first_tempo_trials):
        with Sandbox(assets) as sandbox:
            session = Session(sandbox, binary, audio=False, stack=stack)
            try:
                session.start_audio(quantum)
                trials.append(_one_first_tempo(session, plan))
            except Failure as failure:
                raise Failure(f"{failure}\n{session.diagnostics()}") from None
            finally:
                session.close()
    return {"trials": trials}


def _one_first_tempo(session, plan):
    recorder = session.recorder
    offset = chain.measure_best(session, recorder.frame_rendered_at, recorder=recorder,
                                seconds=plan.chain_seconds)
    hearing = Hearing()
    hearing.add(recorder, offset.frames / RATE, offset.scatter_ms / 1000, since=time.monotonic())
    launched = time.monotonic()
    session.launch()
    session.discover()
    peer = session.accept()
    peer.send(WELCOME_LINE + TEMPO)
    sent = time.monotonic()
    # The client answers the welcome as it reads it (the tempo comes in the same read), sets up
    # its sound, and only then carries out the tempo, its grid anchored there; the next read of
    # the connection that its main thread sleeps in is the end of that, seen within a ms or so.
    peer.expect(HELLO)
    answered = time.monotonic()
    poll_until(lambda: session.client.blocked_in("recvmsg"),
               "the client reading its connection again after its set-up", SET_UP_LIMIT,
               interval=0.001)
    processed = time.monotonic()
    until = processed + plan.first_tempo_listen
    time.sleep(max(0.0, until - time.monotonic()))
    clicks = [click for click in hearing.clicks(until) if click > sent]
    peer.close()
    session.expect_exit(0)
    by_send, by_processing = Grid(sent, PERIOD), Grid(processed, PERIOD)
    first = clicks[0] if clicks else None
    return {
        "chain_offset_ms": offset.ms, "chain_scatter_ms": offset.scatter_ms,
        "launched_to_sent_s": sent - launched, "answer_after_send_ms": (answered - sent) * 1e3,
        "processed_after_send_ms": (processed - sent) * 1e3,
        "clicks": [[click - processed, by_processing.error(click) * 1e3] for click in clicks],
        "first_beat": by_processing.beat(first) if first is not None else None,
        "first_error_ms": by_processing.error(first) * 1e3 if first is not None else None,
        "first_after_send_ms": ((first - by_send.due(1)) * 1e3 if first is not None else None),
        "stderr": session.client.stderr.data.decode(errors="replace"),
    }
