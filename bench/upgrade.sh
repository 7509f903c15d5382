#!/usr/bin/env bash
# `tolvane upgrade` of 100 installed commands that all have a newer version
# on the local HTTPS index server, alternated with `tolvane upgrade` of the
# same 100 already at that version (the start-up, the index queries and the
# checks, without the upgrades). Every run starts from a copy of its home.
# Goal: at most 5 ms per upgraded package.
#
#   bench/upgrade.sh [build-dir] [pairs]
set -euo pipefail
build=${1:-}
pairs=${2:-5}
. "$(dirname "$0")/lib.sh"

count=100
index=$bench_work/index
bench_serve "$index"
bench_small_packages "$bench_work/tarballs" "$count" 1.0.0 1.1.0
bench_publish "$index" "$bench_work"/tarballs/*.tar.gz
old=$bench_work/home-old new=$bench_work/home-new
bench_home "$old"
bench_install_tarballs "$old" "$bench_work"/tarballs/*-1.0.0.tar.gz
cp -a "$old" "$new"
TOLVANE_HOME=$new "$tolvane" upgrade --package-index-name local >/dev/null
[ "$(TOLVANE_HOME=$new "$tolvane" list | grep -c ' 1\.1\.0 ')" -eq "$count" ] || {
  echo "the upgrade did not bring all $count commands to 1.1.0" >&2
  exit 1
}

export TOLVANE_HOME=$bench_work/home
from_old=$(bench_script from-old <<EOF2
rm -rf "$TOLVANE_HOME" && cp -a "$old" "$TOLVANE_HOME" && sync
EOF2
)
from_new=$(bench_script from-new <<EOF2
rm -rf "$TOLVANE_HOME" && cp -a "$new" "$TOLVANE_HOME" && sync
EOF2
)
bench_pairs --title "upgrade of $count commands with a newer version vs upgrade with none" --pairs "$pairs" \
  --a-name "upgrade ($count outdated)" --a "$tolvane upgrade --package-index-name local" --a-setup "$from_old" \
  --b-name "upgrade (all up to date)" --b "$tolvane upgrade --package-index-name local" --b-setup "$from_new" \
  --per-item "$count" --per-item-goal 5
