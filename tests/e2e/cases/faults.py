"""Faults from outside the client: a server that resets, hangs up or stops reading, a damaged
click file, standard streams closed, never opened or full, tempo storms. (A sound server that
goes away: soundpath.)"""

import errno
import os
import random
import subprocess
import sys
import time

from harness.capture import Failure, expect_equal, read_until
from harness.client import Typist
from harness.registry import Skip, case, table
from harness.server import announce, wait_for_finder
from harness.sound import RATE, frames
from harness.texts import (CONNECTED, HELLO, INSTRUCTION_LOST, PAYLOAD_LOST, SEARCHING,
                           UNTIL_CONNECTED, WELCOME_LINE, frame)

from .loop import EOF_INSTRUCTION
from .sound import BEAT_120, MAX_LATENCY, send_tempo

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures")

RESET = b"Connection reset by peer"

# Far above what a waiting client uses and far below a thread that spins (a whole core).
IDLE_CPU_SHARE = 0.2


# These cases ask whether the clicks go on through a fault, at the tempo in force; how exact
# the beat is the beat cases judge, run alone. So the typical gap is judged, within this much:
# on a machine busy with other work a click now and then comes late.
LOOSE = frames(0.1)


def expect_steady(clicks, period, what):
    gaps = sorted(later - earlier for earlier, later in zip(clicks, clicks[1:]))
    typical = gaps[len(gaps) // 2]
    if abs(typical - period) > LOOSE:
        ms = [round(gap * 1000 / RATE) for gap in gaps]
        raise Failure(f"{what}: clicks {period * 1000 / RATE:g} ms apart expected, "
                      f"gaps were {ms} ms")


def expect_tempo(session, sent, period, count, what):
    """`count` clicks (at least four) at the tempo sent at frame `sent`; a click still on its
    way out from before `sent` is no part of them."""
    clicks = session.recorder.wait_onsets(count, after=sent + period - LOOSE,
                                          timeout=period / RATE * count + 5)
    expect_steady(clicks, period, what)


def clicking_at(session, tempo, period, count, what):
    """A client past the handshake, clicking at `tempo`, checked over `count` clicks."""
    peer = session.connected()
    expect_tempo(session, send_tempo(session, peer, frame(b"5", tempo)), period, count, what)
    return peer


def expect_low_cpu(meter, bound, what):
    share = meter.share()
    print(f"{what}: {share * 100:.1f} % of a core")
    if share > bound:
        raise Failure(f"{what}: the client used {share * 100:.0f} % of a core, more than "
                      f"{bound * 100:.0f} %: something spins")


def numbered(text):
    """Lines for a Typist: `text` with the line's number, LF at the end."""
    return lambda number: b"%s %07d\n" % (text, number)


def frames_of(typed):
    """The message frames the relay makes of typed lines."""
    return b"".join(frame(b"6", line) for line in typed.splitlines())


# (name, what the server sends before its reset, the client's stdout after "Connected")
RESETS = [
    ("reset_after_code_line", [b"6\r\n"], PAYLOAD_LOST + RESET + b"\n"),
    # The cut line is handed over first, as at the end of the stream; the reset follows.
    ("reset_inside_payload", [b"6\r\nhal"], b"hal\n" + INSTRUCTION_LOST + RESET),
    ("reset_inside_code_line", [frame(b"6", b"hi") + b"6"], b"hi\n" + PAYLOAD_LOST + RESET + b"\n"),
]


def reset_mid_frame(session, row):
    _, chunks, tail = row
    peer = session.connected()
    peer.send(*chunks)
    peer.reset()
    session.expect_shutdown(tail)


table("faults", RESETS, reset_mid_frame)


@case("faults.hang_up_while_relay_writes")
def hang_up_while_relay_writes(session):
    peer = session.connected()
    typist = Typist(session.client, numbered(b"pumped line"))
    # The relay is in full flow: frames are arriving back to back.
    peer.received.wait_length(len(HELLO) + 200_000)
    # The client's further writes meet a reset: a broken-pipe signal would kill it here.
    peer.hang_up()
    session.expect_shutdown(EOF_INSTRUCTION)
    typist.stop()
    expect_equal(session.client.stderr.data, b"", "client stderr")


@case("faults.server_stops_reading")
def server_stops_reading(session):
    peer = session.connected()
    client = session.client
    peer.stop_reading()
    typist = Typist(client, numbered(b"x" * 1000))
    # Every buffer between the relay and the server fills up; then the relay's send waits.
    client.wait_blocked("sendto", thread="tw-relay", timeout=20)
    typed_before = typist.bytes
    messages = [b"still printing %03d" % number for number in range(200)]
    peer.send(b"".join(frame(b"6", message) for message in messages))
    client.stdout.wait_contains(messages[-1] + b"\n")
    # The messages came through while the relay stood in its send. (The window updates riding
    # on them may let some more of its bytes out, so it is found there again, not never left.)
    client.wait_blocked("sendto", thread="tw-relay", timeout=2)
    print(f"typed {typed_before} bytes before the relay blocked, "
          f"{typist.bytes - typed_before} more while the messages were printed")
    peer.resume_reading()
    typist.stop()
    # Held back, not lost: every typed line arrives, in order, once the server reads again.
    expected = HELLO + frames_of(typist.typed())
    peer.expect(expected, timeout=20)
    peer.close()
    session.expect_shutdown(b"".join(message + b"\n" for message in messages) + EOF_INSTRUCTION)
    expect_equal(len(peer.received.data), len(expected), "bytes the server received")


@case("faults.damaged_click_file", sound=True)
def damaged_click_file(session):
    # Frames in the middle of the click are random bytes. libmpg123 finds the next good frame
    # and decodes on, so no read of the click fails: it sounds on every beat, and the close at
    # shutdown reports nothing.
    session.sandbox.replace_click(os.path.join(FIXTURES, "damaged.mp3"))
    peer = session.connected()
    # The click is half a second long: at 60 a minute each has a silence after it.
    period = frames(1.0)
    sent = send_tempo(session, peer, frame(b"5", b"60"))
    session.recorder.wait_frames(sent + 5 * period + MAX_LATENCY, timeout=10)
    heard = [onset for onset in session.recorder.onsets() if onset >= sent]
    # A silence inside so long a click (a hole it may have, or a dropout of a busy machine)
    # makes an onset of its own; a click proper starts well over half a beat after the last.
    starts = []
    for onset in heard:
        if not starts or onset - starts[-1] > period * 3 // 5:
            starts.append(onset)
    if len(starts) < 4:
        raise Failure(f"damaged clicks: 4 expected in 5 s, sounds began at frames {heard}")
    expect_steady(starts, period, "clicks of the damaged file")
    peer.close()
    session.expect_exit(0, stdout=UNTIL_CONNECTED + EOF_INSTRUCTION, stderr=b"")


def closed_pipe():
    """A pipe whose writing end is closed already: standard input at its end from the start."""
    reading, writing = os.pipe()
    os.close(writing)
    return reading


# (name, the client's standard input, what is typed into it before it ends)
INPUT_ENDS = [
    ("stdin_dev_null", lambda: subprocess.DEVNULL, b""),
    ("stdin_closed_pipe", closed_pipe, b""),
    ("stdin_ends_after_lines", lambda: subprocess.PIPE, b"first\nsecond\n"),
]


def input_ends(session, row):
    _, make_input, typed = row
    stdin = make_input()
    client = session.launch(stdin=stdin)
    if isinstance(stdin, int) and stdin >= 0:
        os.close(stdin)
    if stdin == subprocess.PIPE:
        client.type(typed)
        client.end_input()
    meter = client.cpu_meter()
    peer = clicking_at(session, b"120", BEAT_120, 4, "clicks with the input ended")
    # Two seconds of clicks after the input ended: still running, nothing more was sent, and
    # no thread spins on an input that has nothing more to give.
    expect_low_cpu(meter, IDLE_CPU_SHARE, "with the input ended")
    expect_equal(peer.received.data, HELLO + frames_of(typed), "bytes the server received")
    peer.send(frame(b"6", b"printed"))
    client.stdout.wait_contains(b"printed\n")
    peer.close()
    session.expect_shutdown(b"printed\n" + EOF_INSTRUCTION)
    expect_equal(peer.received.data, HELLO + frames_of(typed), "bytes the server received")


table("faults", INPUT_ENDS, input_ends, sound=True)


@case("faults.stdout_closed", sound=True)
def stdout_closed(session):
    reading, writing = os.pipe()
    client = session.launch(stdout=writing)
    os.close(writing)
    shown = read_until(reading, SEARCHING, "client stdout")
    wait_for_finder()
    announce()
    peer = session.accept()
    peer.send(WELCOME_LINE)
    peer.expect(HELLO)
    shown += read_until(reading, CONNECTED, "client stdout")
    expect_equal(shown, UNTIL_CONNECTED, "client stdout")
    os.close(reading)
    # Nobody reads the console any more: these writes fail, and the loop goes on to the tempo.
    peer.send(b"".join(frame(b"6", b"unread %d" % number) for number in range(3)))
    expect_tempo(session, send_tempo(session, peer, frame(b"5", b"120")), BEAT_120, 4,
                 "clicks with the console closed")
    client.type(b"typed\n")
    peer.expect(HELLO + frame(b"6", b"typed"))
    peer.close()
    session.expect_exit(0, stderr=b"")


ENDLESS_LINE = 96 * 1024 * 1024
# The client's whole peak, libraries and sound server connection included; a line held whole
# would take more than twice this.
PEAK_MEMORY = 40 * 1024 * 1024


def instrumented(binary):
    """Whether the client was built with a sanitizer, whose runtime it then carries."""
    with open(binary, "rb") as program:
        image = program.read()
    return b"__tsan_init" in image or b"__asan_init" in image


@case("faults.endless_line")
def endless_line(session):
    """A server that never ends its line: the framing gives up on it before it grows."""
    peer = session.connected()
    # The code line goes with the first of the payload, so no read of the payload stands alone.
    peer.send_in_background(b"6\r\n" + b"x" * ENDLESS_LINE)
    status, peak = session.client.wait_exit_with_peak_memory(timeout=30)
    print(f"peak resident memory {peak / 2**20:.1f} MiB")
    expect_equal(session.client.stdout.data,
                 UNTIL_CONNECTED + PAYLOAD_LOST + b"line longer than 1 MiB\n", "client stdout")
    expect_equal(status, 0, "client exit status")
    # A sanitizer's runtime keeps shadow memory, quarantines and histories of its own, which grow
    # with what the client allocates by tens of MiB, differently from run to run (24 to 59 MiB
    # under the thread sanitizer): the bound is the plain build's, judged there.
    if peak > PEAK_MEMORY and not instrumented(session.binary):
        raise Failure(f"the client's memory peaked at {peak / 2**20:.1f} MiB, more than "
                      f"{PEAK_MEMORY / 2**20:g} MiB")


NULL_DEVICE = "pcm.!default { type null }\n"


def stack_beyond_memory():
    """A stack limit of twice the machine's memory and swap: every new thread's stack is made
    this large, and the kernel refuses to map it, as it refuses a thread under a process limit.
    (Not larger: the sanitizers need the usual address layout, which a huge limit moves.)"""
    with open("/proc/meminfo", encoding="ascii") as info:
        sizes = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in info}
    return 2 * (sizes["MemTotal"] + sizes["SwapTotal"])


