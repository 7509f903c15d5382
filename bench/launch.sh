#!/usr/bin/env bash
# The launch path: `tolvane bench` (the core finding and running the
# installed `tolvane-bench`, a copy of /bin/true) alternated with running
# `tolvane-bench` directly. Goal: at most 2.3 times the direct run (the core
# must wait for the command, so the floor is its own start plus a spawn).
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
  --ratio-goal 2.3
