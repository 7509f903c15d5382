#!/usr/bin/env python3
"""Runs two commands in alternation (A B A B ...), timing each run, and prints
the minimum, median and maximum of each side and of the pairs, with the goal
the pairs are held to.

    pairs.py --title TEXT --pairs N [--warmup N]
             --a-name TEXT --a CMD [--a-setup CMD]
             --b-name TEXT --b CMD [--b-setup CMD]
             (--ratio-goal X | --diff-goal MS | --per-item N --per-item-goal MS | --reference)
             [--per-item N] [--peak-memory | --memory-goal MB]

CMD is split like a shell word list (shlex) and run directly, without a
shell, so that start-up times compare the programs and nothing else; a side
that needs a shell names a script. A setup command runs, untimed, before
every run of its side (a fresh home, an empty download folder). Output of
the timed commands is discarded; a failing command stops the benchmark.

Goals (each judged on the median of the pairs):
    --ratio-goal X      A / B <= X
    --diff-goal MS      A - B <= MS milliseconds
    --per-item N --per-item-goal MS
                        A / N <= MS milliseconds (N items done by each run of A);
                        the pairs show (A - B) / N next to it
    --reference         A / B with no goal: a reference line, such as the
                        floor that the goal of another comparison stands on

--per-item N with another goal prints A per item as well. --peak-memory prints
the peak memory (resident set, of the command and the processes it waited
for) of each side; --memory-goal MB does too and holds the median peak of A
to MB megabytes (10^6 bytes) besides the goal on time.
"""

import argparse
import shlex
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv, what, peak_memory=False):
    """The run's time in milliseconds and, when asked for, its peak memory in
    megabytes (none otherwise)."""
    report = None
    if peak_memory:
        # Through /usr/bin/time, which starts the command from a process of
        # its own: a child of this one would count this interpreter's memory,
        # the high-water mark of the process it began as.
        report = tempfile.NamedTemporaryFile(mode="r", prefix="pairs-peak-")
        argv = ["/usr/bin/time", "-f", "%M", "-o", report.name, *argv]
    start = time.perf_counter_ns()
    status = subprocess.call(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    elapsed = (time.perf_counter_ns() - start) / 1e6
    if status != 0:
        sys.exit(f"{what} failed (status {status}): {shlex.join(argv)}")
    if report is None:
        return elapsed, None
    with report:
        # Kilobytes of 1024 bytes.
        return elapsed, int(report.read().split()[-1]) * 1024 / 1e6


def setup(argv):
    if argv:
        subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def stats_line(label, values, unit, digits):
    lo, mid, hi = min(values), statistics.median(values), max(values)
    return f"  {label:<34} min {lo:{digits}} {unit}  median {mid:{digits}} {unit}  max {hi:{digits}} {unit}"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--title", required=True)
    p.add_argument("--pairs", type=int, required=True)
    p.add_argument("--warmup", type=int, default=1, help="pairs run first and not counted")
    for side in ("a", "b"):
        p.add_argument(f"--{side}-name", required=True)
        p.add_argument(f"--{side}", required=True)
        p.add_argument(f"--{side}-setup", default="")
    goal = p.add_mutually_exclusive_group(required=True)
    goal.add_argument("--ratio-goal", type=float)
    goal.add_argument("--diff-goal", type=float)
    goal.add_argument("--per-item-goal", type=float)
    goal.add_argument("--reference", action="store_true")
    p.add_argument("--per-item", type=int)
    memory = p.add_mutually_exclusive_group()
    memory.add_argument("--peak-memory", action="store_true")
    memory.add_argument("--memory-goal", type=float)
    args = p.parse_args()
    if args.per_item_goal is not None and not args.per_item:
        p.error("--per-item-goal needs --per-item")
    if args.pairs < 1:
        p.error("--pairs must be at least 1")

    a, b = shlex.split(args.a), shlex.split(args.b)
    a_setup, b_setup = shlex.split(args.a_setup), shlex.split(args.b_setup)
    times_a, times_b, peaks_a, peaks_b = [], [], [], []
    peak_memory = args.peak_memory or args.memory_goal is not None
    for i in range(args.warmup + args.pairs):
        setup(a_setup)
        ta, ma = run(a, args.a_name, peak_memory)
        setup(b_setup)
        tb, mb = run(b, args.b_name, peak_memory)
        if i >= args.warmup:
            times_a.append(ta)
            times_b.append(tb)
            peaks_a.append(ma)
            peaks_b.append(mb)

    print(f"{args.title} ({args.pairs} pairs, A B A B ...)")
    print(stats_line(f"A: {args.a_name}", times_a, "ms", "9.3f"))
    print(stats_line(f"B: {args.b_name}", times_b, "ms", "9.3f"))
    if peak_memory:
        print(stats_line("A peak memory", peaks_a, "MB", "9.1f"))
        print(stats_line("B peak memory", peaks_b, "MB", "9.1f"))
    if args.memory_goal is not None:
        median = statistics.median(peaks_a)
        verdict = "met" if median <= args.memory_goal else "NOT met"
        print(f"  goal: median peak memory of A <= {args.memory_goal:g} MB: {verdict} (median {median:.1f})")
    if args.per_item and args.per_item_goal is None:
        print(stats_line(f"A per item ({args.per_item} items)", [x / args.per_item for x in times_a], "ms", "9.3f"))
    if args.reference:
        values = [x / y for x, y in zip(times_a, times_b)]
        print(stats_line("pair ratio A / B", values, "x ", "9.3f"))
        print(f"  reference, no goal (median {statistics.median(values):.3f})")
        return
    if args.ratio_goal is not None:
        values = [x / y for x, y in zip(times_a, times_b)]
        print(stats_line("pair ratio A / B", values, "x ", "9.3f"))
        median, goal, text = statistics.median(values), args.ratio_goal, f"A / B <= {args.ratio_goal:g}"
    elif args.diff_goal is not None:
        values = [x - y for x, y in zip(times_a, times_b)]
        print(stats_line("pair difference A - B", values, "ms", "9.3f"))
        median, goal, text = statistics.median(values), args.diff_goal, f"A - B <= {args.diff_goal:g} ms"
    else:
        n = args.per_item
        per_item = [x / n for x in times_a]
        print(stats_line(f"A per item ({n} items)", per_item, "ms", "9.3f"))
        print(stats_line(f"pair (A - B) per item", [(x - y) / n for x, y in zip(times_a, times_b)], "ms", "9.3f"))
        median, goal, text = statistics.median(per_item), args.per_item_goal, f"A per item <= {args.per_item_goal:g} ms"
    verdict = "met" if median <= goal else "NOT met"
    print(f"  goal: median {text}: {verdict} (median {median:.3f})")


if __name__ == "__main__":
    main()
