#!/usr/bin/env bash
# `tolvane install NAME` of a package of 200 MB (random bytes) served by nginx
# over HTTPS, alternated with `curl` downloading the same tarball from the
# same server to a file. Goal: install / curl <= 1.3 (the install unpacks the
# tarball as it arrives, hashes it and every payload file on the way, and
# puts the files in place synced to the disk: all of it must keep pace with
# the wire).
#
#   bench/download.sh [build-dir] [pairs] [size-in-MB]
set -euo pipefail
build=${1:-}
pairs=${2:-5}
mb=${3:-200}
. "$(dirname "$0")/lib.sh"

index=$bench_work/index
bench_serve_nginx "$index"
bench_package "$bench_work/big.tar.gz" tolvane-big 1.0.0 "$mb"
bench_publish "$index" "$bench_work/big.tar.gz"
rm -f "$bench_work/big.tar.gz"
tarball=$index/files/tolvane-big-$bench_platform-1.0.0.tar.gz
cat "$tarball" >/dev/null  # into the page cache

export TOLVANE_HOME=$bench_work/home
fresh_home=$(bench_script fresh-home <<EOF2
rm -rf "$TOLVANE_HOME" "$bench_work/out"
$(declare -f bench_home)
bench_base=$bench_base
bench_home "$TOLVANE_HOME"
EOF2
)
bench_pairs --title "download: install of a $mb MB package vs curl of its tarball" --pairs "$pairs" \
  --a-name "tolvane install big" --a "$tolvane install --package-index-name local big" --a-setup "$fresh_home" \
  --b-name "curl -o FILE" --b "curl -sS --fail --cacert $bench_ca -o $bench_work/out $bench_base/files/${tarball##*/}" \
  --b-setup "$fresh_home" \
  --ratio-goal 1.3
