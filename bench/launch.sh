#!/usr/bin/env bash
# The launch path: `tolvane bench` (the core finding and running the
# installed `tolvane-bench`, a copy of /bin/true) alternated with running
# `tolvane-bench` directly. Goal: the core adds at most 1.5 ms.
#
#   bench/launch.sh [build-dir] [pairs]
set -euo pipefail
build=${1:-}
pairs=${2:-300}
. "$(dirname "$0")/lib.sh"

export TOLVANE_HOME=$bench_work/home
mkdir -p "$TOLVANE_HOME/bin"
cp /bin/true "$TOLVANE_HOME/bin/tolvane-bench"
bench_pairs --title "launch: tolvane NAME vs tolvane-NAME run directly" --pairs "$pairs" --warmup 10 \
  --a-name "tolvane bench" --a "$tolvane bench" \
  --b-name "tolvane-bench" --b "$TOLVANE_HOME/bin/tolvane-bench" \
  --diff-goal 1.5
