#!/usr/bin/env bash
# Start-up of the core: `tolvane --version` alternated with /bin/true.
# Goal: at most 1.3 times /bin/true.
#
# A reference line comes first: a C program that only starts and exits,
# linked like /bin/true (the C library only), against /bin/true: the floor
# of any start, and how far two equal programs drift apart on this machine.
#
#   bench/startup.sh [build-dir] [pairs]
set -euo pipefail
build=${1:-}
pairs=${2:-300}
. "$(dirname "$0")/lib.sh"

export TOLVANE_HOME=$bench_work/home
empty=$(bench_c_program empty <<<'int main(void) { return 0; }')

bench_pairs --title "floor: a C program that only starts vs /bin/true" --pairs "$pairs" --warmup 10 \
  --a-name "C start" --a "$empty" \
  --b-name "/bin/true" --b "/bin/true" \
  --reference
bench_pairs --title "start-up: tolvane --version vs /bin/true" --pairs "$pairs" --warmup 10 \
  --a-name "tolvane --version" --a "$tolvane --version" \
  --b-name "/bin/true" --b "/bin/true" \
  --ratio-goal 1.3
