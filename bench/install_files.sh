#!/usr/bin/env bash
# A package of many small files (10,000, then 100,000, a few bytes each, 1,000
# to a folder) installed with `install --tarball`, into an empty home and then
# again over itself, alternated with the same work done in the shell: `tar
# xzf` of the tarball, `openssl dgst -sha256` of its files and `cp -a` of the
# payload into the home. Goal: the install's peak memory (resident set) at
# most 100 MB, for 100,000 files as for 10,000. The time is a reference,
# shown per file as well, so that its growth with the number of files shows:
# the syncs and renames of the file system weigh most (a file system that
# discards freed blocks as it goes makes the reinstall, which frees a file
# for every file, many times slower than the first install).
#
#   bench/install_files.sh [build-dir] [pairs] [file-counts]
set -euo pipefail
build=${1:-}
pairs=${2:-2}
counts=${3:-10000 100000}
. "$(dirname "$0")/lib.sh"

# many_files_package OUT COUNT: the command and COUNT - 1 small files.
many_files_package() {
  /usr/bin/python3 - "$1" "$2" <<'EOF2'
import sys
from package_fixtures import PayloadFile, build_package
out, count = sys.argv[1], int(sys.argv[2])
files = {"bin/tolvane-files": PayloadFile(b"#!/bin/sh\nexit 0\n", 0o755)}
for i in range(count - 1):
    files[f"share/tolvane-files/d{i // 1000:03d}/file{i:06d}.txt"] = PayloadFile(f"file {i}\n".encode())
build_package(out, "tolvane-files", "1.0.0", files=files, compresslevel=1)
EOF2
}

export TOLVANE_HOME=$bench_work/home TMPDIR=$bench_work/tmp
export root=tolvane-files-$bench_platform-1.0.0 installed=$bench_work/installed-home shell=$bench_work/shell
shell_side=$(bench_script shell <<'EOF2'
cd "$shell"
tar xzf "$tarball"
(cd "$root" && find manifest.json data -type f -exec openssl dgst -sha256 {} + >/dev/null)
cp -a "$root/data/." "$TOLVANE_HOME/"
EOF2
)
# Each run starts from a home made anew: empty, or a copy of one with the
# package installed.
empty=$(bench_script empty <<'EOF2'
rm -rf "$TOLVANE_HOME" "$TMPDIR" "$shell"
mkdir -p "$TOLVANE_HOME" "$TMPDIR" "$shell"
EOF2
)
installed_copy=$(bench_script installed-copy <<'EOF2'
rm -rf "$TOLVANE_HOME" "$TMPDIR" "$shell"
cp -a "$installed" "$TOLVANE_HOME"
mkdir -p "$TMPDIR" "$shell"
EOF2
)

for count in $counts; do
  export tarball=$bench_work/files-$count.tar.gz
  many_files_package "$tarball" "$count"
  cat "$tarball" >/dev/null  # into the page cache
  rm -rf "$installed"
  mkdir -p "$installed"
  TOLVANE_HOME=$installed "$tolvane" install --tarball "$tarball" >/dev/null
  [ "$(find "$installed/share/tolvane-files" -type f | wc -l)" -eq $((count - 1)) ] || {
    echo "the install did not put all $count files in place" >&2
    exit 1
  }
  for side in first reinstall; do
    if [ "$side" = first ]; then setup=$empty what="into an empty home"; else setup=$installed_copy what="over itself"; fi
    bench_pairs --title "install --tarball of $count files $what vs the same work in the shell" \
      --pairs "$pairs" --warmup 0 \
      --a-name "tolvane install --tarball" --a "$tolvane install --tarball $tarball" --a-setup "$setup" \
      --b-name "tar xzf, openssl dgst, cp -a" --b "$shell_side" --b-setup "$setup" \
      --per-item "$count" --reference --memory-goal 100
  done
  rm -f "$tarball"
done
