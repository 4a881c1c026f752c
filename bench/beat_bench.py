#!/usr/bin/python3
"""The beat benchmark: the client and a reference player, recorded and measured side by side.

Run through bench/run.sh, which builds the client and starts this in a network namespace."""

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys

# The source tree stays clean of compiled caches.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

import build_load  # noqa: E402
import disturbances  # noqa: E402
import report  # noqa: E402
import runs  # noqa: E402
import starts  # noqa: E402
import thread_sampler  # noqa: E402
from harness.capture import Failure  # noqa: E402
from harness.sound import RECORDER_BLOCK_MS  # noqa: E402
from run import in_own_network_namespace  # noqa: E402  (the end-to-end runner's own check)

# The buffer and period (frames) the client gets from ALSA's pulse plugin: it asks for a buffer
# of 2048 and then a period of 1024, and the plugin grants 682, a third of the buffer (as
# bench/pcm_delay_probe.py, which asks the same way, prints). The reference asks for these, so
# both wake up as often; aplay left to choose would take periods of 1024.
CLIENT_DEVICE = (2048, 682)


def revision():
    def git(*args):
        result = subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True)
        return result.stdout.rstrip() if result.returncode == 0 else ""

    commit = git("rev-parse", "--short", "HEAD")
    if not commit:
        return "an unknown revision (not a git checkout)"
    commit += f" of {git('log', '-1', '--format=%cs')}"
    # Other work may be under way in the tree; the figures are of what was built, so the
    # report names what was not committed yet.
    changed = [line[3:] for line in git("status", "--porcelain", "--", "src", "CMakeLists.txt",
                                        "cmake").splitlines()]
    if changed:
        more = f" and {len(changed) - 4} more" if len(changed) > 4 else ""
        shown = ", ".join(changed[:4]) + more
        return f"commit {commit} with uncommitted changes to {shown}"
    return f"commit {commit}"


def machine():
    model = ""
    with open("/proc/cpuinfo", encoding="ascii", errors="replace") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} × {model or 'unknown CPU'}, Linux {platform.release()}"


def versions():
    """The versions of what the figures depend on besides the client: the sound servers, as
    the programs that ran say, and the libraries, as their packages say."""
    return {
        "PulseAudio": program_version(["pulseaudio", "--version"], "pulseaudio ")
        or package_version("pulseaudio"),
        "PipeWire": program_version(["pipewire", "--version"], "Linked with libpipewire ")
        or package_version("pipewire"),
        "ALSA library": package_version("libasound2"),
        "ALSA plugins": package_version("libasound2-plugins"),
        "libmpg123": package_version("libmpg123-0"),
    }


def program_version(argv, prefix):
    """The version a program gives on the line of its output that starts with `prefix`."""
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    for line in result.stdout.splitlines():
        if line.startswith(prefix):
            return line[len(prefix):].strip()
    return ""


def package_version(name):
    """The installed package's version; a library installed for more than one architecture is
    listed once for each, the same version."""
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}\\n", name],
                            capture_output=True, text=True)
    listed = [line for line in result.stdout.splitlines() if line.strip()]
    return listed[0].strip() if result.returncode == 0 and listed else "?"


# The benchmark's sections in the order they run; --only runs the ones it names alone. Starts,
# restarts and frozen belong to the recovery: the client's first seconds with nothing recording
# its sink, ten restarts of the sound server in a row, and the server stopped for seconds.
SECTIONS = ("quiet", "load", "stacks", "recovery", "starts", "restarts", "frozen", "stalls",
            "reference")


# The sections that disturb the sound path under a beat, after the starts: (section, what is
# done, the run on one stack).
DISTURBED_SECTIONS = (
    ("restarts", lambda plan: f"{plan.row_restarts} restarts of the sound server in a row",
     disturbances.run_restarts),
    ("frozen", lambda plan: f"the sound server stopped for {plan.freeze:g} s",
     disturbances.run_frozen),
    ("stalls", lambda plan: "the sound server held off for "
     + ", ".join(f"{stall * 1000:g}" for stall in plan.stalls) + " ms", disturbances.run_stalls),
)


def sections(text):
    """--only's sections, given one or more apart by commas."""
    named = tuple(part.strip() for part in text.split(",") if part.strip())
    unknown = [name for name in named if name not in SECTIONS]
    if unknown or not named:
        raise argparse.ArgumentTypeError(
            f"unknown section {', '.join(unknown) or repr(text)} (sections: "
            f"{', '.join(SECTIONS)})")
    return named


