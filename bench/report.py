"""The benchmark's results for people and machines: table, report, plot, and the BENCH line."""

import fnmatch
import json
import os
import subprocess
import tempfile

from disturbances import BACK, LOST
from disturbances import DOWN as DOWN_S
from disturbances import PERIOD as PERIOD_S
from figures import median, percentile
from harness.sound import RATE, RECORDER_BLOCK_MS
from runs import EARLY, TIMED_STACKS, route_name
from thread_sampler import DEVICE, LOCK, RUNNING, SYSCALL_NAMES

PLOT = "beat-interval-error.png"
LATENCY_PLOT = "beat-latency.png"
# Per-click figures: kept out of the BENCH line, which stays one readable line.
SERIES = ("interval_errors_ms", "latencies_ms", "errors_ms", "clicks", "clicks_before")
REPORT = "performance.md"

# (key, what, the figure of a run it compares, bound, its unit, compared with the reference's
# figure)
TARGETS = [
    ("interval_p99", "interval error p99 at 120 bpm", "slow_p99", 0.25, "ms", False),
    ("interval_max", "interval error max at 120 bpm", "slow_max", 0.5, "ms", False),
    ("grid_max", "grid error max at 120 bpm", "slow_grid", 1.0, "ms", False),
    ("error_median", "tick-to-sound error median, either sign, at 120 bpm", "slow_error_size",
     1.0, "ms", False),
    ("error_spread", "tick-to-sound error spread at 120 bpm", "slow_spread", 0.5, "ms", False),
    ("cpu_ratio", "CPU at 120 bpm / reference's (aplay)", "cpu_slow", 1.5, "×", True),
    ("cpu_stopped", "CPU while stopped, device at rest", "cpu_stopped", 0.2, "% of a core",
     False),
    ("peak_rss", "peak RSS", "rss", 16.0, "MiB", False),
    ("load_p99", "under load, real-time: interval error p99", "load_rt_p99", 0.25, "ms", False),
    ("load_spread", "under load, real-time: tick-to-sound error spread", "load_rt_spread", 0.5,
     "ms", False),
    ("load_underruns", "under load, real-time: underruns", "load_rt_underruns", 0, "underruns",
     False),
    # A plain user's client, real time from rtkit: what a desktop's user and a click box get.
    ("load_user_p99", "under load, a plain user through rtkit: interval error p99",
     "load_user_rtkit_p99", 0.25, "ms", False),
    ("load_user_underruns", "under load, a plain user through rtkit: underruns",
     "load_user_rtkit_underruns", 0, "underruns", False),
]
# The load runs (see runs.LOAD_KINDS): as root, the mixer granted real-time scheduling and
# refused it; as a plain user, real time through rtkit, by its limit, and by neither.
LOADS = (("rt", "real-time"), ("plain", "without real-time"),
         ("user_rtkit", "a plain user, rtkit"), ("user_limit", "a plain user, LimitRTPRIO"),
         ("user_none", "a plain user, neither"))


def _stretch_names(names, prefix, figures):
    errors = figures.get("interval_error_ms", {})
    for share in ("p50", "p99", "max"):
        if share in errors:
            names[f"{prefix}_{share}"] = errors[share]
    for key, name in (("grid_error_max_ms", "grid"), ("error_median_ms", "error"),
                      ("latency_spread_ms", "spread"), ("clicks", "clicks"),
                      ("expected", "expected")):
        if key in figures:
            names[f"{prefix}_{name}"] = figures[key]
    if f"{prefix}_error" in names:
        names[f"{prefix}_error_size"] = abs(names[f"{prefix}_error"])


def flat(run):
    """The figures of one run by short names; absent ones (a run that cannot measure them) are
    left out."""
    names = {}
    for stretch in ("slow", "fast"):
        _stretch_names(names, stretch, run.get(stretch, {}))
    for kind, _ in LOADS:
        load = run.get("load", {}).get(kind)
        if load:
            _stretch_names(names, f"load_{kind}", load["slow"])
            for key in ("underruns", "machine_busy_percent", "build_rounds"):
                names[f"load_{kind}_{key}"] = load[key]
    for phase, share in run.get("cpu_percent", {}).items():
        names[f"cpu_{phase}"] = share
    if "peak_rss_mib" in run:
        names["rss"] = run["peak_rss_mib"]
    if "clicks_after_off" in run:
        names["after_off"] = run["clicks_after_off"]
    if run.get("sink_ppm") is not None:
        names["sink_ppm"] = run["sink_ppm"]
    if run.get("sink_skipped") is not None:
        names["sink_skipped"] = _skipped_ms(run)
    return names


def _skipped_ms(figures):
    """The stretches of the run the sink skipped, in ms in all (None where not recorded): the
    harness places the recording's frames on real time across them."""
    skipped = figures.get("sink_skipped")
    return None if skipped is None else sum(ms for _, ms in skipped)


# Targets that each sound stack's run must meet, judged on its clicks after its first EARLY s
# (runs.EARLY), which are shown apart: (name, what, figure, bound, for every route or only for
# those whose clicks are judged on their time).
STACK_TARGETS = [
    ("interval_p99", "interval error p99 at 120 bpm", ("interval_error_ms", "p99"), 0.25, True),
    ("interval_max", "interval error max at 120 bpm", ("interval_error_ms", "max"), 0.5, True),
    ("spread", "tick-to-sound error spread at 120 bpm", ("latency_spread_ms",), 0.5, False),
]
# The medians of the timed stacks' tick-to-sound errors, largest minus smallest.
MEDIANS_BOUND = 1.0
# Through the pulse plugin on PipeWire only the beat is judged (runs.TIMED_STACKS), and why is
# said beside its figures.
UNTIMED_CAUSE = ("its delay report leaves out most of the server's own delay and wanders with "
                 "the graph's period (README, troubleshooting)")


def _figure(figures, path):
    for key in path:
        figures = figures.get(key) if isinstance(figures, dict) else None
    return figures


def _settled(figures):
    """A stack's clicks after its first seconds (the whole stretch, in data from before the
    split)."""
    return figures.get("settled", figures)


def _timed(figures):
    return figures.get("stack", "pulseaudio") in TIMED_STACKS


def stack_verdicts(client):
    """The targets of the sound stacks' runs, by key, like judge's."""
    verdicts = {}
    stacks = client.get("stacks", {})
    for key, figures in stacks.items():
        for name, what, path, bound, every_route in STACK_TARGETS:
            if not every_route and not _timed(figures):
                continue
            value = _figure(_settled(figures), path)
            verdicts[f"{key}_{name}"] = {"what": f"{figures['label']}: {what}, after the "
                                                 f"first {EARLY:g} s", "bound": bound,
                                         "unit": "ms", "value": value,
                                         "met": value is not None and value <= bound}
    timed = [figures for figures in stacks.values() if _timed(figures)]
    medians = [_settled(figures)["error_median_ms"] for figures in timed
               if "error_median_ms" in _settled(figures)]
    if timed:
        value = max(medians) - min(medians) if len(medians) == len(timed) else None
        verdicts["stack_medians"] = {
            "what": "tick-to-sound error medians of PulseAudio and PipeWire's own ALSA plugin "
                    "at every graph period, largest - smallest",
            "bound": MEDIANS_BOUND, "unit": "ms", "value": value,
            "met": value is not None and value <= MEDIANS_BOUND}
    return verdicts


def judge(client, reference):
    """Each target with the measured value and whether it was met."""
    verdicts = {}
    mine, theirs = flat(client), flat(reference)
    for key, what, figure, bound, unit, relative in TARGETS:
        # A run of one section alone (--only) is judged on that section's targets.
        if ("load" if figure.startswith("load_") else "slow") not in client:
            continue
        value = mine.get(figure)
        if relative and value is not None:
            base = theirs.get(figure)
            value = value / base if base else None
        verdicts[key] = {"what": what, "bound": bound, "unit": unit, "value": value,
                         "met": value is not None and value <= bound}
    verdicts.update(stack_verdicts(client))
    verdicts.update(recovery_verdicts(client))
    verdicts.update(stall_verdicts(client))
    verdicts.update(first_seconds_verdicts(client))
    return verdicts


def _number(value, digits=3):
    if value is None:
        return "–"
    if isinstance(value, int):
        return str(value)
    return f"{value:.{digits}f}"


