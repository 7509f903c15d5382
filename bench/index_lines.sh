#!/usr/bin/env bash
# `tolvane install` of one command whose version file on the local HTTPS
# index server has 20,000 lines, alternated with the same install of a
# command whose version file has 2,000 lines (the same lines, cut short).
# Every run starts from an empty home. Reading a version file is linear in
# its size, so ten times the lines may cost at most ten times the whole
# install (the start-up, the download and the unpacking are the same on both
# sides, so a linear reader stays well below). Goal: 20,000 / 2,000 <= 12.
#
#   bench/index_lines.sh [build-dir] [pairs] [long-lines] [short-lines]
set -euo pipefail
build=${1:-}
pairs=${2:-5}
long_lines=${3:-20000}
short_lines=${4:-2000}
. "$(dirname "$0")/lib.sh"

index=$bench_work/index
bench_serve "$index"
bench_small_packages "$bench_work/tarballs" 2 1.0.0
bench_publish "$index" "$bench_work"/tarballs/*.tar.gz
long=tolvane-bench000 short=tolvane-bench001
# Older versions of the same build before the real line, written as the
# index writes lines; the newest line is the one installed.
/usr/bin/python3 - "$index/$bench_platform" "$long" "$long_lines" "$short" "$short_lines" <<'EOF2'
import json, pathlib, sys
folder = pathlib.Path(sys.argv[1])
for name, count in ((sys.argv[2], int(sys.argv[3])), (sys.argv[4], int(sys.argv[5]))):
    path = folder / name
    real = path.read_text()
    first = json.loads(real.splitlines()[0])
    older = []
    for k in range(count - 1):
        line = dict(first, vers=f"0.{k // 1000}.{k % 1000}", cksum=f"{k:064x}", yanked=k % 7 == 0)
        older.append(json.dumps(line) + "\n")
    path.write_text("".join(older) + real)
EOF2
for name in "$long" "$short"; do
  echo "$name: $(wc -l <"$index/$bench_platform/$name") lines, $(wc -c <"$index/$bench_platform/$name") bytes"
done

export TOLVANE_HOME=$bench_work/home
fresh=$(bench_script fresh <<EOF2
rm -rf "$TOLVANE_HOME"
$(declare -f bench_home)
bench_base=$bench_base
bench_home "$TOLVANE_HOME"
EOF2
)
for name in "$long" "$short"; do  # a check that both install at all
  "$fresh" && "$tolvane" install --package-index-name local "${name#tolvane-}" >/dev/null
done

bench_pairs --title "install from a version file of $long_lines lines vs one of $short_lines lines" --pairs "$pairs" \
  --a-name "install ($long_lines lines)" --a "$tolvane install --package-index-name local ${long#tolvane-}" \
  --a-setup "$fresh" \
  --b-name "install ($short_lines lines)" --b "$tolvane install --package-index-name local ${short#tolvane-}" \
  --b-setup "$fresh" \
  --ratio-goal 12
