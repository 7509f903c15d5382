#!/usr/bin/env bash
# `tolvane install` of 20 commands from the local HTTPS index server
# (tests/e2e/index_server.py) next to the same work done by hand in one run:
# one `curl` invocation downloading the 20 tarballs, then one
# `tolvane install --tarball` of the 20 files. Prints both times and their
# ratio (target: at most 1.2).
#
#   bench/install_many.sh [build-dir] [payload-KB-per-package] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
kb=${2:-2000}
runs=${3:-5}
tolvane=$build/bin/tolvane
e2e=$root/tests/e2e
platform=x86_64-unknown-linux-gnu
count=20
work=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

[ -x "$tolvane" ] || { echo "build the tree first: $tolvane is missing" >&2; exit 1; }

/usr/bin/python3 -c "
import sys; sys.path.insert(0, '$e2e')
from index_server import make_certificates
make_certificates('$work/certs')" >/dev/null
export SSL_CERT_FILE=$work/certs/ca.pem

index=$work/index
mkdir -p "$index"
rm -f "$work/port"
# Replies go out without waiting for the client's delayed acknowledgement
# (Nagle's algorithm would add some 40 ms to every request of both sides).
/usr/bin/python3 - "$index" --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
  --port-file "$work/port" <<EOF &
import sys
sys.path.insert(0, "$e2e")
sys.argv[0] = "index_server.py"
import index_server
index_server._Handler.disable_nagle_algorithm = True
index_server.main()
EOF
server_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
base=https://127.0.0.1:$(cat "$work/port")/artifactory

# Twenty packages with a payload of random bytes each, published with their
# version lines and a download URL template.
/usr/bin/python3 - "$e2e" "$index" "$base" "$kb" "$count" <<'EOF'
import hashlib, json, os, pathlib, sys
sys.path.insert(0, sys.argv[1])
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package
index, base, kb, count = pathlib.Path(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
platform_dir = index / CURRENT_PLATFORM
platform_dir.mkdir(parents=True)
latest = {}
for i in range(1, count + 1):
    name = f"tolvane-bench{i:02d}"
    files = {f"bin/{name}": PayloadFile(b"#!/bin/sh\necho bench\n", 0o755),
             f"share/{name}/payload.bin": PayloadFile(os.urandom(kb * 1000))}
    tarball = build_package(index / "files" / f"{name}-{CURRENT_PLATFORM}-1.0.0.tar.gz", name, "1.0.0",
                            files=files, compresslevel=1)
    line = {"name": f"{name}-{CURRENT_PLATFORM}", "vers": "1.0.0",
            "cksum": hashlib.sha256(tarball.read_bytes()).hexdigest(), "yanked": False}
    (platform_dir / name).write_text(json.dumps(line) + "\n")
    latest[name] = {"latest_version": "1.0.0"}
(platform_dir / "index.json").write_text(json.dumps({"packages": latest}))
config = {"type": "artifactory", "versions": {"1": {"download_url": base + "/files/{crate}-{version}.tar.gz"}}}
(index / "config.json").write_text(json.dumps(config))
EOF

names=()
urls=()
for i in $(seq -f %02g 1 "$count"); do
  names+=("bench$i")
  urls+=("$base/files/tolvane-bench$i-$platform-1.0.0.tar.gz")
done
cat "$index"/files/* >/dev/null  # into the page cache

# fresh_home: an empty home configured with the local index as "local".
fresh_home() {
  rm -rf "$work/home" "$work/dl"
  mkdir -p "$work/home/config/tolvane-core" "$work/dl"
  printf '{"modifiers":{},"package_indexes":{"local":{"type":"artifactory","version":"1","base_url":"%s","path_segments":[]}}}' \
    "$base" >"$work/home/config/tolvane-core/config.json"
}
export TOLVANE_HOME=$work/home

by_name() {
  "$tolvane" install --package-index-name local "${names[@]}" >/dev/null
}
by_hand() {
  local args=() tarballs=() i
  for i in "${!urls[@]}"; do
    args+=(-o "$work/dl/t$i.tar.gz" "${urls[$i]}")
    tarballs+=(--tarball "$work/dl/t$i.tar.gz")
  done
  curl -sS --fail --cacert "$SSL_CERT_FILE" "${args[@]}"
  "$tolvane" install "${tarballs[@]}" >/dev/null
}

median_s() {
  local -a times=()
  local i t0 t1
  for ((i = 0; i < runs; i++)); do
    fresh_home
    t0=$EPOCHREALTIME
    "$@"
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}

fresh_home
by_name  # warm-up, and a check that it works at all
t_ours=$(median_s by_name)
t_hand=$(median_s by_hand)
awk -v a="$t_ours" -v b="$t_hand" -v n="$count" -v kb="$kb" -v runs="$runs" 'BEGIN {
  printf "install by name              %.3f s  (%d commands of %d KB from the local index)\n", a, n, kb
  printf "curl + install --tarball     %.3f s  (one curl for the %d downloads)\n", b, n
  printf "ratio (by name / by hand)    %.3f  (target <= 1.2; median of %d runs)\n", a / b, runs
}'