def figure_rows(client, reference):
    """(what, tickwhistle, reference) rows of the main table."""
    mine, theirs = flat(client), flat(reference)

    def row(what, name, digits=3):
        return what, _number(mine.get(name), digits), _number(theirs.get(name), digits)

    def clicks(stretch):
        def shown(names):
            if f"{stretch}_clicks" not in names:
                return "–"
            return f"{names[f'{stretch}_clicks']} of {names[f'{stretch}_expected']}"

        return shown(mine), shown(theirs)

    rows = [row("sink's clock against the monotonic clock (ppm)", "sink_ppm", 1),
            row("stretches the sink skipped, in all (ms)", "sink_skipped", 1),
            ("device at rest when the first tempo came (a fresh stream)",
             _yes_no(client.get("rested_at_tempo")), "–"),
            ("clicks heard at 120 bpm", *clicks("slow"))]
    for share in ("p50", "p99", "max"):
        rows.append(row(f"interval error {share} at 120 bpm (ms)", f"slow_{share}"))
    rows += [
        row("grid error max at 120 bpm (ms)", "slow_grid"),
        row("tick-to-sound error median at 120 bpm (ms)", "slow_error", 2),
        row("tick-to-sound error spread at 120 bpm (ms)", "slow_spread"),
        ("clicks heard at 600 bpm", *clicks("fast")),
        row("interval error p99 at 600 bpm (ms)", "fast_p99"),
        row("interval error max at 600 bpm (ms)", "fast_max"),
        row("grid error max at 600 bpm (ms)", "fast_grid"),
        row("tick-to-sound error median at 600 bpm (ms)", "fast_error", 2),
        row("tick-to-sound error spread at 600 bpm (ms)", "fast_spread"),
        row("clicks after \"off\"", "after_off"),
        row("CPU at 120 bpm (% of one core)", "cpu_slow", 2),
        row("CPU at 600 bpm (% of one core)", "cpu_fast", 2),
        row("CPU from \"off\" to the device's rest (% of one core)", "cpu_stopping", 2),
        row("CPU while stopped, device at rest (% of one core)", "cpu_stopped", 2),
        row("peak RSS (MiB)", "rss", 1),
    ]
    ratio = judge(client, reference).get("cpu_ratio", {}).get("value")
    rows.append(("CPU at 120 bpm, tickwhistle / reference", _number(ratio, 2), "1"))
    path, floor = client.get("instruction_path"), reference.get("instruction_path")
    if path:
        rows.append((f"{path['lines']:,} code-6 frames printed into a pipe (ms; reference: awk)",
                     _number(path["ms"], 1), _number(floor["ms"], 1) if floor else "–"))
        rows.append(("  lines per second", f"{path['lines_per_second']:,.0f}",
                     f"{floor['lines_per_second']:,.0f}" if floor else "–"))
    return rows


def _yes_no(flag):
    return "–" if flag is None else ("yes" if flag else "no")


def _first_clicks(figures, count):
    """The beat figures of a stretch's first `count` clicks, as a load run's are given."""
    latencies = figures.get("latencies_ms", [])[:count]
    if not latencies:
        return {}
    sizes = [abs(error) for error in figures.get("interval_errors_ms", [])[:count - 1]]
    shown = {"clicks": len(latencies), "expected": count,
             "error_median_ms": median(latencies) + RECORDER_BLOCK_MS,
             "latency_spread_ms": max(latencies) - min(latencies)}
    if sizes:
        shown["interval_error_ms"] = {"p50": percentile(sizes, 0.50),
                                      "p99": percentile(sizes, 0.99), "max": max(sizes)}
    return shown


def load_rows(client):
    """(what, real-time, without real-time, quiet) rows of the load runs' table, the last
    column the quiet run's first as many clicks; none without load runs."""
    loads = client.get("load", {})
    if not loads:
        return []
    names = flat(client)
    count = max(load["slow"].get("expected", 0) for load in loads.values())
    quiet = {"slow": _first_clicks(client.get("slow", {}), count),
             "rested_at_tempo": client.get("rested_at_tempo")}
    # In the order of the header, whatever order the data were saved in.
    columns = {**{kind: loads.get(kind, {}) for kind, _ in LOADS}, "quiet": quiet}
    _stretch_names(names, "load_quiet", quiet["slow"])

    def row(what, name, digits=3):
        return (what, *(_number(names.get(f"load_{kind}_{name}"), digits) for kind in columns))

    def scheduling(policy, priority):
        return POLICIES.get(policy, str(policy)) + (f" {priority}" if priority else "")

    def clicks(kind):
        if f"load_{kind}_clicks" not in names:
            return "–"
        return f"{names[f'load_{kind}_clicks']} of {names[f'load_{kind}_expected']}"

    def thread_rows(thread, what):
        def cells(show):
            return tuple(show(seen[thread]) if thread in seen else "–" for seen in
                         (column.get("threads", {}) for column in columns.values()))

        return [(f"{what}: scheduling",
                 *cells(lambda seen: scheduling(seen["policy"], seen["priority"]))),
                (f"{what}: waits for a core, all (ms)",
                 *cells(lambda seen: _number(seen["wait_ms"], 1))),
                (f"{what}: waits for a core, mean per run (ms)",
                 *cells(lambda seen: _number(seen["wait_ms_per_run"], 3)))]

    def sampled(show):
        return tuple(show(column["mixer_waits"]) if "mixer_waits" in column else "–"
                     for column in columns.values())

    def share(name):
        return sampled(lambda waits: _number(waits["shares_percent"].get(name), 2))

    return [*(row for thread, what in THREADS for row in thread_rows(thread, what)),
            ("tw-mixer sampled: in a futex, a lock's wait (% of samples)", *share("futex")),
            ("tw-mixer sampled: in poll or ppoll, the device's wait (%)", *share("poll")),
            ("tw-mixer sampled: running or runnable (%)", *share("running")),
            ("tw-mixer sampled: in another call (%)", *share("other")),
            ("  those calls, most first", *sampled(_other_calls)),
            ("tw-mixer sampled: longest run of samples in a futex (ms)",
             *sampled(lambda waits: _number(waits["longest_futex_ms"], 1))),
            ("  when (s after the tempo)",
             *sampled(lambda waits: _number(waits.get("longest_futex_at_s"), 1))),
            ("sampler: samples, and a second",
             *sampled(lambda waits: f"{waits['samples']:,}, {_number(waits['rate_hz'], 0)}")),
            ("sampler: gap between samples p50 / p99 / max (ms)",
             *sampled(lambda waits: " / ".join(_number(waits["gap_ms"][share], 2)
                                               for share in ("p50", "p99", "max")))),
            ("  the widest gap, when (s after the tempo)",
             *sampled(lambda waits: _number(waits.get("widest_gap_at_s"), 1))),
            ("sampler: its own CPU (% of one core)",
             *sampled(lambda waits: _number(waits["own_cpu_percent"], 1))),
            row("machine's cores busy (%)", "machine_busy_percent", 0),
            row("build rounds finished", "build_rounds"),
            ("device at rest when the tempo came (a fresh stream)",
             *(_yes_no(column.get("rested_at_tempo")) for column in columns.values())),
            ("clicks heard", *(clicks(kind) for kind in columns)),
            row("interval error p50 (ms)", "p50"),
            row("interval error p99 (ms)", "p99"),
            row("interval error max (ms)", "max"),
            row("tick-to-sound error median (ms)", "error", 2),
            row("tick-to-sound error spread (ms)", "spread"),
            row("underruns at the sound server", "underruns")]


def _other_calls(waits):
    """The calls other than a futex, poll and running, by name, with their share (%)."""
    counts, total = waits["counts"], sum(waits["counts"].values())
    others = sorted(((count, call) for call, count in counts.items()
                     if call not in (*LOCK, *DEVICE, RUNNING)), reverse=True)
    return ", ".join(f"{SYSCALL_NAMES.get(call, call)} {100.0 * count / total:.1f}"
                     for count, call in others[:3]) or "none"


# The threads whose waits the load runs watch, and what they are.
THREADS = (("tw-mixer", "tw-mixer"), ("threaded-ml", "pulse plugin's threaded-ml"),
           ("null-sink", "PulseAudio's null-sink"))
# sched_setscheduler's policies by number, as /proc shows them.
POLICIES = {0: "SCHED_OTHER", 1: "SCHED_FIFO", 2: "SCHED_RR", 3: "SCHED_BATCH", 5: "SCHED_IDLE"}


def _with_unit(text, unit):
    if not unit or text == "–":
        return text
    return f"{text}{unit}" if unit == "×" else f"{text} {unit}"


def _bound(verdict):
    return "≤ " + _with_unit(_number(verdict["bound"], 2), verdict.get("unit", ""))


def _measured(verdict):
    return _with_unit(_number(verdict["value"]), verdict.get("unit", ""))


def target_rows(verdicts):
    return [(v["what"], _bound(v), _measured(v), "met" if v["met"] else "MISSED")
            for v in verdicts.values()]


# The groups of targets the summary counts, by the start of their keys: (start, name); the
# stack, recovery and stall groups are named by their route.
QUIET_GROUP = "the quiet beat on PulseAudio, 120 and 600 bpm, CPU and memory"
LOAD_GROUP = "the beat beside a parallel build, real-time mixer"
MEDIANS_GROUP = "the routes whose time is judged, together"


def _group(key, client):
    if key.startswith("load_"):
        return LOAD_GROUP
    for section, what in FIRST_SECONDS_GROUPS:
        for route, run in client.get(section, {}).items():
            if key.startswith(f"{section}_{route}_"):
                return f"{what} on {run['label']}"
    if key == "stack_medians":
        return MEDIANS_GROUP
    for section, what in (("recovery", "recovery"), ("stall", "stalls")):
        for route, run in client.get("recovery" if section == "recovery" else "stalls",
                                     {}).items():
            if key.startswith(f"{section}_{route}_"):
                return f"{what} on {run['label']}"
    for route, figures in client.get("stacks", {}).items():
        if key.startswith(f"{route}_"):
            return f"the beat on {figures['label']}"
    return QUIET_GROUP


