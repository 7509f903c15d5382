#!/usr/bin/env bash
# Start-up time of the core next to /bin/true and next to loading the package
# module (the output driver computing one digest through dlopen). Prints the
# median wall time of one run over RUNS runs of each.
#
#   bench/startup.sh [build-dir] [runs]
#
# Until the version option exists, `tolvane` without arguments stands in for
# `tolvane --version`; the script uses --version as soon as it is accepted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-200}
tolvane=$build/bin/tolvane
driver=$build/tests/tolvane-output-driver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'abc' >"$work/abc"
export TOLVANE_HOME=$work/home

# Median of one run in microseconds, timed in-shell (no extra process).
median_us() {
  local -a times=()
  local i t0 t1
  "$@" >/dev/null 2>&1 || true  # warm the page cache
  for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    t1=$EPOCHREALTIME
    times+=($(((${t1/./} - ${t0/./}))))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'
}

version_args=(--version)
if ! "$tolvane" --version 2>/dev/null | grep -q .; then
  version_args=()
  echo "note: 'tolvane --version' not available yet; timing plain 'tolvane'"
fi

true_us=$(median_us /bin/true)
core_us=$(median_us "$tolvane" "${version_args[@]}")
module_us=$(median_us "$driver" sha256 "$work/abc")
printf '%-40s %8s us\n' "/bin/true" "$true_us"
printf '%-40s %8s us\n' "tolvane ${version_args[*]}" "$core_us"
printf '%-40s %8s us\n' "driver: load module + sha256 of 3 bytes" "$module_us"
printf 'runs per command: %s (median of one run)\n' "$runs"