def thread_refused_under(stack):
    probe = "import threading; threading.Thread(target=print).start()"
    return subprocess.run(["prlimit", f"--stack={stack}", "--", sys.executable, "-c", probe],
                          capture_output=True, timeout=10).returncode != 0


@case("faults.thread_refused", audio=False)
def thread_refused(session):
    """Something thrown, here by a thread the system will not create, ends the client through
    its fatal path: the reason on standard error and status 2, not an abort."""
    stack = stack_beyond_memory()
    if not thread_refused_under(stack):
        raise Skip("this machine maps a thread stack larger than its memory")
    # ALSA's null device needs no thread of a sound server's, so the output's own come first.
    with open(os.path.join(session.sandbox.home, ".asoundrc"), "w", encoding="ascii") as rc:
        rc.write(NULL_DEVICE)
    session.launch(limits=(f"--stack={stack}",))
    session.connected()
    session.expect_exit(2, stdout=UNTIL_CONNECTED,
                        stderr=os.strerror(errno.EAGAIN).encode() + b"\n")


@case("faults.stdout_not_open")
def stdout_not_open(session):
    """Started with no standard output at all: no socket may take its place."""
    client = session.launch(closed=("stdout",))
    wait_for_finder()
    announce()
    peer = session.accept()
    peer.send(WELCOME_LINE)
    peer.expect(HELLO)
    peer.send(b"".join(frame(b"6", b"printed into nothing %d" % number) for number in range(3)))
    client.type(b"typed\n")
    peer.expect(HELLO + frame(b"6", b"typed"))
    peer.close()
    session.expect_exit(0, stderr=b"")
    # The console's texts went nowhere, least of all to the server.
    expect_equal(peer.received.data, HELLO + frame(b"6", b"typed"), "bytes the server received")


