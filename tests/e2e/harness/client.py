"""The client under test: its standard input in the test's hand, its outputs captured apart."""

import os
import subprocess
import time

from .capture import DEFAULT_TIMEOUT, Capture, Failure, pump, show


class Client:
    def __init__(self, sandbox, binary):
        self.process = sandbox.spawn([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.stdout = Capture("client stdout")
        self.stderr = Capture("client stderr")
        self._pumps = [pump(self.process.stdout.fileno(), self.stdout),
                       pump(self.process.stderr.fileno(), self.stderr)]

    def type(self, data):
        """Writes to the client's standard input, as a user typing or a pipe would."""
        view = memoryview(data)
        while view:
            written = os.write(self.process.stdin.fileno(), view)
            view = view[written:]

    def end_input(self):
        self.process.stdin.close()

    def alive(self):
        return self.process.poll() is None

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """The exit status, once the process has ended and both outputs are read to the end."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the client is still running after {timeout:g} s; "
                          f"stdout {show(self.stdout.data)}, "
                          f"stderr {show(self.stderr.data)}") from None
        deadline = time.monotonic() + timeout
        for capture in (self.stdout, self.stderr):
            capture.wait_end(max(0.1, deadline - time.monotonic()))
        return status