def measure(args):
    """The sections asked for, or None when one could not be measured; and the context they
    ran in."""
    plan = runs.SHORT if args.short else runs.FULL
    wanted = args.only or SECTIONS
    binary, assets = os.path.abspath(args.client), os.path.abspath(args.assets)
    client, reference = {}, {}
    try:
        if "quiet" in wanted:
            print(f"tickwhistle: {plan.slow_seconds:g} s at {runs.SLOW} bpm, "
                  f"{plan.fast_seconds:g} s at {runs.FAST} bpm, {plan.stopped_seconds:g} s "
                  f"stopped, then {plan.burst_lines:,} printed lines", flush=True)
            client.update(runs.run_client(binary, assets, plan))
        if "load" in wanted:
            client["load"] = {}
            for kind, what in report.LOADS:
                print(f"tickwhistle under load, {what}: {plan.load_seconds:g} s at {runs.SLOW} "
                      f"bpm beside cmake --build -j{build_load.JOBS}", flush=True)
                try:
                    client["load"][kind] = runs.run_load(binary, assets, ROOT,
                                                         os.path.abspath(args.load_build),
                                                         plan.load_seconds, kind)
                except runs.Unmeasured as unmeasured:
                    print(f"not measured: {unmeasured}", file=sys.stderr, flush=True)
                    client.setdefault("load_unmeasured", {})[kind] = str(unmeasured)
        if "stacks" in wanted:
            client["stacks"] = {}
            for key, label, stack, quantum in runs.STACKS:
                if key not in plan.stack_keys:
                    continue
                print(f"tickwhistle on {label}: {plan.stack_seconds:g} s at {runs.SLOW} bpm, "
                      f"then {plan.lead_trials} trials of its lead", flush=True)
                client["stacks"][key] = {"label": label, **runs.run_stack(
                    binary, assets, stack, quantum, plan)}
        if "recovery" in wanted:
            client["recovery"] = {}
            for key, label, stack in runs.DISTURBED_STACKS:
                print(f"tickwhistle on {label}: restarts of the sound server under the beat at "
                      f"{runs.SLOW} bpm: {plan.restarts}; then the stream moved, then the server "
                      "gone", flush=True)
                client["recovery"][key] = {"label": label, **disturbances.run_recovery(
                    binary, assets, stack, plan)}
        if "starts" in wanted:
            client["starts"], client["first_tempo"] = {}, {}
            for key, label, stack, quantum in runs.START_STACKS:
                print(f"tickwhistle on {label}: {plan.starts} starts, nothing recording the "
                      f"sink, standard error read for {plan.start_window:g} s", flush=True)
                client["starts"][key] = {"label": label, **starts.run_starts(
                    binary, assets, stack, quantum, plan)}
            for key, label, stack, quantum in runs.FIRST_TEMPO_STACKS:
                if key not in plan.first_tempo_keys:
                    continue
                print(f"tickwhistle on {label}: {plan.first_tempo_trials} starts with the tempo "
                      f"{runs.SLOW} sent with the welcome", flush=True)
                client["first_tempo"][key] = {"label": label, **starts.run_first_tempo(
                    binary, assets, stack, quantum, plan)}
        for section, what, run in DISTURBED_SECTIONS:
            if section not in wanted:
                continue
            client[section] = {}
            for key, label, stack in runs.DISTURBED_STACKS:
                print(f"tickwhistle on {label}: {what(plan)} under the beat at {runs.SLOW} bpm",
                      flush=True)
                client[section][key] = {"label": label, **run(binary, assets, stack, plan)}
        if "reference" in wanted:
            print(f"reference: aplay, {plan.reference_seconds:g} s at {runs.SLOW} bpm",
                  flush=True)
            reference = runs.run_reference(assets, plan, CLIENT_DEVICE)
            reference["instruction_path"] = runs.instruction_floor(plan.burst_lines)
    except (runs.BenchFailure, Failure) as failure:
        print(f"benchmark failed: {failure}", file=sys.stderr)
        return None
    context = {
        "machine": machine(), "versions": versions(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "revision": args.revision or revision(),
        "short": args.short, "only": ", ".join(args.only) if args.only else None,
        "slow_seconds": plan.slow_seconds, "fast_seconds": plan.fast_seconds,
        "stopped_seconds": plan.stopped_seconds, "reference_seconds": plan.reference_seconds,
        "burst_lines": plan.burst_lines, "device": list(CLIENT_DEVICE),
        "set_up_seconds": runs.SET_UP, "load_seconds": plan.load_seconds,
        "load_jobs": build_load.JOBS, "user_rtprio": runs.USER_RTPRIO,
        "recorder_block_ms": RECORDER_BLOCK_MS,
        "stack_seconds": plan.stack_seconds, "pipewire": package_version("pipewire"),
        "lead_trials": plan.lead_trials, "chain_seconds": plan.chain_seconds,
        "restarts": plan.restarts, "after_restart": plan.after_restart,
        "after_move": plan.after_move, "away_settle": plan.away_settle,
        "away_seconds": plan.away_seconds, "stall_before": plan.stall_before,
        "stalls": list(plan.stalls), "stall_every": plan.stall_every,
        "sampler_rate": thread_sampler.RATE,
        "starts": plan.starts, "start_window": plan.start_window,
        "first_tempo_trials": plan.first_tempo_trials,
        "first_tempo_listen": plan.first_tempo_listen, "row_restarts": plan.row_restarts,
        "row_down": plan.row_down, "row_after": plan.row_after,
        "frozen_before": plan.frozen_before, "freeze": plan.freeze,
        "frozen_after": plan.frozen_after,
    }
    return client, reference, context


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--client", help="the tickwhistle executable (Release)")
    parser.add_argument("--assets", help="the directory that holds kick.mp3")
    parser.add_argument("--out", required=True,
                        help=f"where {report.REPORT} and its plots are written")
    parser.add_argument("--revision", help="what was built, where it is not the working tree")
    parser.add_argument("--load-build", help="a scratch directory for the load runs' build")
    parser.add_argument("--short", action="store_true",
                        help="a few seconds of each run, only to show the command works")
    parser.add_argument("--only", type=sections, metavar="SECTION[,SECTION...]",
                        help="measure these sections alone (their tables, the rest left "
                             f"empty): {', '.join(SECTIONS)}")
    parser.add_argument("--data", help="also write every figure and per-click series as JSON")
    parser.add_argument("--from-data", metavar="FILE",
                        help="measure nothing: rewrite the report and plots from what --data "
                             "wrote, with the notes as they are now")
    args = parser.parse_args()

    if args.from_data:
        with open(args.from_data, encoding="ascii") as saved:
            data = json.load(saved)
        measured = data["tickwhistle"], data["reference"], data["context"]
    else:
        if not args.client or not args.assets or not args.load_build:
            parser.error("--client, --assets and --load-build are needed to measure")
        if not in_own_network_namespace():
            print("refusing to run outside a network namespace of its own: use bench/run.sh",
                  file=sys.stderr)
            return 1
        measured = measure(args)
        if measured is None:
            return 1
    client, reference, context = measured
    report.with_route_names(client)

    # Why a target is missed takes a person to find out; the notes are kept beside the
    # benchmark and go into every report until they are rewritten.
    findings = None
    notes = os.path.join(HERE, "findings.md")
    if os.path.isfile(notes):
        with open(notes, encoding="utf-8") as text:
            findings = text.read()
    causes_file = os.path.join(HERE, "causes.txt")
    causes = report.read_causes(causes_file) if os.path.isfile(causes_file) else []
    plan_text = ("This is a short run (a few seconds of each) that only shows the command "
                 "works; its figures say little." if context["short"] else
                 f"The reference played {context['reference_seconds']:g} s at {runs.SLOW} bpm.")
    if context.get("only"):
        plan_text += f" Only the sections \"{context['only']}\" were measured."
    os.makedirs(args.out, exist_ok=True)
    figures, targets = report.tables(client, reference)
    report.draw_plots(client, reference, args.out)
    report.write_report(client, reference, context, plan_text, args.out, findings, causes)
    if args.data:
        report.write_data(client, reference, context, args.data)
    print(f"\n{figures}\n\n{report.load_table(client)}\n\n{report.stack_table(client)}\n\n"
          f"{report.recovery_table(client)}\n\n{report.starts_table(client)}\n\n"
          f"{report.first_tempo_table(client)}\n\n{report.restarts_table(client)}\n\n"
          f"{report.frozen_table(client)}\n\n{report.stall_table(client)}\n\n"
          f"{report.pause_table(client, reference)}\n\n{targets}\n")
    written = [os.path.relpath(os.path.join(args.out, name))
               for name in (report.REPORT, report.PLOT, report.LATENCY_PLOT,
                            *report.stack_plots(client), *report.recovery_plots(client),
                            *report.stall_plots(client))]
    print("written: " + ", ".join(written))
    print(report.bench_line(client, reference, context), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
