#!/usr/bin/env bash
# SHA-256 of a file in the page cache through the package module (the test
# driver calling sha256_file_hex as the core does) alternated with
# `openssl dgst -sha256` of the same file. Goal: ours / openssl <= 1.11 (at
# least 0.9 of openssl's speed).
#
#   bench/sha256.sh [build-dir] [pairs] [size-in-MiB]
set -euo pipefail
build=${1:-}
pairs=${2:-10}
mib=${3:-512}
. "$(dirname "$0")/lib.sh"

driver=$build/tests/tolvane-output-driver
file=$bench_work/data
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # into the page cache
ours=$("$driver" sha256 "$file")
theirs=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
[ "$ours" = "$theirs" ] || { echo "digests differ: $ours vs $theirs" >&2; exit 1; }

bench_pairs --title "sha256 of $mib MiB: sha256_file_hex vs openssl dgst" --pairs "$pairs" \
  --a-name "sha256_file_hex" --a "$driver sha256 $file" \
  --b-name "openssl dgst -sha256" --b "openssl dgst -sha256 $file" \
  --ratio-goal 1.11
