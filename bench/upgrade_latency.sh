#!/usr/bin/env bash
# Upgrades against a far index: every request of the local HTTPS index server
# is answered 50 ms late.
#
# 1. `tolvane upgrade` of 30 installed commands that all have a newer
#    version, alternated with a pause as long as the sum of the delays of
#    the requests such an upgrade makes (counted at the server). Goal: the
#    upgrade takes at most 0.35 times that sum (its requests wait together).
# 2. The CPU time (user and system, the whole run) of `tolvane upgrade` of
#    100 such commands from an index without delay, per command. Goal: at
#    most 3 ms.
#
#   bench/upgrade_latency.sh [build-dir] [pairs]
set -euo pipefail
build=${1:-}
pairs=${2:-5}
. "$(dirname "$0")/lib.sh"

delay_ms=50
prepare() {  # prepare COUNT: homes $bench_work/home-old-COUNT and the index
  local count=$1
  bench_small_packages "$bench_work/tarballs-$count" "$count" 1.0.0 1.1.0
  bench_publish "$index" "$bench_work/tarballs-$count"/*.tar.gz
  bench_home "$bench_work/home-old-$count"
  bench_install_tarballs "$bench_work/home-old-$count" "$bench_work/tarballs-$count"/*-1.0.0.tar.gz
}

index=$bench_work/index
bench_serve "$index" "$delay_ms"
prepare 30
export TOLVANE_HOME=$bench_work/home
from_old=$(bench_script from-old <<EOF2
rm -rf "$TOLVANE_HOME" && cp -a "$bench_work/home-old-30" "$TOLVANE_HOME" && sync
EOF2
)
"$from_old"
: >"$bench_work/requests"
"$tolvane" upgrade --package-index-name local >/dev/null
requests=$(wc -l <"$bench_work/requests")
[ "$(TOLVANE_HOME=$TOLVANE_HOME "$tolvane" list | grep -c ' 1\.1\.0 ')" -eq 30 ] || {
  echo "the upgrade did not bring all 30 commands to 1.1.0" >&2
  exit 1
}
delays=$(/usr/bin/python3 -c "print($requests * $delay_ms / 1000)")
echo "an upgrade of 30 makes $requests requests: ${delays} s of delays"
bench_pairs --title "upgrade of 30 commands, every request 50 ms late, vs the sum of the delays" --pairs "$pairs" \
  --a-name "upgrade (30 outdated)" --a "$tolvane upgrade --package-index-name local" --a-setup "$from_old" \
  --b-name "sleep $delays (sum of delays)" --b "sleep $delays" \
  --ratio-goal 0.35

bench_stop_server
rm -rf "$index"
bench_serve "$index"
prepare 100
from_old100=$(bench_script from-old-100 <<EOF2
rm -rf "$TOLVANE_HOME" && cp -a "$bench_work/home-old-100" "$TOLVANE_HOME" && sync
EOF2
)
/usr/bin/python3 - "$pairs" "$from_old100" "$tolvane" <<'EOF2'
import resource, statistics, subprocess, sys
runs, setup, tolvane = int(sys.argv[1]), sys.argv[2], sys.argv[3]
per_package = []
for _ in range(runs):
    subprocess.run([setup], check=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([tolvane, "upgrade", "--package-index-name", "local"], check=True, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    per_package.append(cpu * 1000 / 100)
lo, mid, hi = min(per_package), statistics.median(per_package), max(per_package)
print(f"CPU of upgrade of 100 commands ({runs} runs)")
print(f"  per command                        min {lo:9.3f} ms  median {mid:9.3f} ms  max {hi:9.3f} ms")
print(f"  goal: median per command <= 3 ms: {'met' if mid <= 3 else 'NOT met'} (median {mid:.3f})")
EOF2
