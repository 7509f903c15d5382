#!/usr/bin/env bash
# Time the launch path: `tolvane NAME` against running `tolvane-NAME`
# directly, for a command that exits at once, next to /bin/true. Prints the
# median wall time of one run of each and what the core adds (target: at most
# 5 ms). Usage: bench/launch.sh [path/to/tolvane] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$root/build/bin/tolvane}
runs=${2:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/bin"
cp /bin/true "$work/home/bin/tolvane-bench"

TOLVANE_HOME="$work/home" /usr/bin/python3 - "$exe" "$work/home/bin/tolvane-bench" "$runs" <<'PY'
import os, statistics, subprocess, sys, time

exe, direct, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
cases = [("/bin/true", ["/bin/true"]), ("tolvane-bench (direct)", [direct]), ("tolvane bench", [exe, "bench"])]

def once(argv):
    start = time.perf_counter_ns()
    status = subprocess.call(argv, stdin=subprocess.DEVNULL)
    elapsed = time.perf_counter_ns() - start
    if status != 0:
        sys.exit(f"{' '.join(argv)} exited with {status}")
    return elapsed / 1e6

medians = {}
for name, argv in cases:
    for _ in range(10):  # warm the page cache
        once(argv)
for name, argv in cases:
    medians[name] = statistics.median(once(argv) for _ in range(runs))
    print(f"{name:<24} median {medians[name]:7.3f} ms over {runs} runs")
added = medians["tolvane bench"] - medians["tolvane-bench (direct)"]
print(f"{'added by the core':<24}        {added:7.3f} ms (target <= 5 ms)")
PY
