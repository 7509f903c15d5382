#!/usr/bin/env bash
# `tolvane install NAME` of a package of 200 MB (10 files, half random, half
# text-like) from the local HTTPS index server, alternated with the same work
# done in the shell: curl of the tarball to a file, `openssl dgst -sha256` of
# it, `tar xzf`, `openssl dgst -sha256` of the payload files, `cp -a` into
# the home. Goal: install / shell <= 0.6.
#
#   bench/install_tarball.sh [build-dir] [pairs] [size-in-MB]
set -euo pipefail
build=${1:-}
pairs=${2:-5}
mb=${3:-200}
. "$(dirname "$0")/lib.sh"

index=$bench_work/index
bench_serve "$index"
bench_package "$bench_work/big.tar.gz" tolvane-big 1.0.0 "$mb" 10
bench_publish "$index" "$bench_work/big.tar.gz"
rm -f "$bench_work/big.tar.gz"
file=tolvane-big-$bench_platform-1.0.0.tar.gz
cat "$index/files/$file" >/dev/null  # into the page cache

export TOLVANE_HOME=$bench_work/home TMPDIR=$bench_work/tmp
export url=$bench_base/files/$file root=tolvane-big-$bench_platform-1.0.0 bench_ca bench_work
fresh=$(bench_script fresh <<EOF2
rm -rf "$TOLVANE_HOME" "$TMPDIR" "$bench_work/shell"
mkdir -p "$TMPDIR" "$bench_work/shell"
$(declare -f bench_home)
bench_base=$bench_base
bench_home "$TOLVANE_HOME"
EOF2
)
shell=$(bench_script shell <<'EOF2'
cd "$bench_work/shell"
curl -sS --fail --cacert "$bench_ca" -o package.tar.gz "$url"
openssl dgst -sha256 package.tar.gz >/dev/null
tar xzf package.tar.gz
(cd "$root" && find manifest.json data -type f -exec openssl dgst -sha256 {} + >/dev/null)
cp -a "$root/data/." "$TOLVANE_HOME/"
EOF2
)
# The installed payload must be the shell's, byte for byte.
"$fresh" && "$tolvane" install --package-index-name local big >/dev/null
"$shell" && cmp "$TOLVANE_HOME/share/tolvane-big/part0.bin" "$bench_work/shell/$root/data/share/tolvane-big/part0.bin"

bench_pairs --title "install NAME of a $mb MB package vs the same work in the shell" --pairs "$pairs" \
  --a-name "tolvane install big" --a "$tolvane install --package-index-name local big" --a-setup "$fresh" \
  --b-name "curl, openssl dgst, tar, cp -a" --b "$shell" --b-setup "$fresh" \
  --ratio-goal 0.6
