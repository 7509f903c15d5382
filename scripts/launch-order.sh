#!/usr/bin/env bash
# Writes src/launch_order.ld, the linker script that puts the functions a
# start of `tolvane` runs at the front of its code. Every run of an installed
# command pays that start, and the kernel maps the executable's code 64 KiB
# around each page first touched: spread over the whole executable, the few
# hundred functions of a start touch some twenty such windows, together three
# (bench/startup.sh and bench/launch.sh show the difference).
#
# The functions are those run by `tolvane --version`, `tolvane NAME` (an
# installed command, a copy of /bin/true) and `tolvane MISSING` (the error
# report), as valgrind's callgrind sees them in a build whose code is split
# into one section per function (the core libraries are compiled so, see
# cmake/Tolvane.cmake), with the C runtime's entry (_start), its
# initialisation helpers and the .fini code that a run returning from main
# ends with. Run it after the launch path changed:
#
#   scripts/launch-order.sh [build-dir]      (default: build-release; needs valgrind)
#
# A name that no longer exists matches nothing and is ignored by the linker,
# so a stale list costs only locality, never a build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
exe=$build/bin/tolvane
[ -x "$exe" ] || { echo "build the tree first: $exe is missing" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TOLVANE_HOME=$work/home
mkdir -p "$TOLVANE_HOME/bin"
cp /bin/true "$TOLVANE_HOME/bin/tolvane-order"

runs=("--version" "order" "order-missing")
for i in "${!runs[@]}"; do
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/run$i" "$exe" ${runs[$i]} \
    >/dev/null 2>&1 || true
done

# callgrind_annotate lines end in "FILE:SYMBOL [OBJECT]"; a symbol that
# callgrind saw under several names carries "'N".
for i in "${!runs[@]}"; do
  callgrind_annotate --threshold=100 "$work/run$i" |
    awk -v exe="[$(readlink -f "$exe")]" '$NF == exe { s = $(NF - 1); sub(/^.*:/, "", s); sub(/'"'"'[0-9]+$/, "", s); print s }'
done | grep -E '^[A-Za-z0-9_.$]+$' | awk '!seen[$0]++' >"$work/symbols"

# A complete-object constructor or destructor (C1, D1) is emitted as an
# alias of the base-object one (C2, D2), whose section carries the name.
sed -E 's/^(.*[0-9A-Za-z_])C1(E|I)/\1C2\2/; s/^(.*[0-9A-Za-z_])D1(E|I)/\1D2\2/' "$work/symbols" |
  cat "$work/symbols" - | awk '!seen[$0]++' >"$work/all"

out=$root/src/launch_order.ld
{
  echo "/* The functions a start of tolvane runs, first in its code: written by"
  echo "   scripts/launch-order.sh, which says why. */"
  echo "SECTIONS"
  echo "{"
  echo "  .text.launch : {"
  echo "    *crt1.o(.text) *crtbeginS.o(.text)"
  echo "    KEEP (*(SORT_NONE(.fini)))"
  echo "    *(.text.startup .text.startup.*)"
  while read -r s; do echo "    *(.text.$s)"; done <"$work/all"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .text;"
} >"$out"
echo "$(wc -l <"$work/all") functions written to $out" >&2
