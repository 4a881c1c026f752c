"""The beat through a sound path disturbed under it: the sound server restarted, the stream
moved to another sink, the server away for good, the server held off for a moment.

Every click is judged on the tempo's own grid on the monotonic clock, as the end-to-end sound
path cases judge it (tests/e2e/harness/hearing.py): due one period after another from the
moment the tempo's frame left the server, each heard at the moment its sound server says the
sink played it, that is its recorded moment less the recording chain's offset measured on that
server and sink (tests/e2e/harness/chain.py)."""

import math
import os
import re
import statistics
import threading
import time

from harness import chain
from harness.capture import Failure
from harness.hearing import Grid, Hearing
from harness.sandbox import SINK, Sandbox
from harness.session import Session
from harness.sound import RATE
from harness.texts import frame
from process_cost import ThreadTimes

PERIOD = 0.5
TEMPO = frame(b"5", b"120")
OFF = frame(b"5", b"off")
# A new stream's report settles over its first seconds; a click from then on is judged to EXACT.
SETTLE = 2.0
EXACT = 0.001
# Two clicks closer than this are a burst: beats missed while no device was open, made up.
LEAST_GAP = PERIOD - 0.05
# The sink a stream is moved to.
OTHER_SINK = "tw2"
# The least a restarted server stays away: its start and the measure of its recording chain,
# behind the gate, take what they take beyond it.
DOWN = 2.0
# How long a stall's own skip of the sink may take to show in the recording's arrivals.
STALL_SKIP_WINDOW = 1.0
# The client's lines on standard error when sound is lost and when it is back.
LOST = re.compile(rb"Sound lost: [^\n]+ \(trying to get it back\)\n")
BACK = b"Sound is back\n"


class Said:
    """When the client said each line on standard error, on the monotonic clock: a thread of the
    benchmark's woken by each piece of it (within a ms or so of its arrival)."""

    def __init__(self, capture):
        self._capture = capture
        self.lines = []  # (monotonic moment, line)
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._watch, name="stderr lines", daemon=True)
        self._thread.start()

    def first_after(self, line, moment):
        """The moment `line` (bytes, or a pattern) was first said after `moment`, or None."""
        return next((at for at, said in self.lines if at > moment and (
            line.fullmatch(said) if isinstance(line, re.Pattern) else said == line)), None)

    def stop(self):
        self._stopping.set()
        self._thread.join()

    def _watch(self):
        seen = 0
        while not self._stopping.is_set():
            try:
                data = self._capture.wait_for(lambda data: data.count(b"\n") > seen,
                                              "a line on standard error", timeout=0.2)
            except Failure:  # nothing new for a while, or the client has ended
                if self._capture.ended:
                    return
                continue
            at = time.monotonic()
            lines = data.split(b"\n")[:-1]
            self.lines += [(at, line + b"\n") for line in lines[seen:]]
            seen = len(lines)


class Beat:
    """One case's client past its handshake with its click set up, the recording chain measured
    on its stack, and the clicks it was heard to play."""

    def __init__(self, session, chain_seconds):
        self.session = session
        self.chain_seconds = chain_seconds
        self.peer = session.connected()
        # Printed only once the click set-up is done, so the tempo is read the moment it comes.
        self.peer.send(frame(b"6", b"ready"))
        session.client.stdout.wait_contains(b"ready\n")
        self.hearing = Hearing()
        self.recorders = [session.recorder]
        self.chains = []
        self.current = self.listen(session.recorder)
        self.grid = None
        self.said = Said(session.client.stderr)

    def listen(self, recorder, sink=None):
        """Hears `recorder` through its chain measured now (on `sink`), from the measure's end
        on: its marks are no clicks."""
        offset = chain.measure_best(self.session, recorder.frame_rendered_at, sink=sink,
                                    recorder=recorder, seconds=self.chain_seconds)
        self.chains.append({"sink": sink or SINK, "offset_ms": offset.ms,
                            "scatter_ms": offset.scatter_ms})
        return self.hearing.add(recorder, offset.frames / RATE, offset.scatter_ms / 1000,
                                since=time.monotonic())

    def start(self):
        self.peer.send(TEMPO)
        self.grid = Grid(time.monotonic(), PERIOD)

    def clicks(self, until):
        return self.hearing.clicks(until)

    def sink_skipped(self):
        """(monotonic moment, ms) of every stretch a sink skipped, over all its recordings."""
        return [(recorder.time_of(at), skipped) for recorder in self.recorders
                for at, skipped in recorder.losses()]

    def said_since_tempo(self):
        """(s from the tempo, line) of each line the client said on standard error."""
        return [[at - self.grid.origin, line.decode(errors="replace")]
                for at, line in self.said.lines]

    def told(self):
        data = self.session.client.stderr.data
        return {"lost_lines": len(LOST.findall(data)), "back_lines": data.count(BACK)}

    def end(self):
        self.peer.close()
        self.session.expect_exit(0)
        self.said.stop()


