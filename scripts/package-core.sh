#!/usr/bin/env bash
# Builds the core package tarball from a build folder and prints its path as
# the last line of standard output.
#
# Usage: scripts/package-core.sh [BUILD_DIR [OUT_DIR]]
#   BUILD_DIR  the build folder (default: build/ of the repository); it is
#              configured when it is not yet, and the core and its shared
#              files brought up to date first
#   OUT_DIR    where the tarball is written (default: BUILD_DIR/package)
#
# The tarball is a package like any other: one root folder named
# <name>-<platform>-<version> after its manifest, holding manifest.json, the
# file list `files` (Filepath,Checksum with SHA-256 digests) and the payload
# data/ laid out as in the home directory (bin/tolvane, the module libraries
# lib/tolvane/libtolvane-<part>-<build identity>.so, share/tolvane-core/...), as
# `cmake --install --strip` lays it out. Packaging the same build again gives
# the same bytes (fixed owners, modes, order and times).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
out=$(realpath -m "${2:-$build/package}")
python=/usr/bin/python3

# Build output goes to standard error: standard output is the tarball's path.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja ${TOLVANE_CMAKE_ARGS:-} >&2
fi
cmake --build "$build" --target tolvane_core_share -j "$(nproc)" >&2

stage=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/data" --strip >&2

# Name, version and platform as the built core itself reports them.
version_json=$(env -i PATH="$PATH" LANG=C.UTF-8 TOLVANE_HOME="$stage/home" \
  "$stage/data/bin/tolvane" --json --skip-overhead --version)
rm -rf "$stage/home"

root_name=$("$python" - "$stage" "$version_json" <<'EOF'
import csv, hashlib, json, os, pathlib, sys

stage = pathlib.Path(sys.argv[1])
info = json.loads(sys.argv[2])
manifest = {
    "name": info["name"],
    "version": info["version"],
    "platform": info["host"],
    "build": info["commit_hash"],
    "package-format-version": "1",
    "description": "The tolvane core: launcher and package manager",
    "classification": info["classification"],
}
root_name = f"{manifest['name']}-{manifest['platform']}-{manifest['version']}"
package = stage / root_name
package.mkdir()
(stage / "data").rename(package / "data")
(package / "manifest.json").write_text(json.dumps(manifest, indent=2) + "\n")

def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()

listed = ["manifest.json"] + sorted(
    str(p.relative_to(package)) for p in (package / "data").rglob("*") if p.is_file() or p.is_symlink())
with open(package / "files", "w", newline="") as f:
    writer = csv.writer(f, lineterminator="\n")
    writer.writerow(["Filepath", "Checksum"])
    for rel in listed:
        writer.writerow([rel, sha256(package / rel)])
print(root_name)
EOF
)

# Modes that do not depend on the packager's umask.
chmod -R u=rwX,go=rX "$stage/$root_name"
commit_date=$("$python" -c 'import json,sys; print(json.loads(sys.argv[1])["commit_date"])' "$version_json")

mkdir -p "$out"
tarball="$out/$root_name.tar.gz"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="$commit_date 00:00:00Z" \
  -C "$stage" -cf - "$root_name" | gzip -9n >"$tarball.tmp"
mv -f "$tarball.tmp" "$tarball"
echo "$tarball"