def read_causes(path):
    """The one-line causes of missed targets: (key pattern, cause) from lines "pattern: cause";
    lines starting with # are notes."""
    causes = []
    with open(path, encoding="utf-8") as text:
        for line in text:
            line = line.strip()
            if line and not line.startswith("#") and ":" in line:
                pattern, cause = line.split(":", 1)
                causes.append((pattern.strip(), cause.strip()))
    return causes


def _cause(key, verdict, causes):
    # A figure missing may be a click that never came back within its bound, which a note
    # explains; only where none does is it taken for a figure not measured.
    for pattern, cause in causes or []:
        if fnmatch.fnmatchcase(key, pattern):
            return cause
    if verdict["value"] is None:
        return "not measured in this run (no click where the figure is taken)."
    return "not found yet (see the notes at the end)"


def _versions(context):
    versions = context.get("versions")
    if not versions:
        return ""
    return ", ".join(f"{name} {version}" for name, version in versions.items())


def summary(client, reference, context, causes=None):
    """What a newcomer reads first: what was measured, on what, against what, and each target
    met or missed, a missed one with its cause in a line."""
    verdicts = judge(client, reference)
    groups = {}
    for key, verdict in verdicts.items():
        groups.setdefault(_group(key, client), []).append((key, verdict))
    met = sum(1 for verdict in verdicts.values() if verdict["met"])
    whole = [f"{name} ({len(members)})" for name, members in groups.items()
             if all(verdict["met"] for _, verdict in members)]
    missed = [(name, key, verdict) for name, members in groups.items()
              for key, verdict in members if not verdict["met"]]
    versions = _versions(context)
    lines = [
        "## Summary",
        "",
        "- **What**: how well the client keeps the beat as it is heard. Its clicks are recorded "
        f"from a sound server's null sink and found in the recording: "
        f"{context.get('slow_seconds', 0):g} s at 120 bpm and {context.get('fast_seconds', 0):g} s "
        f"at 600 bpm on PulseAudio, {context.get('load_seconds', 0):g} s at 120 bpm beside a "
        f"parallel build of the project, {context.get('stack_seconds', 0):g} s on each sound "
        "route (PulseAudio; PipeWire through its own ALSA plugin at graph periods of 256 to 4096 "
        "frames, and through the pulse plugin), and the beat while the sound server restarts, "
        "moves the stream or is held off; client starts with nothing recording the sink, the "
        "first tempo sent with the welcome, sound server restarts in a row and a server "
        "stopped for seconds; besides, CPU, memory and how fast printed lines "
        "pass." + (" **This is a short run: its figures say little.**"
                          if context.get("short") else ""),
        f"- **Which client**: {context['revision']}, measured {context['date']}.",
        f"- **On**: {context['machine']}" + (f"; {versions}" if versions else "") + ".",
        "- **Against**: aplay playing a track in which the same click lies exactly every 500 ms, "
        "through PulseAudio as the client's quiet run and recorded the same way, so that what it "
        "shows is the measurement's own floor; awk for the printed lines.",
        "- **Words**: the *interval error* is how far the time between two clicks is off the "
        "beat; the *tick-to-sound error* is when a click is heard minus when it was due; its "
        "*spread* is the largest minus the smallest over a run (all in ms).",
        "",
        f"**{met} of {len(verdicts)} targets met.**",
    ]
    if whole:
        lines += ["", "Met in full (targets): " + "; ".join(whole) + "."]
    if missed:
        lines += ["", "Missed, with what was measured, the bound and why:", ""]
        lines += [f"- {name}: {_short_what(verdict['what'])}: {_measured(verdict)}, bound "
                  f"{_bound(verdict)}. Why: {_cause(key, verdict, causes)}"
                  for name, key, verdict in missed]
    lines += ["", "Every target with its figure is under \"Targets\"; the notes at the end say "
              "what was found where targets are missed."]
    return "\n".join(lines)


def _short_what(what):
    """A target's description without its route, which the summary's group names."""
    return what.split(": ", 1)[1] if what.startswith(("PulseAudio: ", "PipeWire, ")) else what


def markdown_table(header, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]

    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"

    return "\n".join([line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|",
                      *[line(row) for row in rows]])


def tables(client, reference):
    verdicts = judge(client, reference)
    return (markdown_table(("figure", "tickwhistle", "reference"),
                           figure_rows(client, reference)),
            markdown_table(("target", "bound", "measured", ""), target_rows(verdicts)))


def load_table(client):
    rows = load_rows(client)
    if not rows:
        return "(no load runs in these data)"
    table = markdown_table(("at 120 bpm", *(f"under load, {what}" for _, what in LOADS),
                            "quiet, its first clicks"), rows)
    unmeasured = client.get("load_unmeasured", {})
    notes = [f"Not measured, under load, {what}: {unmeasured[kind]}." for kind, what in LOADS
             if kind in unmeasured]
    return "\n\n".join([table, *notes])


def stack_table(client):
    stacks = client.get("stacks", {})
    if not stacks:
        return "(no sound stack runs in these data)"

    def cells(show):
        return tuple(show(figures) for figures in stacks.values())

    def number(path, digits=3, part=_settled):
        return lambda figures: _number(_figure(part(figures), path), digits)

    def early(path, digits=3):
        return number(path, digits, lambda figures: figures.get("early", {}))

    def clicks(part):
        def shown(figures):
            stretch = part(figures)
            return f"{stretch.get('clicks', 0)} of {stretch.get('expected', 0)}"

        return shown

    def lead(figures):
        found = figures.get("lead_ms")
        if not found:
            return "–"
        return (f"{(found['low'] + found['high']) / 2:.1f} ± "
                f"{(found['high'] - found['low']) / 2:.1f}")

    def timed(text):
        return lambda figures: text(figures) if _timed(figures) else "(not judged)"

    def errors_range(figures):
        errors = figures.get("early", {}).get("errors_ms", [])
        return f"{min(errors):+.2f} to {max(errors):+.2f}" if errors else "–"

    rows = [("sink's clock against the monotonic clock (ppm)",
             *cells(number(("sink_ppm",), 1, dict))),
            ("stretches the sink skipped, in all (ms)",
             *cells(lambda figures: _number(_skipped_ms(figures), 1))),
            ("recording arrived every (ms, median)",
             *cells(number(("arrival_period_ms",), 1, dict))),
            ("recording chain's offset, taken off (ms)",
             *cells(number(("chain_offset_ms",), 2, dict))),
            ("  its marks' scatter (ms)", *cells(number(("chain_scatter_ms",), 2, dict))),
            ("the stream's node.latency, as PipeWire lists it: before the tempo, at the end",
             *cells(_node_latencies)),
            ("lead: how early a tick is handed over (ms)", *cells(lead)),
            (f"first {EARLY:g} s: clicks heard", *cells(clicks(lambda f: f.get("early", {})))),
            (f"first {EARLY:g} s: interval error max (ms)",
             *cells(early(("interval_error_ms", "max")))),
            (f"first {EARLY:g} s: tick-to-sound errors (ms)", *cells(timed(errors_range))),
            ("then: clicks heard", *cells(clicks(_settled))),
            ("then: interval error p50 (ms)", *cells(number(("interval_error_ms", "p50")))),
            ("then: interval error p99 (ms)", *cells(number(("interval_error_ms", "p99")))),
            ("then: interval error max (ms)", *cells(number(("interval_error_ms", "max")))),
            ("then: grid error max (ms)", *cells(number(("grid_error_max_ms",)))),
            ("then: tick-to-sound error median (ms)",
             *cells(number(("error_median_ms",), 2))),
            ("then: tick-to-sound error spread (ms)", *cells(number(("latency_spread_ms",)))),
            ("its time judged", *cells(lambda figures: "yes" if _timed(figures) else "no"))]
    return markdown_table(("at 120 bpm", *cells(lambda figures: figures["label"])), rows)


# The recovery's targets: (name, what, bound, unit).
RECOVERY_TARGETS = [
    ("first_click", "from the server answering again to the first click", 1.0, "s"),
    ("settled", "after a restart, from 2 s on: largest click error", 1.0, "ms"),
    ("lost", "after a restart: clicks lost or doubled beyond the beats due while no device "
     "played", 0, "clicks"),
    ("moved", "after the move to another sink, from 2 s on: largest click error", 1.0, "ms"),
    ("away_tempo", "CPU while the server is away, a tempo in force", 0.2, "% of a core"),
    ("away_rest", "CPU while the server is away, no tempo", 0.2, "% of a core"),
]
# How long the clicks may stay more than 1 ms off their due times after a stall (s).
STALL_BOUND = 2.0


def _worst(values):
    """The largest of the values, or None where one of them could not be measured (a window
    with no click in it)."""
    return None if not values or any(value is None for value in values) else max(values)


def _lost_beyond(restart):
    """Clicks lost or doubled after a restart beyond the beats due while no device played: the
    beats missing after the first click, the doubled ones, and of the beats due from "Sound is
    back" to the first click all but one (a lead is shorter than a beat, so only the first of
    them can come too soon to be placed)."""
    return (restart["missing"] + restart["doubled"]
            + max(0, (restart.get("due_since_back") or 0) - 1))


