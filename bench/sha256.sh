#!/usr/bin/env bash
# Throughput of sha256_file_hex (through the package module, as the core
# calls it) next to `openssl dgst -sha256` on the same file in the page
# cache. Prints both speeds and their ratio (target: at least 0.9).
#
#   bench/sha256.sh [build-dir] [size-in-MiB] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mib=${2:-512}
runs=${3:-5}
driver=$build/tests/tolvane-output-driver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/data
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # into the page cache

median_s() {
  local -a times=()
  local i t0 t1
  for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME
    "$@" >/dev/null
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}

ours=$("$driver" sha256 "$file")
theirs=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
if [ "$ours" != "$theirs" ]; then
  echo "digests differ: $ours vs $theirs" >&2
  exit 1
fi

t_ours=$(median_s "$driver" sha256 "$file")
t_openssl=$(median_s openssl dgst -sha256 "$file")
awk -v mib="$mib" -v a="$t_ours" -v b="$t_openssl" -v runs="$runs" 'BEGIN {
  printf "sha256_file_hex      %8.1f MiB/s  (%.3f s)\n", mib / a, a
  printf "openssl dgst -sha256 %8.1f MiB/s  (%.3f s)\n", mib / b, b
  printf "ratio (ours/openssl) %8.3f  (target >= 0.9; %d MiB, median of %d runs)\n", b / a, mib, runs
}'
