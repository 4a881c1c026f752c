#!/usr/bin/python3
"""Where the client's time goes: strace -c or perf attached to it while it clicks or stands still.

Build the client first (bench/run.sh does), then, as root:

    unshare -n -- sh -c 'ip link set lo up && exec /usr/bin/python3 -B bench/profile_client.py \
        --client build-bench/tickwhistle --assets assets --tool strace --tempo off'
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
sys.path.insert(0, HERE)

from harness.capture import Failure  # noqa: E402
from harness.sandbox import Sandbox  # noqa: E402
from harness.session import Session  # noqa: E402
from harness.sound import frames  # noqa: E402
from harness.texts import frame  # noqa: E402
from run import in_own_network_namespace  # noqa: E402


def profiler_argv(tool, pid, output):
    if tool == "strace":
        return ["strace", "-c", "-f", "-o", output, "-p", str(pid)]
    return ["perf", "record", "-q", "-F", "999", "-g", "-o", output, "-p", str(pid)]


def report_argv(tool, output):
    if tool == "strace":
        return ["cat", output]
    return ["perf", "report", "-i", output, "--stdio", "--no-children", "--sort", "dso,sym",
            "-g", "none", "--percent-limit", "0.5"]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--client", required=True)
    parser.add_argument("--assets", required=True)
    parser.add_argument("--tool", choices=("strace", "perf"), default="strace")
    parser.add_argument("--tempo", default="120", help='the tempo payload, or "off"')
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    if not in_own_network_namespace():
        print("refusing to run outside a network namespace of its own: start it with unshare -n",
              file=sys.stderr)
        return 1

    with Sandbox(os.path.abspath(args.assets)) as sandbox, \
            tempfile.TemporaryDirectory(prefix="tw-profile-") as work:
        session = Session(sandbox, os.path.abspath(args.client), audio=True)
        try:
            peer = session.connected()
            if args.tempo != "off":
                peer.send(frame(b"5", args.tempo.encode()))
            recorder = session.recorder
            # Past the start of the stream, as a client that has been running a while.
            recorder.wait_frames(recorder.now() + frames(2.0), timeout=10)
            output = os.path.join(work, "profile")
            profiler = sandbox.spawn(profiler_argv(args.tool, session.client.process.pid, output),
                                     stderr=sandbox.log_file("profiler.log"))
            recorder.wait_frames(recorder.now() + frames(args.seconds), timeout=args.seconds + 10)
            # Both profilers write their summary when interrupted, as after a Ctrl-C.
            profiler.send_signal(signal.SIGINT)
            profiler.wait(60)
            print(sandbox.read_log("profiler.log"), file=sys.stderr)
            subprocess.run(report_argv(args.tool, output), check=False)
        except Failure as failure:
            print(f"profile failed: {failure}\n{session.diagnostics()}", file=sys.stderr)
            return 1
        finally:
            session.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
