#!/usr/bin/env bash
# Start-up of the core: `tolvane --version` alternated with /bin/true.
# Goal: at most 1.3 times /bin/true.
#
#   bench/startup.sh [build-dir] [pairs]
set -euo pipefail
build=${1:-}
pairs=${2:-300}
. "$(dirname "$0")/lib.sh"

export TOLVANE_HOME=$bench_work/home
bench_pairs --title "start-up: tolvane --version vs /bin/true" --pairs "$pairs" --warmup 10 \
  --a-name "tolvane --version" --a "$tolvane --version" \
  --b-name "/bin/true" --b "/bin/true" \
  --ratio-goal 1.3
