#!/usr/bin/env bash
# `tolvane install --tarball` of a package whose tarball holds 10,000 nested
# folder entries (chains of up to 1,500 levels, each folder inside the one
# before), alternated with the same package holding 1,000: unpacking must
# grow with the archive, not with entries times depth. Goal: 10,000 / 1,000
# <= 12.
#
#   bench/unpack_nested.sh [build-dir] [pairs]
set -euo pipefail
build=${1:-}
pairs=${2:-5}
. "$(dirname "$0")/lib.sh"

/usr/bin/python3 - "$bench_work" <<'EOF2'
import gzip, io, pathlib, sys, tarfile
from package_fixtures import PayloadFile, build_package
import hostile_tarballs as hostile

work = pathlib.Path(sys.argv[1])
for count in (1000, 10000):
    valid = build_package(work / "valid.tar.gz", "tolvane-nested", "1.0.0",
                          files={"bin/tolvane-nested": PayloadFile(b"#!/bin/sh\necho nested\n", 0o755)})
    raw = gzip.decompress(valid.read_bytes())
    with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
        root = tar.getmembers()[0].name.split("/")[0]
        end = tar.offset
    entries, path = [], ""
    for i in range(count):
        path = f"{root}/data/n{i}" if i % 1500 == 0 else path + "/d"
        entries.append((path + "/", "dir", (0o755, hostile.MTIME)))
    (work / f"nested-{count}.tar.gz").write_bytes(hostile.gz(raw[:end] + hostile.plain_entries(entries)))
EOF2

export TOLVANE_HOME=$bench_work/home TMPDIR=$bench_work/tmp
fresh=$(bench_script fresh <<'EOF2'
rm -rf "$TOLVANE_HOME" "$TMPDIR"
mkdir -p "$TOLVANE_HOME" "$TMPDIR"
EOF2
)
"$fresh" && "$tolvane" install --tarball "$bench_work/nested-10000.tar.gz" >/dev/null

bench_pairs --title "install --tarball of 10,000 vs 1,000 nested folder entries" --pairs "$pairs" \
  --a-name "10,000 entries" --a "$tolvane install --tarball $bench_work/nested-10000.tar.gz" --a-setup "$fresh" \
  --b-name "1,000 entries" --b "$tolvane install --tarball $bench_work/nested-1000.tar.gz" --b-setup "$fresh" \
  --ratio-goal 12