def after_change(grid, clicks, changed, until, before=None):
    """The clicks heard after a change at monotonic `changed`, up to `until`, against their due
    times: each one's time from the change and error; how long they stayed more than EXACT off
    (to the last one that was), and with `before` (an error) more than EXACT off it; the largest
    error once SETTLE had passed; beats missing between the first and the last, and beats heard
    twice or in a burst."""
    after = [click for click in clicks if changed < click < until]
    errors = [(click - changed, grid.error(click)) for click in after]
    beats = [grid.beat(click) for click in after]
    settled = [abs(error) for since, error in errors if since >= SETTLE]
    off = [since for since, error in errors if abs(error) > EXACT]
    gaps = [later - earlier for earlier, later in zip(after, after[1:])]
    moved = ([since for since, error in errors if abs(error - before) > EXACT]
             if before is not None else [])
    return {
        "off_from_before_s": max(moved) if moved else 0.0,
        "clicks": [[since, error * 1000.0] for since, error in errors],
        "first_s": errors[0][0] if errors else None,
        "first_error_ms": errors[0][1] * 1000.0 if errors else None,
        "largest_ms": max((abs(error) for _, error in errors), default=0.0) * 1000.0,
        "settled_max_ms": max(settled) * 1000.0 if settled else None,
        "off_for_s": max(off) if off else 0.0,
        # The last click judged was itself off: the clicks were not back within the window.
        "back": bool(errors) and abs(errors[-1][1]) <= EXACT,
        "missing": (beats[-1] - beats[0] + 1 - len(set(beats))) if beats else 0,
        "doubled": len(beats) - len(set(beats)) + sum(1 for gap in gaps if gap < LEAST_GAP),
    }


