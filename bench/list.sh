#!/usr/bin/env bash
# `tolvane list` with 500 installed commands alternated with one `cat` of the
# same 500 manifests and 500 file lists. Goal: list / cat <= 1.0.
#
#   bench/list.sh [build-dir] [pairs]
set -euo pipefail
build=${1:-}
pairs=${2:-100}
. "$(dirname "$0")/lib.sh"

export TOLVANE_HOME=$bench_work/home
bench_small_packages "$bench_work/tarballs" 500 1.0.0
bench_install_tarballs "$TOLVANE_HOME" "$bench_work"/tarballs/*.tar.gz
listed=$("$tolvane" list | tail -n 1)
[ "$listed" = "Found 500 installed command(s)" ] || { echo "unexpected listing: $listed" >&2; exit 1; }
files=("$TOLVANE_HOME"/installed/*/manifest.json "$TOLVANE_HOME"/installed/*/files)
[ "${#files[@]}" -eq 1000 ] || { echo "expected 1000 files, found ${#files[@]}" >&2; exit 1; }

bench_pairs --title "list with 500 installed vs cat of their 500 manifests and 500 lists" --pairs "$pairs" --warmup 3 \
  --a-name "tolvane list" --a "$tolvane list" \
  --b-name "cat (1000 files)" --b "cat ${files[*]}" \
  --ratio-goal 1.0
