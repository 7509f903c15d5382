#!/usr/bin/env bash
# A package of 200 MB (10 files, half random, half text-like) installed two
# ways, each alternated with the same work done in the shell:
#   1. `tolvane install NAME` from an index served by nginx over HTTPS,
#      against curl of the tarball to a file, `openssl dgst -sha256` of it,
#      `tar xzf`, `openssl dgst -sha256` of the payload files and `cp -a`
#      into the home. Goal: install / shell <= 0.6.
#   2. `tolvane install --tarball FILE` of the tarball on disk, against
#      `tar xzf` of it, `openssl dgst -sha256` of the payload files and
#      `cp -a` into the home. Goal: install / shell <= 0.3.
#
#   bench/install_tarball.sh [build-dir] [pairs] [size-in-MB]
set -euo pipefail
build=${1:-}
pairs=${2:-5}
mb=${3:-200}
. "$(dirname "$0")/lib.sh"

index=$bench_work/index
bench_serve_nginx "$index"
bench_package "$bench_work/big.tar.gz" tolvane-big 1.0.0 "$mb" 10
bench_publish "$index" "$bench_work/big.tar.gz"
rm -f "$bench_work/big.tar.gz"
file=tolvane-big-$bench_platform-1.0.0.tar.gz
tarball=$index/files/$file
cat "$tarball" >/dev/null  # into the page cache

export TOLVANE_HOME=$bench_work/home TMPDIR=$bench_work/tmp
export url=$bench_base/files/$file tarball root=tolvane-big-$bench_platform-1.0.0 bench_ca bench_work
fresh=$(bench_script fresh <<EOF2
rm -rf "$TOLVANE_HOME" "$TMPDIR" "$bench_work/shell"
mkdir -p "$TMPDIR" "$bench_work/shell"
$(declare -f bench_home)
bench_base=$bench_base
bench_home "$TOLVANE_HOME"
EOF2
)
# What both shells do once the tarball is here.
unpack_verify_copy='tar xzf package.tar.gz
(cd "$root" && find manifest.json data -type f -exec openssl dgst -sha256 {} + >/dev/null)
cp -a "$root/data/." "$TOLVANE_HOME/"'
shell=$(bench_script shell <<EOF2
cd "\$bench_work/shell"
curl -sS --fail --cacert "\$bench_ca" -o package.tar.gz "\$url"
openssl dgst -sha256 package.tar.gz >/dev/null
$unpack_verify_copy
EOF2
)
shell_tarball=$(bench_script shell-tarball <<EOF2
cd "\$bench_work/shell"
ln -s "\$tarball" package.tar.gz
$unpack_verify_copy
EOF2
)
# The installed payload must be the shell's, byte for byte.
"$fresh" && "$tolvane" install --package-index-name local big >/dev/null
"$shell" && cmp "$TOLVANE_HOME/share/tolvane-big/part0.bin" "$bench_work/shell/$root/data/share/tolvane-big/part0.bin"
"$fresh" && "$tolvane" install --tarball "$tarball" >/dev/null
"$shell_tarball" && cmp "$TOLVANE_HOME/share/tolvane-big/part9.bin" "$bench_work/shell/$root/data/share/tolvane-big/part9.bin"

bench_pairs --title "install NAME of a $mb MB package vs the same work in the shell" --pairs "$pairs" \
  --a-name "tolvane install big" --a "$tolvane install --package-index-name local big" --a-setup "$fresh" \
  --b-name "curl, openssl dgst, tar, cp -a" --b "$shell" --b-setup "$fresh" \
  --ratio-goal 0.6
bench_pairs --title "install --tarball of a $mb MB package vs the same work in the shell" --pairs "$pairs" \
  --a-name "tolvane install --tarball" --a "$tolvane install --tarball $tarball" --a-setup "$fresh" \
  --b-name "tar, openssl dgst, cp -a" --b "$shell_tarball" --b-setup "$fresh" \
  --ratio-goal 0.3