@case("faults.stdin_not_open")
def stdin_not_open(session):
    """Started with no standard input at all: the relay must not read the server's stream."""
    client = session.launch(closed=("stdin",))
    peer = session.connected()
    messages = [b"message %03d" % number for number in range(200)]
    peer.send(b"".join(frame(b"6", message) for message in messages))
    client.stdout.wait_contains(messages[-1] + b"\n")
    peer.close()
    session.expect_shutdown(b"".join(message + b"\n" for message in messages) + EOF_INSTRUCTION)
    expect_equal(peer.received.data, HELLO, "bytes the server received")


@case("faults.stderr_not_open")
def stderr_not_open(session):
    """Started with no standard error at all: a fatal message must not reach the server."""
    os.remove(session.sandbox.path("kick.mp3"))
    session.launch(closed=("stderr",))
    peer = session.connected()
    session.expect_exit(2, stdout=UNTIL_CONNECTED)
    expect_equal(peer.received.data, HELLO, "bytes the server received")


@case("faults.stdout_full", sound=True)
def stdout_full(session):
    peer = clicking_at(session, b"120", BEAT_120, 4, "clicks before the console filled")
    client = session.client
    client.stop_reading("stdout")
    # Several times what the pipe and the one read in flight hold, so the pipe surely fills.
    messages = [b"message to a full console %05d" % number for number in range(10000)]
    sent = peer.send_in_background(b"".join(frame(b"6", message) for message in messages))
    client.wait_blocked("write", fd=1)
    # The beat does not wait for the console.
    clicks = session.recorder.wait_onsets(4, after=session.recorder.now(), timeout=5)
    expect_steady(clicks, BEAT_120, "clicks while the console is full")
    expect_equal(client.blocked_in("write", fd=1), True,
                 "main thread still blocked on the full console after the clicks")
    client.resume_reading("stdout")
    sent()
    client.stdout.wait_contains(messages[-1] + b"\n")
    peer.close()
    session.expect_shutdown(b"".join(message + b"\n" for message in messages) + EOF_INSTRUCTION)