def recovery_verdicts(client):
    verdicts = {}
    for key, run in client.get("recovery", {}).items():
        restarts = run["restarts"]
        values = {
            "first_click": _worst([restart["first_s"] for restart in restarts]),
            "settled": _worst([restart["settled_max_ms"] for restart in restarts]),
            "lost": (sum(_lost_beyond(restart) for restart in restarts) if restarts else None),
            "moved": run["move"]["settled_max_ms"],
            "away_tempo": run["away"]["with_tempo"]["cpu_percent"],
            "away_rest": run["away"]["without_tempo"]["cpu_percent"],
        }
        for name, what, bound, unit in RECOVERY_TARGETS:
            value = values[name]
            verdicts[f"recovery_{key}_{name}"] = {
                "what": f"{run['label']}: {what}", "bound": bound, "unit": unit, "value": value,
                "met": value is not None and value <= bound}
    return verdicts


def stall_verdicts(client):
    verdicts = {}
    for key, run in client.get("stalls", {}).items():
        for stall in run["stalls"]:
            value = stall["off_for_s"] if stall["back"] else None
            verdicts[f"stall_{key}_{stall['stall_ms']:g}"] = {
                "what": f"{run['label']}: after a stall of {stall['stall_ms']:g} ms, clicks more "
                        "than 1 ms off their due times for",
                "bound": STALL_BOUND, "unit": "s", "value": value,
                "met": value is not None and value <= STALL_BOUND}
    return verdicts


# The client's first seconds and the sound server's harder faults, judged per route: (section,
# what the summary groups its targets under).
FIRST_SECONDS_GROUPS = (("starts", "starts"), ("first_tempo", "the first tempo"),
                        ("restarts", "restarts in a row"), ("frozen", "a frozen server"))
# From the server answering again (a restart) or going on (a thaw) to the first click on its
# place and to "Sound is back"; from the freeze to "Sound lost" (the client's rule for a stream
# that plays is its buffer and 500 ms).
BACK_BOUND = 1.0
NOTICE_BOUND = 1.0
# A click within this of its due time is on its place.
ON_GRID_MS = 1.0


def _missed_before_first(trial):
    """Beats of the tempo's grid, anchored where the client carried the tempo out, due before
    the first click and not heard."""
    beat = trial["first_beat"]
    return None if beat is None else max(0, beat - 1)


def _first_on_grid(judged):
    """From the change to the first click within ON_GRID_MS of its due time (s), or None."""
    return next((since for since, error in judged["clicks"] if abs(error) <= ON_GRID_MS), None)


def first_seconds_verdicts(client):
    verdicts = {}

    def add(key, what, bound, unit, value):
        verdicts[key] = {"what": what, "bound": bound, "unit": unit, "value": value,
                         "met": value is not None and value <= bound}

    for key, run in client.get("starts", {}).items():
        add(f"starts_{key}_lost", f"{run['label']}: client starts, nothing recording the sink, "
            f"that said \"Sound lost\" in their first {run['window_s']:g} s (of "
            f"{len(run['starts'])})", 0, "starts", sum(1 for start in run["starts"]
                                                         if start["lost"]))
    for key, run in client.get("first_tempo", {}).items():
        missed = [_missed_before_first(trial) for trial in run["trials"]]
        add(f"first_tempo_{key}_missed", f"{run['label']}: the tempo sent with the welcome, "
            f"beats missed before its first click ({len(missed)} starts)", 0, "beats",
            None if not missed or None in missed else sum(missed))
    for key, run in client.get("restarts", {}).items():
        restarts = run["restarts"]
        add(f"restarts_{key}_first_click", f"{run['label']}: {len(restarts)} restarts in a row, "
            "from the server answering again to the first click, the slowest", BACK_BOUND, "s",
            _worst([restart["first_s"] for restart in restarts]))
        add(f"restarts_{key}_back", f"{run['label']}: {len(restarts)} restarts in a row, from "
            "the server answering again to \"Sound is back\", the slowest", BACK_BOUND, "s",
            _worst([restart["back_said_s"] for restart in restarts]))
    for key, run in client.get("frozen", {}).items():
        frozen = run["frozen"]
        add(f"frozen_{key}_noticed", f"{run['label']}: server stopped for "
            f"{frozen['frozen_s']:.0f} s, from its stop to \"Sound lost\"", NOTICE_BOUND, "s",
            frozen["noticed_s"])
        add(f"frozen_{key}_first_click", f"{run['label']}: server stopped for "
            f"{frozen['frozen_s']:.0f} s, from its thaw to the first click", BACK_BOUND, "s",
            frozen["first_s"])
    return verdicts


def _routes_table(runs, rows):
    return markdown_table(("", *(run["label"] for run in runs)), rows)


def starts_table(client):
    runs = list(client.get("starts", {}).values())
    if not runs:
        return "(no start runs in these data)"

    def cells(show):
        return tuple(show(run) for run in runs)

    def lost(only_tempo):
        def shown(run):
            picked = [start for start in run["starts"] if start["with_tempo"] or not only_tempo]
            return f"{sum(1 for start in picked if start['lost'])} of {len(picked)}"

        return shown

    def lines(run):
        said = [f"start {number + 1}: {_mark(line)} {at:.2f}"
                for number, start in enumerate(run["starts"]) for at, line in start["said"]]
        return "; ".join(said) or "none"

    rows = [("starts (every other with the tempo 120 sent with the welcome)",
             *cells(lambda run: str(len(run["starts"])))),
            ("standard error read for (s after the launch)",
             *cells(lambda run: _number(run["window_s"], 1))),
            ("connected after the launch (s, the slowest)",
             *cells(lambda run: _number(max(start["connected_s"] for start in run["starts"]),
                                        3))),
            ("starts that said \"Sound lost\"", *cells(lost(False))),
            ("  of those with a tempo", *cells(lost(True))),
            ("starts that said anything on standard error",
             *cells(lambda run: f"{sum(1 for start in run['starts'] if start['said'])} of "
                                f"{len(run['starts'])}")),
            ("  what, when (s after the launch; L lost, B back, ? other)", *cells(lines))]
    return _routes_table(runs, rows)


def _mark(line):
    return "B" if line == BACK.decode() else "L" if LOST.fullmatch(line.encode()) else "?"


def first_tempo_table(client):
    runs = list(client.get("first_tempo", {}).values())
    if not runs:
        return "(no first-tempo runs in these data)"

    def cells(show):
        return tuple(show(run) for run in runs)

    def each(name, digits, scale=1.0):
        return lambda run: ", ".join(
            _number(None if trial[name] is None else trial[name] * scale, digits)
            for trial in run["trials"])

    def on_one_grid(run):
        # Every later click against the first one's place on the grid: one period apart each.
        spread = [abs(error - trial["clicks"][0][1]) for trial in run["trials"]
                  for _, error in trial["clicks"][1:]]
        return _number(max(spread), 2) if spread else "–"

    rows = [("starts", *cells(lambda run: str(len(run["trials"])))),
            ("the welcome and tempo sent after the launch (s, each)",
             *cells(each("launched_to_sent_s", 3))),
            ("the client's answer after they were sent (ms, each)",
             *cells(each("answer_after_send_ms", 2))),
            ("the tempo carried out after they were sent (ms, each)",
             *cells(each("processed_after_send_ms", 1))),
            ("first click after they were sent (s, each)",
             *cells(lambda run: ", ".join(
                 _number(None if trial["first_after_send_ms"] is None else
                         trial["first_after_send_ms"] / 1000.0 + PERIOD_S, 3)
                 for trial in run["trials"]))),
            ("  its error against one period after the sending (ms, each)",
             *cells(each("first_after_send_ms", 1))),
            ("  its error against one period after the tempo was carried out (ms, each)",
             *cells(each("first_error_ms", 2))),
            ("beats due before it and missed, in all",
             *cells(lambda run: _number(_worst_sum([_missed_before_first(trial)
                                                    for trial in run["trials"]])))),
            ("later clicks off the first one's place on the grid, the most (ms)",
             *cells(on_one_grid)),
            ("recording chain's offset, taken off (ms, each)", *cells(each("chain_offset_ms", 2))),
            ("starts that said anything on standard error",
             *cells(lambda run: str(sum(1 for trial in run["trials"] if trial["stderr"]))))]
    return _routes_table(runs, rows)


def _worst_sum(values):
    return None if not values or None in values else sum(values)


def restarts_table(client):
    runs = list(client.get("restarts", {}).values())
    if not runs:
        return "(no runs of restarts in a row in these data)"

    def cells(show):
        return tuple(show(run) for run in runs)

    def restart(index, show):
        return lambda run: (show(run["restarts"][index]) if index < len(run["restarts"])
                            else "–")

    def holds(index):
        return restart(index, lambda r: f"{r['holds'][0]}, {r['holds'][1]}, {r['holds'][2]:.1f}")

    rows = [("recording chain's offset, each new recorder heard through it (ms)",
             *cells(lambda run: _number(run["chain"]["offset_ms"], 2))),
            ("before the first restart: click errors (ms)",
             *cells(lambda run: _range(run["before"]["errors_ms"]))),
            ("server away, from its stop to answering again (s, the longest)",
             *cells(lambda run: _number(max(r["down_s"] for r in run["restarts"]), 2)
                    if run["restarts"] else "–"))]
    for index in range(max(len(run["restarts"]) for run in runs)):
        rows += [(f"restart {index + 1}: first click, \"Sound is back\" (s after answering)",
                  *cells(restart(index, lambda r: (
                      f"{_number(r['first_s'], 3)}, {_number(r['back_said_s'], 3)}")))),
                 (f"restart {index + 1}: first click's error, first on its place (ms, s)",
                  *cells(restart(index, lambda r: (
                      f"{_number(r['first_error_ms'], 2)}, {_number(_first_on_grid(r), 3)}")))),
                 (f"restart {index + 1}: settled clicks against before the first restart (ms)",
                  *cells(restart(index, lambda r: _number(r["moved_ms"], 2))))]
    rows += [("clicks lost, doubled after the restarts, in all",
              *cells(lambda run: f"{sum(r['missing'] for r in run['restarts'])}, "
                                 f"{sum(r['doubled'] for r in run['restarts'])}")),
             ("descriptors, threads, resident MiB after restart 2", *cells(holds(1))),
             ("  after the last", *cells(holds(-1))),
             ("lines on standard error: sound lost, sound back",
              *cells(lambda run: f"{run['told']['lost_lines']}, {run['told']['back_lines']}"))]
    return _routes_table(runs, rows)


