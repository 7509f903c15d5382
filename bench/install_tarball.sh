#!/usr/bin/env bash
# `tolvane install --tarball` of a big package next to the same work done
# in the shell, in one run:
#   shell: tar xzf, sha256sum of the payload files, then cp -a into place;
#   floor: tar xzf alone.
# Every run starts from an empty home and an empty temporary folder, with
# the tarball in the page cache. Prints the medians and the ratios
# (targets: ours/shell <= 1.2, ours/floor <= 2).
#
#   bench/install_tarball.sh [build-dir] [size-in-MiB] [runs] [files]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mib=${2:-500}
runs=${3:-3}
nfiles=${4:-10}
tolvane=$build/bin/tolvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The payload: half random bytes, half text-like, so the archive compresses
# about as well as real programs do.
mkdir -p "$work/payload"
per=$((mib * 1024 * 1024 / nfiles))
file_args=()
for ((i = 0; i < nfiles; i++)); do
  f=$work/payload/part$i.bin
  head -c "$((per / 2))" /dev/urandom >"$f"
  # (yes ends with SIGPIPE once head has enough)
  { yes "tolvane payload line $i" | head -c "$((per - per / 2))" >>"$f"; } || true
  file_args+=(--file "lib/tolvane-bench/part$i.bin=@$f:644")
done
tarball=$work/tolvane-bench.tar.gz
/usr/bin/python3 "$root/tests/e2e/package_fixtures.py" -o "$tarball" --name tolvane-bench --version 1.0.0 \
  --compress-level 1 "${file_args[@]}" >/dev/null
rm -rf "$work/payload"
cat "$tarball" >/dev/null
pkg_root=tolvane-bench-x86_64-unknown-linux-gnu-1.0.0

fresh() {
  rm -rf "$work/home" "$work/tmp" "$work/x"
  mkdir -p "$work/home" "$work/tmp" "$work/x"
  sync
}

ours() {
  TOLVANE_HOME=$work/home TMPDIR=$work/tmp "$tolvane" install --tarball "$tarball" >/dev/null
}

shell() {
  tar xzf "$tarball" -C "$work/x"
  (cd "$work/x/$pkg_root" && sha256sum manifest.json data/lib/tolvane-bench/* >/dev/null)
  cp -a "$work/x/$pkg_root/data/." "$work/home/"
}

floor() {
  tar xzf "$tarball" -C "$work/x"
}

median_s() {
  local -a times=()
  local i t0 t1
  for ((i = 0; i < runs; i++)); do
    fresh
    t0=$EPOCHREALTIME
    "$@"
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}

# The installed payload must be the shell's, byte for byte.
fresh
ours
cmp "$work/home/lib/tolvane-bench/part0.bin" <(tar xzOf "$tarball" "$pkg_root/data/lib/tolvane-bench/part0.bin")

t_ours=$(median_s ours)
t_shell=$(median_s shell)
t_floor=$(median_s floor)
awk -v mib="$mib" -v a="$t_ours" -v b="$t_shell" -v c="$t_floor" -v runs="$runs" -v n="$nfiles" 'BEGIN {
  printf "install --tarball          %7.3f s  %7.1f MiB/s\n", a, mib / a
  printf "tar xzf + sha256sum + cp   %7.3f s  %7.1f MiB/s\n", b, mib / b
  printf "tar xzf                    %7.3f s  %7.1f MiB/s\n", c, mib / c
  printf "ratio ours/shell %6.3f  (target <= 1.2)\n", a / b
  printf "ratio ours/floor %6.3f  (target <= 2)\n", a / c
  printf "(%d MiB in %d files, median of %d runs)\n", mib, n, runs
}'