STORM_SECONDS = 3.0
# Frames a send, one send every few milliseconds: thousands a second. The count is odd, so
# every other pause between sends runs on a tempo (up to a tick a millisecond), not stopped.
STORM_BATCH = 15
# A storm costs the client real work for every frame; a spinning thread would take a core.
STORM_CPU_SHARE = 0.5


def storm_frames(chance):
    """Tempo frames without end: a random tempo, "off", another random tempo, "off", ..."""
    while True:
        yield frame(b"5", b"%d" % chance.randint(1, 60000))
        yield frame(b"5", b"off")


@case("faults.tempo_storm", sound=True)
def tempo_storm(session):
    peer = session.connected()
    client = session.client
    storm = storm_frames(random.Random(6))
    meter = client.cpu_meter()
    began = session.recorder.now()
    sent = 0
    while time.monotonic() - meter.started < STORM_SECONDS:
        peer.send(b"".join(next(storm) for _ in range(STORM_BATCH)))
        sent += STORM_BATCH
        time.sleep(0.004)
    peer.send(frame(b"6", b"storm over"))
    client.stdout.wait_contains(b"storm over\n")
    elapsed = time.monotonic() - meter.started
    heard = len([onset for onset in session.recorder.onsets() if onset >= began])
    print(f"storm: {sent} tempo frames in {elapsed:.2f} s ({sent / elapsed:.0f} a second), "
          f"{heard} clicks heard")
    expect_low_cpu(meter, STORM_CPU_SHARE, "during the storm")
    # The beat comes back on the new tempo.
    expect_tempo(session, send_tempo(session, peer, frame(b"5", b"120")), BEAT_120, 5,
                 "clicks after the storm")
    peer.close()
    session.expect_shutdown(b"storm over\n" + EOF_INSTRUCTION)
