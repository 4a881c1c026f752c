"""Byte streams filled by a reader thread, which a test waits on with a deadline."""

import os
import select
import threading
import time

# Long enough for a loaded CI machine, short enough that a hang fails well inside CTest's timeout.
DEFAULT_TIMEOUT = 10.0


class Failure(AssertionError):
    """A check of the test failed; the message says what was expected and what was seen."""


def show(data, limit=600):
    """Bytes as a readable literal, shortened in the middle when long."""
    data = bytes(data)
    if len(data) <= limit:
        return repr(data)
    half = limit // 2
    return f"{data[:half]!r} ... ({len(data) - limit} bytes) ... {data[-half:]!r}"


def expect_equal(actual, expected, what):
    if actual != expected:
        if isinstance(actual, (bytes, bytearray)) and isinstance(expected, (bytes, bytearray)):
            at = next((i for i, (a, e) in enumerate(zip(actual, expected)) if a != e),
                      min(len(actual), len(expected)))
            raise Failure(f"{what}: first difference at byte {at}\n"
                          f"  expected {show(expected)}\n  actual   {show(actual)}")
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


class Capture:
    """Everything one source produced so far; a reader thread appends, tests wait on it."""

    def __init__(self, name):
        self.name = name
        self._data = bytearray()
        self._ended = False
        self._cond = threading.Condition()

    @property
    def data(self):
        with self._cond:
            return bytes(self._data)

    @property
    def ended(self):
        with self._cond:
            return self._ended

    def append(self, chunk):
        with self._cond:
            self._data += chunk
            self._cond.notify_all()

    def end(self):
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def wait_for(self, predicate, what, timeout=DEFAULT_TIMEOUT):
        """Blocks until predicate(data) holds; fails at the deadline or when the source ended."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self._data):
                remaining = deadline - time.monotonic()
                if self._ended or remaining <= 0:
                    reason = "the source ended" if self._ended else f"{timeout:g} s passed"
                    raise Failure(f"{self.name}: {reason} while waiting for {what}; "
                                  f"got {show(self._data)}")
                self._cond.wait(remaining)
            return bytes(self._data)

    def wait_contains(self, needle, timeout=DEFAULT_TIMEOUT):
        return self.wait_for(lambda data: needle in data, show(needle), timeout)

    def wait_length(self, count, timeout=DEFAULT_TIMEOUT):
        return self.wait_for(lambda data: len(data) >= count, f"{count} bytes", timeout)

    def wait_end(self, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._ended:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise Failure(f"{self.name}: still open after {timeout:g} s; "
                                  f"got {show(self._data)}")
                self._cond.wait(remaining)
            return bytes(self._data)


def poll_until(predicate, what, timeout=DEFAULT_TIMEOUT, interval=0.005):
    """For states only polling shows (the kernel's view of a process): checks until true."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise Failure(f"{what} did not happen within {timeout:g} s")
        time.sleep(interval)


def pump(fd, capture, chunk=65536, flowing=None, owned=False):
    """Starts a thread that copies a descriptor into a capture until end of file.

    While `flowing` (a threading.Event) is clear the thread reads nothing more, so the writer's
    side fills up as it would with a reader that stopped; `owned` closes the descriptor at the end.
    """

    def run():
        try:
            while True:
                if flowing is not None:
                    flowing.wait()
                block = os.read(fd, chunk)
                if not block:
                    break
                capture.append(block)
        except OSError:  # also how a pseudo-terminal reports that its other side closed
            pass
        finally:
            capture.end()
            if owned:
                os.close(fd)

    thread = threading.Thread(target=run, name=f"pump {capture.name}", daemon=True)
    thread.start()
    return thread


def read_until(fd, needle, what, timeout=DEFAULT_TIMEOUT):
    """Reads a descriptor in the calling thread until `needle` has come; returns all read.

    For a stream the test will close itself: no reader thread is left holding it open."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while needle not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            raise Failure(f"{what}: {timeout:g} s passed while waiting for {show(needle)}; "
                          f"got {show(data)}")
        block = os.read(fd, 65536)
        if not block:
            raise Failure(f"{what}: the source ended while waiting for {show(needle)}; "
                          f"got {show(data)}")
        data += block
    return bytes(data)