def frozen_table(client):
    runs = list(client.get("frozen", {}).values())
    if not runs:
        return "(no frozen-server runs in these data)"

    def cells(show):
        return tuple(show(run) for run in runs)

    def figure(name, digits=3):
        return lambda run: _number(run["frozen"][name], digits)

    rows = [("server stopped (SIGSTOP to SIGCONT, s)", *cells(figure("frozen_s", 2))),
            ("before it: click errors (ms)",
             *cells(lambda run: _range(run["before"]["errors_ms"]))),
            ("\"Sound lost\" after the stop (s)", *cells(figure("noticed_s"))),
            ("\"Sound is back\" after the thaw (s)", *cells(figure("back_said_s"))),
            ("first click after the thaw (s)", *cells(figure("first_s"))),
            ("  its error (ms)", *cells(figure("first_error_ms", 2))),
            ("first click on its place (within 1 ms) after the thaw (s)",
             *cells(lambda run: _number(_first_on_grid(run["frozen"])))),
            ("clicks heard while stopped", *cells(figure("while_frozen"))),
            ("after the thaw: clicks lost, doubled",
             *cells(lambda run: f"{run['frozen']['missing']}, {run['frozen']['doubled']}")),
            ("after the thaw, from 2 s on: largest error (ms)",
             *cells(figure("settled_max_ms"))),
            ("recording chain's offset before the freeze, measured again after the beat (ms)",
             *cells(lambda run: f"{_number(run['chains'][0]['offset_ms'], 2)}, "
                                f"{_number(run['frozen'].get('chain_after_ms'), 2)}")),
            ("stretches the sink skipped while stopped and just after (ms, in all)",
             *cells(lambda run: _number(run["frozen"].get("sink_skipped_ms"), 1))),
            ("lines on standard error: sound lost, sound back",
             *cells(lambda run: f"{run['told']['lost_lines']}, {run['told']['back_lines']}"))]
    return _routes_table(runs, rows)


def recovery_table(client):
    recovery = client.get("recovery", {})
    if not recovery:
        return "(no recovery runs in these data)"
    runs = list(recovery.values())

    def cells(show):
        return tuple(show(run) for run in runs)

    def restart(index, show):
        return lambda run: (show(run["restarts"][index]) if index < len(run["restarts"])
                            else "–")

    def away(which, name, digits=3):
        return lambda run: _number(run["away"][which][name], digits)

    rows = [("recording chains' offsets, each sink and server (ms)",
             *cells(lambda run: ", ".join(f"{chain['offset_ms']:.2f}" for chain in run["chains"]))),
            ("  their marks' scatter, the most (ms)",
             *cells(lambda run: _number(max(chain["scatter_ms"] for chain in run["chains"]), 2))),
            ("before the first restart: click errors, median (ms)",
             *cells(lambda run: _number(median(run["before"]["errors_ms"]), 2)
                    if run["before"]["errors_ms"] else "–")),
            ("  their range (ms)", *cells(lambda run: _range(run["before"]["errors_ms"])))]
    for index in range(max(len(run["restarts"]) for run in runs)):
        name = f"restart {index + 1}"
        rows += [
            (f"{name}: server away (s)", *cells(restart(index, lambda r: _number(r["down_s"], 2)))),
            (f"{name}: \"Sound lost\" after the server was told to end (s)",
             *cells(restart(index, lambda r: _number(r.get("noticed_s"), 3)))),
            (f"{name}: \"Sound is back\" after it answered again (s)",
             *cells(restart(index, lambda r: _number(r.get("back_said_s"), 3)))),
            (f"{name}: answering again to the first click (s)",
             *cells(restart(index, lambda r: _number(r["first_s"], 3)))),
            (f"{name}: the first click's error (ms)",
             *cells(restart(index, lambda r: _number(r["first_error_ms"], 2)))),
            (f"{name}: beats due while no device played",
             *cells(restart(index, lambda r: _number(r["unplayed"])))),
            (f"{name}: beats due from \"Sound is back\" to the first click",
             *cells(restart(index, lambda r: _number(r.get("due_since_back"))))),
            (f"{name}: clicks lost beyond those, doubled",
             *cells(restart(index, lambda r: f"{r['missing']}, {r['doubled']}"))),
            (f"{name}: largest error from 2 s on (ms)",
             *cells(restart(index, lambda r: _number(r["settled_max_ms"], 3)))),
            (f"{name}: clicks more than 1 ms off until (s after it)",
             *cells(restart(index, _off_for)))]
    def move(show):
        return cells(lambda run: show(run["move"]))

    rows += [("moved: the first click's error (ms)",
              *move(lambda m: _number(m["first_error_ms"], 2))),
             ("moved: clicks lost, doubled", *move(lambda m: f"{m['missing']}, {m['doubled']}")),
             ("moved: largest error from 2 s on (ms)",
              *move(lambda m: _number(m["settled_max_ms"], 3))),
             ("moved: clicks more than 1 ms off until (s after it)", *move(_off_for)),
             ("server away, a tempo in force: CPU (% of one core)",
              *cells(away("with_tempo", "cpu_percent"))),
             ("  the same by the process's clock ticks (%)",
              *cells(away("with_tempo", "cpu_percent_ticks", 2))),
             ("server away, no tempo: CPU (% of one core)",
              *cells(away("without_tempo", "cpu_percent"))),
             ("  the same by the process's clock ticks (%)",
              *cells(away("without_tempo", "cpu_percent_ticks", 2))),
             ("threads seen while away", *cells(lambda run: str(max(
                 run["away"][which]["threads_seen"]
                 for which in ("with_tempo", "without_tempo"))))),
             ("lines on standard error: sound lost, sound back",
              *cells(lambda run: f"{run['told']['lost_lines']}, {run['told']['back_lines']}")),
             ("  when (s after the tempo; L lost, B back)", *cells(_said))]
    return markdown_table(("at 120 bpm", *cells(lambda run: run["label"])), rows)


def _said(run):
    return " ".join(f"{_mark(line)} {at:.1f}" for at, line in run.get("said", [])) or "–"


def _off_for(judged):
    if not judged["clicks"]:
        return "no click"
    return _number(judged["off_for_s"], 2) + ("" if judged["back"] else " (not back)")


def _range(values):
    return f"{min(values):+.2f} to {max(values):+.2f}" if values else "–"


def stall_table(client):
    stalls = client.get("stalls", {})
    if not stalls:
        return "(no stall runs in these data)"
    rows = []
    for run in stalls.values():
        errors = run["before"]["errors_ms"]
        for stall in run["stalls"]:
            rows.append((run["label"], f"{stall['stall_ms']:g}", _number(stall["held_ms"], 1),
                         _number(stall["sink_skipped_ms"], 1), _range(errors),
                         _number(stall["largest_ms"], 2), _off_for(stall),
                         _number(stall.get("off_from_before_s"), 2),
                         f"{stall['missing']}, {stall['doubled']}"))
    return markdown_table(("stack", "stall (ms)", "held off (ms)", "sink skipped (ms)",
                           "errors before (ms)", "largest error after (ms)",
                           "more than 1 ms off their due times until (s)",
                           "more than 1 ms off where they were before, until (s)",
                           "lost, doubled"), rows)


def pause_rows(client, reference):
    """(section, stretches the sinks skipped, in all, the largest) for every section that ran,
    and the reference's intervals: an exact track, so any interval off is the host's or the
    sink's."""
    sections = []
    if "slow" in client:
        sections.append(("quiet run", client.get("sink_skipped") or []))
    for kind, what in LOADS:
        if kind in client.get("load", {}):
            sections.append((f"under load, {what}", client["load"][kind]["sink_skipped"] or []))
    for name, section in (("stacks", "stacks"), ("recovery", "recovery"),
                          ("restarts in a row", "restarts"), ("frozen", "frozen"),
                          ("stalls", "stalls")):
        for run in client.get(section, {}).values():
            sections.append((f"{name}: {run['label']}", run.get("sink_skipped") or []))
    if reference:
        sections.append(("reference (aplay)", reference.get("sink_skipped") or []))
    rows = [(section, str(len(skipped)), _number(sum(ms for _, ms in skipped), 1),
             _number(max((ms for _, ms in skipped), default=0.0), 1), _where(skipped))
            for section, skipped in sections]
    intervals = reference.get("slow", {}).get("interval_errors_ms", []) if reference else []
    return rows, intervals


