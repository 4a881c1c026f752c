#!/usr/bin/python3
"""Runs one end-to-end case against the built client; CTest starts it in a network namespace."""

import argparse
import os
import shutil
import subprocess
import sys
import traceback

# The source tree stays clean of compiled caches.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402  (registers every case)
from harness.capture import Failure  # noqa: E402
from harness.registry import CASES, Disturbed, Skip, stack_name  # noqa: E402
from harness.sandbox import Sandbox  # noqa: E402
from harness.session import Session  # noqa: E402

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these tests
# A case the machine disturbed (see Disturbed) runs again afresh, this many times in all.
TRIES = 3


def in_own_network_namespace():
    # The cases bind ports 25565 and 187 and broadcast; on the host's network that would
    # collide with other runs and with a real server. A fresh namespace has loopback alone.
    with open("/proc/self/net/dev", encoding="ascii") as table:
        interfaces = [line.split(":")[0].strip() for line in table.readlines()[2:]]
    return interfaces == ["lo"]


def bring_up_loopback():
    ip = shutil.which("ip") or "/usr/sbin/ip"
    subprocess.run([ip, "link", "set", "lo", "up"], check=True)


def quick_timing_cases():
    """The full names of the quick run's timing cases; a name that is no timing case on any
    route is a slip in the list, not a case quietly left out."""
    chosen = set()
    for name in cases.QUICK_TIMING:
        found = {full for full, known in CASES.items()
                 if known.timing and full == stack_name(name, known.stack)}
        if not found:
            raise SystemExit(f"the quick run's timing case {name} is no timing case")
        chosen |= found
    return chosen


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--list", choices=["all", "sound", "timing", "quick", "pipewire"],
                        help="print the names of all cases, of those that listen, of those "
                             "that judge time to the millisecond, of those of them the quick "
                             "run keeps, or of those that play to PipeWire, and stop")
    parser.add_argument("--client", help="the tickwhistle executable")
    parser.add_argument("--assets", help="the source tree's assets directory")
    parser.add_argument("--sound", action="store_true",
                        help="run the cases that listen to the click")
    parser.add_argument("name", nargs="?")
    args = parser.parse_args()

    if args.list:
        quick = quick_timing_cases()
        chosen = {"all": lambda known: True, "sound": lambda known: known.sound,
                  "timing": lambda known: known.timing,
                  "quick": lambda known: known.name in quick,
                  "pipewire": lambda known: known.stack.startswith("pipewire")}[args.list]
        print("\n".join(sorted(name for name, known in CASES.items() if chosen(known))))
        return 0
    if args.name not in CASES or not args.client or not args.assets:
        parser.error("a known case name, --client and --assets are needed")
    chosen = CASES[args.name]
    if chosen.sound and not args.sound:
        print("skipped: the cases that listen to the click are switched off "
              "(TICKWHISTLE_E2E_SOUND)")
        return SKIPPED
    if chosen.sound and not os.path.isfile(os.path.join(args.assets, "kick.mp3")):
        print("skipped: assets/kick.mp3 is not there yet")
        return SKIPPED
    if not in_own_network_namespace():
        print("refusing to run outside a network namespace of its own: use ctest, or "
              "unshare -n -- /usr/bin/python3 run.py ...", file=sys.stderr)
        return 1
    if not os.access(args.client, os.X_OK):
        print(f"the client {args.client} is not an executable", file=sys.stderr)
        return 1
    bring_up_loopback()

    for attempt in range(1, TRIES + 1):
        status = run_once(args, chosen)
        if not isinstance(status, Disturbed):
            return status
        print(f"try {attempt} of {TRIES} disturbed, judged nothing: {status}")
    # What the case looks for may be what disturbed it: never a pass, nor a skip.
    print(f"FAILED {args.name}: every one of its {TRIES} tries was disturbed\n"
          f"{status.diagnostics}")
    return 1


def run_once(args, chosen):
    """One try of the case in a fresh sandbox: its exit status, or the Disturbed that spoilt
    it."""
    with Sandbox(os.path.abspath(args.assets)) as sandbox:
        session = Session(sandbox, os.path.abspath(args.client), chosen.audio, chosen.stack)
        try:
            chosen.run(session)
        except Disturbed as disturbed:
            disturbed.diagnostics = session.diagnostics()
            return disturbed
        except Skip as skip:
            print(f"skipped: {skip}")
            return SKIPPED
        except Failure as failure:
            if chosen.known_fault:
                print(f"skipped: a known fault of the client on {chosen.stack}: "
                      f"{chosen.known_fault}\nthis run: {failure}\n{session.diagnostics()}")
                return SKIPPED
            print(f"FAILED {args.name}: {failure}\n{session.diagnostics()}")
            return 1
        except Exception:  # a fault of the harness or an unexpected client reaction
            print(f"ERROR {args.name}:\n{traceback.format_exc()}\n{session.diagnostics()}")
            return 1
        finally:
            session.close()
    print(f"passed {args.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
