#!/usr/bin/env bash
# `tolvane install` of 20 commands by name from the local HTTPS index server,
# alternated with the same done by hand: one `curl` downloading the 20
# tarballs, then one `tolvane install --tarball` of the 20 files. Every run
# starts from an empty home. Goal: by name / by hand <= 1.2.
#
#   bench/install_many.sh [build-dir] [pairs] [MB-per-package]
set -euo pipefail
build=${1:-}
pairs=${2:-10}
mb=${3:-2}
. "$(dirname "$0")/lib.sh"

count=20
index=$bench_work/index
bench_serve "$index"
names=() tarballs=()
for i in $(seq -f %02g 1 "$count"); do
  bench_package "$bench_work/p$i.tar.gz" "tolvane-bench$i" 1.0.0 "$mb"
  names+=("bench$i")
  tarballs+=("$bench_work/p$i.tar.gz")
done
bench_publish "$index" "${tarballs[@]}"
cat "$index"/files/* >/dev/null  # into the page cache

export TOLVANE_HOME=$bench_work/home
fresh=$(bench_script fresh <<EOF2
rm -rf "$TOLVANE_HOME" "$bench_work/dl"
mkdir -p "$bench_work/dl"
$(declare -f bench_home)
bench_base=$bench_base
bench_home "$TOLVANE_HOME"
EOF2
)
curl_args=() install_args=()
for i in "${!names[@]}"; do
  curl_args+=(-o "$bench_work/dl/t$i.tar.gz" "$bench_base/files/tolvane-${names[$i]}-$bench_platform-1.0.0.tar.gz")
  install_args+=(--tarball "$bench_work/dl/t$i.tar.gz")
done
by_hand=$(bench_script by-hand <<EOF2
curl -sS --fail --cacert "$bench_ca" ${curl_args[*]}
"$tolvane" install ${install_args[*]} >/dev/null
EOF2
)
"$fresh" && "$tolvane" install --package-index-name local "${names[@]}" >/dev/null  # a check that it works at all

bench_pairs --title "install of $count commands of $mb MB by name vs curl + install --tarball" --pairs "$pairs" \
  --a-name "install by name" --a "$tolvane install --package-index-name local ${names[*]}" --a-setup "$fresh" \
  --b-name "curl + install --tarball" --b "$by_hand" --b-setup "$fresh" \
  --ratio-goal 1.2
