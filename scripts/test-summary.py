#!/usr/bin/python3
"""Counts the outcomes of the ctest runs whose JUnit files are named, and lists every test that
did not simply pass: a failure by name, a skip by name and its reason (the line its case
printed), a pass after a try the machine disturbed by name and what disturbed it."""

import sys
import xml.etree.ElementTree as ElementTree


def reason(case):
    """The case's own line saying why it skipped, or what ctest knows."""
    out = case.findtext("system-out") or ""
    for line in out.splitlines():
        if line.startswith("skipped:"):
            return line[len("skipped:"):].strip()
    skipped = case.find("skipped")
    return skipped.get("message", "") if skipped is not None else ""


def disturbed(case):
    """The lines of a case's tries that the machine disturbed (see tests/e2e/run.py)."""
    out = case.findtext("system-out") or ""
    return [line for line in out.splitlines() if "disturbed, judged nothing" in line]


def main(paths):
    passed, failed, skipped, retried = [], [], [], []
    for path in paths:
        try:
            suite = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as error:
            print(f"test summary: {path}: {error}", file=sys.stderr)
            continue
        for case in suite.iter("testcase"):
            status = case.get("status")
            name = case.get("name")
            if status == "run":
                passed.append(name)
                if disturbed(case):
                    retried.append((name, disturbed(case)))
            elif status in ("notrun", "disabled") and case.find("skipped") is not None:
                skipped.append((name, reason(case)))
            else:
                failed.append(name)
    for name, why in skipped:
        print(f"skipped {name}: {why}")
    for name, lines in retried:
        tries = "try" if len(lines) == 1 else "tries"
        print(f"passed {name} after {len(lines)} disturbed {tries}: {lines[-1]}")
    for name in failed:
        print(f"failed {name}")
    print(f"tests: {len(passed)} passed ({len(retried)} of them after a disturbed try), "
          f"{len(failed)} failed, {len(skipped)} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