def _where(skipped):
    """Where the longest few stretches lay: s after the tempo (recovery, stalls; floats), or
    into the recording (the other runs, which keep the recorded frame; integers)."""
    longest = sorted(skipped, key=lambda stretch: -stretch[1])[:3]
    return ", ".join(f"{at:.1f} s" if isinstance(at, float) else f"{at / RATE:.1f} s rec."
                     for at, _ in longest) or "–"


def pause_table(client, reference):
    rows, intervals = pause_rows(client, reference)
    if not rows:
        return "(no runs in these data)"
    table = markdown_table(("section", "stretches the sinks skipped", "in all (ms)",
                            "the longest (ms)",
                            "where: s after the tempo, or into the recording (rec.)"), rows)
    if intervals:
        off = [abs(error) for error in intervals if abs(error) > 1.0]
        table += (f"\n\nThe reference's exact track: {len(off)} of {len(intervals)} intervals "
                  f"more than 1 ms off, the largest {max(abs(e) for e in intervals):.2f} ms.")
    return table


def recovery_plots(client):
    return [f"beat-recovery-{key}.png" for key in client.get("recovery", {})]


def stall_plots(client):
    return [f"beat-stalls-{key}.png" for key in client.get("stalls", {})]


def _node_latencies(figures):
    listed = figures.get("node_latency")
    if not isinstance(listed, list):  # data from before the tempo's was listed too
        listed = [None, listed]
    return ", ".join(latency or "–" for latency in listed) if any(listed) else "–"


def stack_plots(client):
    """The file names of the sound stacks' plots, in the order of the table's columns."""
    return [f"beat-stack-{key}.png" for key in client.get("stacks", {})]


def bench_line(client, reference, context):
    """One line of JSON that holds every figure, for whatever reads the output after us."""

    def without_series(run):
        if isinstance(run, list):
            return [without_series(value) for value in run]
        if not isinstance(run, dict):
            return run
        return {key: without_series(value) for key, value in run.items() if key not in SERIES}

    verdicts = judge(client, reference)
    return "BENCH " + json.dumps({
        "context": context, "tickwhistle": without_series(client),
        "reference": without_series(reference),
        "targets": {key: {"value": v["value"], "bound": v["bound"], "unit": v.get("unit", ""),
                          "met": v["met"]} for key, v in verdicts.items()},
    }, sort_keys=True)


def write_data(client, reference, context, path):
    """Every figure with its per-click series, for a closer look than the report gives."""
    with open(path, "w", encoding="ascii") as out:
        json.dump({"context": context, "tickwhistle": client, "reference": reference}, out,
                  indent=1, sort_keys=True)


def _quoted(text):
    """Text inside gnuplot's single quotes, which take everything as it is but a quote,
    written twice."""
    return text.replace("'", "''")


def _gnuplot(path, title, xlabel, series, target=None):
    """One PNG: each (title, values) series drawn by gnuplot, values against 1, 2, 3, ... or
    (x, y) pairs as they are; None breaks the line. `target`, (bound in ms, what), draws the
    band within ±bound that the target allows. The key goes below the plot, where it covers no
    line."""
    with tempfile.TemporaryDirectory(prefix="tw-bench-plot-") as work:
        plots = []
        for index, (name, values) in enumerate(series):
            data = os.path.join(work, f"{index}.dat")
            with open(data, "w", encoding="ascii") as out:
                out.writelines("\n" if value is None  # a gap: the line breaks there
                               else f"{value[0]:.4f} {value[1]:.4f}\n" if isinstance(value, list)
                               else f"{at + 1} {value:.4f}\n" for at, value in enumerate(values))
            if values:
                plots.append(f"'{data}' using 1:2 with linespoints title '{_quoted(name)}'")
        if target and plots:
            bound, what = target
            plots += [f"{bound:g} with lines dashtype 2 linewidth 2 linecolor rgb '#2a9d3a' "
                      f"title '{_quoted(what)}'",
                      f"{-bound:g} with lines dashtype 2 linewidth 2 linecolor rgb '#2a9d3a' "
                      "notitle"]
        script = "\n".join([
            "set terminal pngcairo size 960,540 font 'sans,11'",
            f"set output '{path}'",
            f"set title '{_quoted(title)}'",
            f"set xlabel '{_quoted(xlabel)}'",
            "set ylabel 'ms'",
            "set grid",
            "set key outside below center horizontal",
            "plot " + ", ".join(plots) if plots else "plot 0 notitle",
        ]) + "\n"
        result = subprocess.run(["gnuplot"], input=script.encode(), capture_output=True,
                                timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"gnuplot failed: {result.stderr.decode(errors='replace')}")


def draw_plots(client, reference, out_dir):
    """The interval error per beat of both runs at 120 bpm, and the client's tick-to-sound error
    per click, quiet and under load."""
    runs = (("tickwhistle", client.get("slow", {})),
            ("reference (aplay)", reference.get("slow", {})))
    _gnuplot(os.path.join(out_dir, PLOT),
             "Interval error per beat at 120 bpm (interval - 500 ms)",
             "beat (the interval ending at click n)",
             [(name, figures.get("interval_errors_ms", [])) for name, figures in runs],
             (0.5, "target: every interval within ±0.5 ms"))

    def error(figures):
        return [latency + RECORDER_BLOCK_MS for latency in figures.get("latencies_ms", [])]

    for (key, figures), name in zip(client.get("stacks", {}).items(), stack_plots(client)):
        _gnuplot(os.path.join(out_dir, name),
                 f"Tick-to-sound error per click at 120 bpm on {figures['label']} "
                 "(heard - due time)",
                 "click", [(figures["label"], figures.get("errors_ms", []))],
                 (1.0, "target: the median within ±1 ms") if _timed(figures) else None)

    for run, name in zip(client.get("recovery", {}).values(), recovery_plots(client)):
        _gnuplot(os.path.join(out_dir, name),
                 f"Error per click around each restart on {run['label']} (heard - due time)",
                 "s from the server answering again (the move: from the move)",
                 [*((f"restart {index + 1}", [*restart["clicks_before"], None, *restart["clicks"]])
                    for index, restart in enumerate(run["restarts"])),
                  ("moved to another sink", run["move"]["clicks"])],
                 (1.0, "target: within ±1 ms from 2 s on"))
    for run, name in zip(client.get("stalls", {}).values(), stall_plots(client)):
        _gnuplot(os.path.join(out_dir, name),
                 f"Error per click after each stall on {run['label']} (heard - due time)",
                 "s from the end of the stall (before the first: from its start)",
                 [("before the first stall", run.get("clicks_before", [])),
                  *((f"{stall['stall_ms']:g} ms", stall["clicks"]) for stall in run["stalls"])],
                 (1.0, f"target: back within ±1 ms in {STALL_BOUND:g} s"))
    loads = client.get("load", {})
    _gnuplot(os.path.join(out_dir, LATENCY_PLOT),
             "Tick-to-sound error per click at 120 bpm (onset - due time, recorder block added)",
             "click", [("tickwhistle", error(client.get("slow", {}))),
                       *((f"under load, {what}", error(loads[kind]["slow"]))
                         for kind, what in LOADS if kind in loads)],
             (1.0, "target: the median within ±1 ms"))


def with_route_names(client):
    """The runs' labels from their keys, in the words a user knows the routes by, whatever the
    data were saved with."""
    for section in ("stacks", "recovery", "stalls", *(name for name, _ in FIRST_SECONDS_GROUPS)):
        for key, run in client.get(section, {}).items():
            run["label"] = route_name(key)
    return client