def _sleep_until(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


def _in_sandbox(assets, binary, stack, drive):
    with Sandbox(assets) as sandbox:
        session = Session(sandbox, binary, audio=False, stack=stack)
        try:
            session.start_audio()
            return drive(session)
        except Failure as failure:
            raise Failure(f"{failure}\n{session.diagnostics()}") from None
        finally:
            session.close()


def run_recovery(binary, assets, stack, plan):
    """On one stack, under a beat at 120 bpm: the sound server restarted `plan.restarts` times,
    the stream moved to another sink, then the server gone while the client's CPU is read."""
    return _in_sandbox(assets, binary, stack, lambda session: _drive_recovery(session, plan))


def _drive_recovery(session, plan):
    sandbox = session.sandbox
    beat = Beat(session, plan.chain_seconds)
    beat.start()
    _sleep_until(beat.grid.origin + plan.recovery_before)
    restarts = []
    for _ in range(plan.restarts):
        # The client may hear of the loss before the server's last daemon has ended.
        stopping = time.monotonic()
        sandbox.stop_sound_server()
        ended = time.monotonic()
        beat.current.until = ended
        # Behind the gate no client of the case reaches the new server; its recorder and the
        # chain's writer do.
        sandbox.start_sound_server()
        recorder = session.recorder = session.listen(SINK)
        beat.recorders.append(recorder)
        beat.current = beat.listen(recorder)
        _sleep_until(stopping + DOWN)
        answers = sandbox.open_gate()
        beat.current.since = answers
        restarts.append((stopping, ended, answers))
        _sleep_until(answers + plan.after_restart)
    # The stream moved to another sink, listened to and its chain measured before the move.
    sandbox.add_sink(OTHER_SINK)
    other = session.listen(OTHER_SINK)
    beat.recorders.append(other)
    beat.listen(other, sink=OTHER_SINK)
    # Judged from the moment the move is asked for: the server may move the stream, and the
    # clicks with it, before it lists the stream on its new sink.
    moved = time.monotonic()
    sandbox.move_stream(session.client.pid, OTHER_SINK)
    _sleep_until(moved + plan.after_move)
    until = time.monotonic()
    clicks = beat.clicks(until)
    # The server gone: the client's cost while it waits for it, with the tempo in force and
    # without.
    sandbox.stop_sound_server()
    gone = time.monotonic()
    _sleep_until(gone + plan.away_settle)
    watched = ThreadTimes(session.client.pid)
    time.sleep(plan.away_seconds)
    with_tempo = watched.stop()
    beat.peer.send(OFF)
    time.sleep(1.0)
    watched = ThreadTimes(session.client.pid)
    time.sleep(plan.away_seconds)
    without_tempo = watched.stop()
    told = beat.told()
    beat.end()

    grid = beat.grid
    ends = [stopping for stopping, _, _ in restarts[1:]] + [moved]
    figures = []
    for (stopping, ended, answers), next_change in zip(restarts, ends):
        before = [click for click in clicks if click < ended]
        judged = after_change(grid, clicks, answers, next_change)
        # The beats due from the last click before the loss to the first after it were due
        # while no device played: lost as they should be.
        first = [click for click in clicks if click > answers][:1]
        unplayed = (grid.beat(first[0]) - grid.beat(before[-1]) - 1
                    if first and before else None)
        lost_at = beat.said.first_after(LOST, stopping)
        back_at = beat.said.first_after(BACK, answers)
        # Beats due from the client's "Sound is back" (its new device took its first period)
        # to the first click: more than the lead allows is a click lost after the device was
        # back.
        due_since_back = (max(0, grid.beat(first[0])
                              - math.ceil((back_at - grid.origin) / grid.period))
                          if first and back_at is not None else None)
        judged.update({"down_s": answers - stopping, "unplayed": unplayed,
                       "noticed_s": None if lost_at is None else lost_at - stopping,
                       "back_said_s": None if back_at is None else back_at - answers,
                       "due_since_back": due_since_back,
                       "clicks_before": [[click - answers, grid.error(click) * 1000.0]
                                         for click in before if click > ended - 3.0]})
        figures.append(judged)
    before = [click for click in clicks if click < restarts[0][0]] if restarts else clicks
    return {
        "chains": beat.chains,
        "before": {"errors_ms": [grid.error(click) * 1000.0 for click in before],
                   "missing": after_change(grid, before, grid.origin, math.inf)["missing"]},
        "restarts": figures,
        "move": after_change(grid, clicks, moved, until),
        "away": {"with_tempo": with_tempo, "without_tempo": without_tempo,
                 "settle_s": plan.away_settle},
        "told": told,
        "said": beat.said_since_tempo(),
        "sink_skipped": [[moment - grid.origin, skipped]
                         for moment, skipped in beat.sink_skipped()],
    }


def run_stalls(binary, assets, stack, plan):
    """On one stack, under a beat at 120 bpm: the sound server held off for each of
    plan.stalls, `plan.stall_every` s apart."""
    return _in_sandbox(assets, binary, stack, lambda session: _drive_stalls(session, plan))


def _beat_for(session, plan, before):
    """The case's beat started, `before` s of it played."""
    beat = Beat(session, plan.chain_seconds)
    beat.start()
    _sleep_until(beat.grid.origin + before)
    return beat, beat.grid


def _drive_stalls(session, plan):
    # The stream's report proves steady over the first seconds (what the playout clock waits
    # for before it follows a step).
    beat, grid = _beat_for(session, plan, plan.stall_before)
    held = []
    for stall in plan.stalls:
        # A fifth of a beat after a click's due time, so the client sees the stall in the
        # server's report before it mixes the next click, a lead before that one is due.
        beat_now = grid.beat(time.monotonic()) + 1
        _sleep_until(grid.due(beat_now) + PERIOD / 5)
        started = time.monotonic()
        session.sandbox.hold_off_sound_server(stall)
        ended = time.monotonic()
        held.append((stall, started, ended))
        _sleep_until(ended + plan.stall_every)
    until = time.monotonic()
    clicks = beat.clicks(until)
    told = beat.told()
    beat.end()

    skipped = beat.sink_skipped()
    figures = []
    ends = [started for _, started, _ in held[1:]] + [until]
    for (stall, started, ended), next_stall in zip(held, ends):
        # Where the clicks were just before the stall: a fresh stream's clicks sit a ms or so
        # off their due times on PulseAudio (sound.back_on_the_grid_after_a_stall judges the
        # stall's effect against them for that reason).
        last = [click for click in clicks if click < started][-1:]
        judged = after_change(grid, clicks, ended, next_stall,
                              before=grid.error(last[0]) if last else None)
        judged.update({
            "stall_ms": stall * 1000.0, "held_ms": (ended - started) * 1000.0,
            "sink_skipped_ms": sum(ms for moment, ms in skipped
                                   if started - 0.1 <= moment <= ended + STALL_SKIP_WINDOW),
        })
        figures.append(judged)
    first_stall = held[0][1] if held else until
    before = [click for click in clicks if click < first_stall]
    own = [(start - 0.1, end + STALL_SKIP_WINDOW) for _, start, end in held]
    return {
        "chains": beat.chains,
        "before": {"errors_ms": [grid.error(click) * 1000.0 for click in before]},
        "clicks_before": [[click - first_stall, grid.error(click) * 1000.0] for click in before],
        "stalls": figures,
        "told": told,
        "said": beat.said_since_tempo(),
        # Only the stretches no stall explains: the host's own pauses.
        "sink_skipped": [[moment - grid.origin, ms] for moment, ms in skipped
                         if not any(low <= moment <= high for low, high in own)],
    }


def _holds(pid):
    """(descriptors, threads, resident MiB) of a running process."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        rss = next(int(line.split()[1]) / 1024.0 for line in status if line.startswith("VmRSS:"))
    return [len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task")), rss]


def run_restarts(binary, assets, stack, plan):
    """On one stack, under a beat at 120 bpm: the sound server restarted `plan.row_restarts`
    times in a row, `plan.row_after` s apart."""
    return _in_sandbox(assets, binary, stack, lambda session: _drive_restarts(session, plan))


def _drive_restarts(session, plan):
    beat, grid = _beat_for(session, plan, plan.recovery_before)
    first_chain = beat.current
    restarts = []
    for _ in range(plan.row_restarts):
        stopping = time.monotonic()
        beat.current.until = stopping
        ended, answers = session.restart_sound_server(plan.row_down)
        beat.recorders.append(session.recorder)
        # Each new recorder is heard through the first server's chain: the same server and
        # sink started anew, its recorder a few tenths of a ms off the first one's at most
        # (soundpath.server_restarted_while_clicking), where measuring each anew would keep
        # the server away for seconds more each time.
        beat.current = beat.hearing.add(session.recorder, first_chain.offset,
                                        first_chain.scatter, since=answers)
        _sleep_until(answers + plan.row_after)
        restarts.append((stopping, ended, answers, _holds(session.client.pid)))
    until = time.monotonic()
    clicks = beat.clicks(until)
    told = beat.told()
    beat.end()

    before = [click for click in clicks if click < restarts[0][0]] if restarts else clicks
    reference = statistics.median(grid.error(click) for click in before) if before else None
    ends = [stopping for stopping, *_ in restarts[1:]] + [until]
    figures = []
    for (stopping, ended, answers, holds), next_change in zip(restarts, ends):
        judged = after_change(grid, clicks, answers, next_change, before=reference)
        back_at = beat.said.first_after(BACK, answers)
        settled = [error / 1000.0 for since, error in judged["clicks"] if since >= SETTLE]
        judged.update({
            "down_s": answers - stopping,
            "noticed_s": _since(beat.said.first_after(LOST, stopping), stopping),
            "back_said_s": _since(back_at, answers),
            # Where the settled clicks sit against where they sat before the first restart.
            "moved_ms": ((statistics.median(settled) - reference) * 1000.0
                         if settled and reference is not None else None),
            "holds": holds,
        })
        figures.append(judged)
    return {
        "chain": {"offset_ms": first_chain.offset * 1000.0,
                  "scatter_ms": first_chain.scatter * 1000.0},
        "before": {"errors_ms": [grid.error(click) * 1000.0 for click in before]},
        "restarts": figures,
        "told": told,
        "said": beat.said_since_tempo(),
        "sink_skipped": [[moment - grid.origin, skipped]
                         for moment, skipped in beat.sink_skipped()],
    }


def _since(moment, origin):
    return None if moment is None else moment - origin


def run_frozen(binary, assets, stack, plan):
    """On one stack, under a beat at 120 bpm: the process that runs the sound stopped
    (SIGSTOP) for `plan.freeze` s, its sockets still there, then let go on (SIGCONT)."""
    return _in_sandbox(assets, binary, stack, lambda session: _drive_frozen(session, plan))


def _drive_frozen(session, plan):
    beat, grid = _beat_for(session, plan, plan.frozen_before)
    # Just past a click's due time, as for a stall.
    _sleep_until(grid.due(grid.beat(time.monotonic()) + 1) + PERIOD / 5)
    frozen = time.monotonic()
    session.sandbox.hold_off_sound_server(plan.freeze)
    thawed = time.monotonic()
    _sleep_until(thawed + plan.frozen_after)
    until = time.monotonic()
    clicks = beat.clicks(until)
    # The recording chain measured again once the client is silent: a sink or recorder that
    # came out of the freeze hearing its frames elsewhere shows there, and is not the client's.
    beat.peer.send(OFF)
    time.sleep(1.0)
    recorder = session.recorder
    again = chain.measure_best(session, recorder.frame_rendered_at, recorder=recorder,
                               seconds=plan.chain_seconds)
    told = beat.told()
    alive = session.client.alive()
    beat.end()

    before = [click for click in clicks if click < frozen]
    judged = after_change(grid, clicks, thawed, until)
    judged.update({
        "frozen_s": thawed - frozen,
        "noticed_s": _since(beat.said.first_after(LOST, frozen), frozen),
        "back_said_s": _since(beat.said.first_after(BACK, thawed), thawed),
        # Clicks heard while the server was stopped: none can be.
        "while_frozen": sum(1 for click in clicks if frozen < click < thawed),
        "last_before_s": (before[-1] - frozen) if before else None,
        "alive": alive,
        "chain_after_ms": again.ms, "chain_after_scatter_ms": again.scatter_ms,
    })
    skipped = beat.sink_skipped()
    own = (frozen - 0.1, thawed + STALL_SKIP_WINDOW)
    judged["sink_skipped_ms"] = sum(ms for moment, ms in skipped if own[0] <= moment <= own[1])
    return {
        "chains": beat.chains,
        "before": {"errors_ms": [grid.error(click) * 1000.0 for click in before]},
        "frozen": judged,
        "told": told,
        "said": beat.said_since_tempo(),
        # Only the stretches the freeze does not explain: the host's own pauses.
        "sink_skipped": [[moment - grid.origin, ms] for moment, ms in skipped
                         if not own[0] <= moment <= own[1]],
    }