def write_report(client, reference, context, plan_text, out_dir, findings=None, causes=None):
    figures, targets = tables(client, reference)
    opening = summary(client, reference, context, causes)
    versions = _versions(context)
    with_line = f"- with: {versions}\n" if versions else ""
    loads = load_table(client)
    stacks = stack_table(client)
    stack_images = "\n\n".join(
        f"![Tick-to-sound error per click at 120 bpm on {figures_of['label']}]({name})"
        for figures_of, name in zip(client.get("stacks", {}).values(), stack_plots(client)))
    recovery = recovery_table(client)
    starts, first_tempo = starts_table(client), first_tempo_table(client)
    restarts, frozen = restarts_table(client), frozen_table(client)
    recovery_images = "\n\n".join(
        f"![Error per click around each restart on {run['label']}]({name})"
        for run, name in zip(client.get("recovery", {}).values(), recovery_plots(client)))
    stall_table_text = stall_table(client)
    stall_images = "\n\n".join(
        f"![Error per click after each stall on {run['label']}]({name})"
        for run, name in zip(client.get("stalls", {}).values(), stall_plots(client)))
    pauses = pause_table(client, reference)
    stalls_ms = ", ".join(f"{stall * 1000:g}" for stall in context.get("stalls", []))
    block = context.get("recorder_block_ms", RECORDER_BLOCK_MS)
    text = f"""# Performance: beat precision, latency and cost

{opening}

## The run

Measured by `bench/run.sh`:

- when: {context['date']}
- what: {context['revision']}
- where: {context['machine']}
{with_line}
The client and the reference ran one after the other, each with its own PulseAudio null sink
recorded by `parec --latency-msec=10`; the same onset detector (`tests/e2e/harness/sound.py`)
found the clicks in both recordings. The reference is aplay playing an exact track, and awk
for the instruction path. {plan_text}

## Targets

{targets}

## Figures

{figures}

![Interval error per beat at 120 bpm, tickwhistle and the reference]({PLOT})

![Tick-to-sound error per click at 120 bpm, quiet and under load]({LATENCY_PLOT})

## Under load

The beat at 120 bpm for {context.get('load_seconds', 0):g} s while the project builds beside
it with `cmake --build -j{context.get('load_jobs', 8)}` (in a scratch tree under `build-bench/`,
configured before the beat and rebuilt from clean for as long as the run lasts), once with the
mixer thread on real-time scheduling (as root is granted it) and once refused it; then as a
plain user (`nobody`, its limit on real-time priority 0), as on a desktop or a click box: with
real time from the desktop's broker of it (a stand-in for rtkit on the run's own system bus,
granting what rtkit grants by default), with the limit a service's
`LimitRTPRIO={context.get('user_rtprio', 10)}` sets instead (raised by root before the client
starts, as systemd raises it), and with neither. The user's PulseAudio runs as that user and is
raised as rtkit raises it on a desktop. The rows "tw-mixer: scheduling" say what the mixer
really ran with. The last column holds the same figures for the first as many clicks of the
quiet run at 120 bpm: what the beat's first seconds do without any load, to tell the load's part
from the stream's own.

{loads}

While the beat plays, a sampler process of its own reads the mixer thread's
`/proc/PID/task/TID/syscall` {context.get('sampler_rate', 1000)} times a second and counts what it
finds: a futex (system call 202 on x86-64) is a wait for a lock or a condition variable that
another thread holds, poll or ppoll the device's own wait, "running" the thread on a core or
runnable, waiting for one (its waits for a core are the kernel's count above). The sampler's
resolution is the gap between its samples as it achieved them on the loaded machine, and its
cost its own CPU time over the run (rows "sampler"); a wait shorter than a gap can be missed,
and the share of such waits shows only as the share of samples that fell in them.

## On each sound stack

The beat at 120 bpm for {context.get('stack_seconds', 0):g} s on each sound stack, each a
private server with a null sink, reached as a desktop reaches it through ALSA's default device:
PulseAudio through the pulse plugin; PipeWire {context.get('pipewire', '?')} through its own ALSA
plugin (ALSA's default made that plugin for the client, as where pipewire-alsa serves it) at
graph periods of 256, 1024, 2048 and 4096 frames, and through the pulse plugin and its pulse
server (pipewire-pulse) at 1024 and 4096; the graph's period forced with
`pw-metadata -n settings 0 clock.force-quantum`.
The tick-to-sound error is the time a click is heard minus its due time. A null sink plays
nothing aloud, so a frame is heard when the sound server says its sink plays it; the recording
hears that some way off, so before the client's tempo each run measures its recording chain on
that stack (`tests/e2e/harness/chain.py`): a writer plays a mark every quarter second through
a route whose delay report is true, and each mark's recorded onset minus the frame its report
predicts is the chain's offset, taken off the client's onsets. The route is ALSA's pulse plugin
on PulseAudio, and PipeWire's own ALSA plugin on PipeWire (unpacked by `scripts/setup.sh`, not
installed: the package conflicts with pulseaudio); the marks' scatter, a row of the table, shows
how true. Through the pulse plugin PipeWire's report is no measure (its marks scatter by some
30 ms), and the client's clicks cannot be put on their time there: that route's tick-to-sound
figures are shown, not judged: {UNTIMED_CAUSE}. The row "recording arrived every" is the
median gap between the bursts in which the recording came: the sink's block, or the graph's
period.

The first {EARLY:g} s after the tempo are shown apart ("first"), and the targets are judged on
the clicks after them ("then"): a fresh stream's report settles in its first seconds, and
through PipeWire's own plugin at graph periods above 1024 the client finds its buffer too
small in its first second or two of sound and opens the device anew with one of two graph
periods (it plays silence from its start, so that may come before the tempo: the row
`node.latency` shows the grown period before the tempo then). The **lead** is how early
the client hands a tick over to be heard on time, found as the client shows it after the
stretch: "off" withdraws only the ticks not yet handed over, so "off" sent x before a click's
due time leaves that click to be heard exactly when x is less than the lead;
{context.get('lead_trials', 0)} trials halve the range it lies in, from none to a beat (each
trial's tempo sent anew, its first click let sound, "off" sent before the second), and the
table gives the middle of the range found ± half its width. The stream's `node.latency` is
what PipeWire lists for the client's stream (`pactl list sink-inputs`) just before the tempo
and at the end of the beat: through its own plugin, the period the client's device was last set
up with, so a device opened anew with a larger buffer during the beat shows as a change.

{stacks}

{stack_images}

## Recovery: the sound server restarted, the stream moved, the server away

On PulseAudio and on PipeWire's own plugin at 1024, under a beat at 120 bpm (the tempo sent once
the recording chain is measured, as above): {context.get('restarts', 0)} times the sound server is
stopped (SIGTERM to each of its daemons) and started again behind a gate, where no client of
the run can reach it while its recorder starts and its recording chain is measured
({context.get('chain_seconds', 0):g} s of marks); it answers clients again at least
{DOWN_S:g} s after it was told to end ("server away"), and the beat runs
{context.get('after_restart', 0):g} s before the next restart. Then a second null sink is added,
its chain measured, and the client's stream moved to it (`pactl move-sink-input`, on PipeWire
by naming the target in the session manager's metadata), the beat listened to there for
{context.get('after_move', 0):g} s. Last the server is stopped for good: the client's CPU is read
from {context.get('away_settle', 0):g} s after the loss over {context.get('away_seconds', 0):g} s
with the tempo in force, then after "off" over as long again. Every click is placed on the
monotonic clock through the chain of the server and sink it was heard on
(`tests/e2e/harness/hearing.py`) and set against its due time on the tempo's grid. Beats due
while no device played are expected lost ("beats due while no device played": from the last
click before the loss to the first after it); "lost beyond those" counts the beats missing
between the first and the last click after the restart, "doubled" two clicks on one beat or
closer than 450 ms. The client's lines on standard error are timed as they arrive (a thread
of the benchmark's woken by each): "Sound lost" from the server's end, "Sound is back" from
the server answering again, and the beats due from "Sound is back" to the first click, of which
only one can come too soon to be placed (a lead is shorter than a beat); the target counts the
others as lost. The CPU while away is every thread's own count to the nanosecond
(`/proc/PID/task/TID/schedstat`, looked at every 50 ms so that threads which come and go are
counted), the process's clock ticks (10 ms) beside it.

{recovery}

{recovery_images}

## Starts and the first tempo

Each start is a sound server of its own, started afresh, and the client started against it
with **nothing recording the sink** (every other section attaches its recorder first, and a
recorder's request for 10 ms keeps a null sink rendering a little at a time; left alone,
PulseAudio's null sink renders up to 2 s ahead and comes round to a new stream late, as on a
machine where nothing else plays): {context.get('starts', 0)} starts per route, the scripted
server's welcome sent as soon as the client connects, every other one with the tempo 120 in the
same chunk, the client's standard error read for {context.get('start_window', 0):g} s from its
launch, then the connection closed. The target: no start says "Sound lost".

The first tempo: {context.get('first_tempo_trials', 0)} starts per route, each with its recorder
on the sink and its recording chain measured before the client is launched, the welcome and the
tempo 120 sent in one chunk as soon as the client connects; the clicks are listened to for
{context.get('first_tempo_listen', 0):g} s after the tempo was carried out. The client answers
the welcome as it reads it, then sets up its sound (the set-up waits, at most 1.5 s, until its
device has played a first stretch with a buffer that holds two of the graph's cycles) and only
then carries out the tempo that came in the same read, anchoring its grid there. That moment
is taken as the one at which its main thread is next seen asleep in a read of the connection
(`/proc/PID/task/TID/syscall`, looked at every ms): later than the anchor by what the client
does between the two and by up to a ms of looking, so errors against it read early by as much,
a few ms at most where a first device was opened anew. The first click is shown against one
period after the chunk was **sent** (which holds the set-up's wait) and against one period
after the tempo was **carried out**; the beats of the grid anchored there that are due before
the first click are the ones missed: the target is none missed. The later clicks' row shows
that they keep the first one's place, one period apart.

{starts}

{first_tempo}

## Restarts in a row, and a frozen server

On PulseAudio and on PipeWire's own plugin at 1024, under a beat at 120 bpm: the sound server
restarted {context.get('row_restarts', 0)} times in a row as in the recovery above (SIGTERM to
each daemon, started again {context.get('row_down', 0):g} s after it ended behind the gate with a
new recorder on its sink, the gate then opened), {context.get('row_after', 0):g} s of beat after
each. Each new recorder is heard through the chain measured on the first server (a few tenths
of a ms off its own at most), so that the server is not kept away for the seconds a chain's
measure takes. For each restart: the time from the server answering again to the first click
heard, and to the client's "Sound is back"; the target for both is under {BACK_BOUND:g} s;
the first click's error and the time to the first click within 1 ms of its due time ("on its
place") are shown beside them. "Settled clicks against before the first restart" is the median error
of each restart's clicks from 2 s on, less that of the clicks before the first restart. The
client's descriptors, threads and resident memory are read at the end of each restart's beat.

A frozen server: {context.get('frozen_before', 0):g} s into the beat, just past a click's due
time, the process that runs the sound (pulseaudio, or pipewire) is stopped with SIGSTOP for
{context.get('freeze', 0):g} s, its sockets still there, then let go on with SIGCONT; the beat
runs {context.get('frozen_after', 0):g} s after. Targets: "Sound lost" within
{NOTICE_BOUND:g} s of the stop (the client's rule for a stream that plays is its buffer and
500 ms), and the first click within {BACK_BOUND:g} s of the thaw; its error, and when the
first click within 1 ms of its due time came, are shown beside it (a click handed over before
the freeze may still sound after it, late). After the beat, "off" is sent and the recording
chain measured again on the thawed server: where it moved, the clicks' errors after the thaw
moved with it, and that part is the recording's, not the client's.

{restarts}

{frozen}

## Stalls: the sound server held off

On PulseAudio and on PipeWire's own plugin at 1024, under a beat at 120 bpm: from
{context.get('stall_before', 0):g} s after the tempo on, the process that runs the sound
(pulseaudio, or pipewire) is stopped with SIGSTOP for each of {stalls_ms} ms, a fifth of
a beat after a click's due time, {context.get('stall_every', 0):g} s apart. For each: how
long it was really held off, what the sink skipped in the recording then (PipeWire's graph
skips its periods), the clicks' errors before the first stall, the largest error after the
stall, and how long after the stall's end the clicks stayed more than 1 ms off their due
times (the time of the last click that was; "not back" where the last click before the next
stall still was), and more than 1 ms off where the last click before the stall was heard: a
fresh stream's clicks can sit a ms or so off their due times on PulseAudio before any stall
(the chain's offset is measured to some tenths of a ms there), which the first measure counts
and the second does not. The target is judged on the first.

{stall_table_text}

{stall_images}

## Did the host pause?

A host that stalls the whole machine (a virtual machine's host, a swapping machine) moves
every figure above with it. It shows in the recordings: a sound server held off skips a
stretch of its sink's time (the harness finds it from the recording's arrival,
`tests/e2e/harness/sound.py`), and the reference's exact track shows it as an interval off.
The stretches the stalls caused themselves are left out of their rows.

{pauses}

## How to reproduce

As root on Debian 12 after `scripts/setup.sh test` (the benchmark also uses lame, alsa-utils and
gnuplot-nox, which it installs):

    bench/run.sh            # the full run, about half an hour; rewrites this file and its plots
    bench/run.sh --short    # a few seconds of each; writes into build-bench/bench-short/
    bench/run.sh --only recovery   # one section alone (quiet, load, stacks, recovery, starts,
                                   # restarts, frozen, stalls, reference), or several apart by
                                   # commas, into build-bench/bench-only/

The command builds the client in Release (`build-bench/`) when needed, runs it in a network
namespace of its own, and ends with the table above on standard output and a line
`BENCH {{json}}` holding every figure. `bench/run.sh --data FILE` also keeps every figure with
its per-click series; `/usr/bin/python3 -B bench/beat_bench.py --out docs --from-data FILE`
rewrites this report and its plots from such a file without measuring again (after editing
`bench/findings.md`, the notes below). `bench/run.sh --committed` builds the client of the last
commit (exported by `git archive` under `build-bench/committed/`) instead of the working tree,
for a tree where other work is under way; "what" above says which was measured.

## What is measured, and how

- **tickwhistle**: a scripted server announces itself, welcomes the client and sends the
  tempo 120, then 600, then "off", each as a code-5 frame; the stretches last
  {context['slow_seconds']:g} s, {context['fast_seconds']:g} s and, once the client has put its
  device to rest, {context['stopped_seconds']:g} s. Each clicking stretch ends half a period
  past its last due click, so it holds a known number of clicks.
- **reference**: `aplay --buffer-size={context['device'][0]} --period-size={context['device'][1]}`
  plays a track made before the run: the click decoded by `lame --decode` (the encoder's delay
  and padding trimmed, as the client's decoder trims them) laid every 22050 frames, so its beat
  is exact by construction and whatever error it shows is the floor of the recording chain. It
  goes through ALSA's default device and the pulse plugin, as the client does, with the buffer
  and period the client is granted, so both wake up as often. Exact means exact in the sink's
  frames: the reference follows the sink's clock, and against the server's it slides as far
  as the sink's clock runs off.
- **time**: every figure of the beat is in the monotonic clock's time, the clock the server's
  beat and the client's metronome keep. The null sink does not keep it exactly: it renders a
  few tens of ppm more or fewer frames a second (its first row of the table, measured in each
  run from the recorder's blocks, `bench/timeline.py`), so a period of the server's time lasts
  period × that rate in recorded frames, and that is what the onsets are set against.
- **interval error**: |interval − period| between consecutive onsets, p50/p99 by nearest rank.
  **Grid error**: onset k against onset 0 + k periods, the largest over the stretch.
- **tick-to-sound error**: the client places every click so that it is heard at its beat's due
  time, one period after the tempo instruction was read and a period more for each click after;
  the error is onset − due time, median and spread (largest minus smallest) over the stretch.
  The due times are counted from the moment the tempo frame left the server: the client reads
  it after that, so a read held up (under load) shows as a later median, not as spread.
  Moments are put on the recording's timeline through the arrival of the recorder's blocks:
  they lie on one line of the sink's measured rate, and the promptest of them within 2 s fixes
  it; the harness's plain mapping, through the last block only, would add the reading thread's
  lag, up to several ms. A sound server held off (a busy machine) can skip a stretch of the
  recording, a graph period or more on PipeWire, while the client plays on in real time; the
  harness finds such a stretch from the blocks' arrival and counts it as recorded silence, so
  onsets stay on real time ("stretches the sink skipped" in the tables). The recording chain's
  own offset: the null sink hands each block to its monitor a block before it counts it as
  played, so every sound is recorded one block early (measured by the end-to-end harness,
  `tests/e2e/harness/sound.py`: blocks of 5, 10 and 20 ms put a click 4.3, 9.5 and 18.9 ms
  early); the block, {block:g} ms, is added back, so
  the median may read up to about 0.5 ms late. Its resolution is one frame (0.023 ms) for the
  onsets, and the delay of the promptest block (under a ms) for the moments. The spread does
  not depend on any constant offset. The client's first tempo goes out
  {context['set_up_seconds']:g} s after the welcome, once its click set-up is done (a tempo
  read before that is anchored when the client reads it). For the reference, whose clicks are
  placed in its track and not on a due time, only the spread is shown.
- **under load**: the mixer thread's scheduling is read from `/proc/PID/task/*/stat` (policy
  and real-time priority) once the client is connected and shown in the table: SCHED_FIFO 10
  when run as root (where root is refused it, the run goes on with a warning), SCHED_OTHER
  when the client is started through `prlimit --rtprio=0` and
  `setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice`, without CAP_SYS_NICE (the run
  stops if the mixer has real time even so). **Underruns** are what the sound server saw:
  that run's PulseAudio is turned to debug logging (`pacmd set-log-level 4`) once the client
  is connected, and every line "Implicit underrun of" or "Actual underrun of" it logs for a
  playback stream (the client's is the only one) between the tempo and the end of the stretch
  is one: a stream whose queue ran dry while the sink needed its frames. The count was checked
  on this path: the client, clicking at 120 bpm, stopped with SIGSTOP three times for 200 ms
  (its buffer holds 46 ms) gave three lines and none before; aplay stopped the same way,
  three. The **waits for a core** of the mixer, of the pulse plugin's thread that carries the
  client's frames to the server, and of PulseAudio's null-sink thread are the kernel's own
  count (`/proc/PID/task/TID/schedstat`: time runnable but not running, in ns, and the number
  of runs) over the stretch. The machine's busy share is from `/proc/stat` over the stretch,
  all cores.
- **CPU**: utime + stime of the whole process (all its threads, the ALSA pulse plugin's
  included) from `/proc/PID/stat` over each stretch, in % of one core; the clock tick is
  10 ms, so a 10 s stretch resolves 0.1 % and the stopped one, \
{context['stopped_seconds']:g} s, {1.0 / context['stopped_seconds']:.2g} %. "Stopped" is counted
  from the moment the client's stream is first seen corked (`pactl list sink-inputs`, looked at
  every 50 ms), the client's device at rest, which it puts it in once nothing has played for
  2 s and no tempo is in force: {_number(client.get('rest_after_s'), 1)} s after "off" in this
  run. For the reference, from 1 s after aplay started to its last click. The PulseAudio
  daemon's own work is in neither.
- **peak RSS**: VmHWM from `/proc/PID/status` at the end of the run.
- **instruction path**: after the stretches the server sends
  {context['burst_lines']:,} frames "6 / NNNNNN" in one burst; the time runs from the first byte
  sent to the last line read from the client's standard output (a pipe read by the harness),
  and the lines must be exactly those sent, in order. The reference column for it is awk
  writing the same lines one write(2) each, as the client writes them, read the same way: the
  floor that the pipe and the reader set.
"""
    if findings:
        text += "\n" + findings.strip() + "\n"
    with open(os.path.join(out_dir, REPORT), "w", encoding="utf-8") as out:
        out.write(text)
