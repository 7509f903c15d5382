#!/usr/bin/env bash
# Package downloads from the local HTTPS index server (tests/e2e/index_server.py):
# 1. one large tarball resolved and downloaded by the package index (checksum
#    computed while it streams) next to the `curl` command fetching the same
#    file from the same server; prints both times and their ratio (target:
#    at most 1.1);
# 2. 20 packages resolved and downloaded in one run; prints the requests, the
#    connections and the TLS handshakes the server saw (target: one
#    handshake for the one origin).
#
#   bench/download.sh [build-dir] [size-in-MB] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mb=${2:-200}
runs=${3:-3}
probe=$build/tests/tolvane-registry-probe
server_py=$root/tests/e2e/index_server.py
platform=x86_64-unknown-linux-gnu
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

[ -x "$probe" ] || { echo "build the tree first: $probe is missing" >&2; exit 1; }

python3 -c "
import sys; sys.path.insert(0, '$root/tests/e2e')
from index_server import make_certificates
make_certificates('$work/certs')"
export SSL_CERT_FILE=$work/certs/ca.pem

# start_server ROOT LOG: serves ROOT; sets $port
start_server() {
  rm -f "$work/port"
  python3 "$server_py" "$1" --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
    --port-file "$work/port" --log "$2" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(cat "$work/port")
}

# publish ROOT NAME FILE: a version file and the tarball of NAME 1.0.0
publish() {
  local dir=$1 name=$2 file=$3 sum
  mkdir -p "$dir/$platform" "$dir/files"
  sum=$(sha256sum "$file" | cut -d' ' -f1)
  printf '{"name":"%s-%s","vers":"1.0.0","cksum":"%s","yanked":false}\n' "$name" "$platform" "$sum" \
    >"$dir/$platform/$name"
  mv "$file" "$dir/files/$name-$platform-1.0.0.tar.gz"
}

write_config() {
  printf '{"type":"artifactory","versions":{"1":{"download_url":"%s/files/{crate}-{version}.tar.gz"}}}\n' "$2" \
    >"$1/config.json"
}

median_s() {
  local -a times=()
  local i t0 t1
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/dest" && mkdir "$work/dest"
    t0=$EPOCHREALTIME
    "$@" >/dev/null
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}

# ---- 1. one large download ----
big=$work/big
mkdir -p "$big"
head -c "$((mb * 1000 * 1000))" /dev/urandom >"$work/big.tar.gz"
publish "$big" tolvane-big "$work/big.tar.gz"
start_server "$big" "$work/big.log"
base=https://127.0.0.1:$port/artifactory
write_config "$big" "$base"
tarball=$big/files/tolvane-big-$platform-1.0.0.tar.gz
cat "$tarball" >/dev/null  # into the page cache

t_ours=$(median_s "$probe" --base-url "$base" download tolvane-big '*' "$work/dest")
t_curl=$(median_s curl -sS --fail --cacert "$SSL_CERT_FILE" -o "$work/dest/out" \
  "$base/files/tolvane-big-$platform-1.0.0.tar.gz")
stop_server
awk -v mb="$mb" -v a="$t_ours" -v b="$t_curl" -v runs="$runs" 'BEGIN {
  printf "download_package  %8.1f MB/s  (%.3f s, resolution and checksum included)\n", mb / a, a
  printf "curl              %8.1f MB/s  (%.3f s)\n", mb / b, b
  printf "ratio (ours/curl) %8.3f  (target <= 1.1; %d MB, median of %d runs)\n", a / b, mb, runs
}'

# ---- 2. twenty packages in one run ----
many=$work/many
mkdir -p "$many"
names=()
for i in $(seq -w 1 20); do
  head -c 200000 /dev/urandom >"$work/p$i"
  publish "$many" "tolvane-p$i" "$work/p$i"
  names+=("tolvane-p$i")
done
start_server "$many" "$work/many.log"
base=https://127.0.0.1:$port/artifactory
write_config "$many" "$base"
rm -rf "$work/dest" && mkdir "$work/dest"
"$probe" --base-url "$base" fetch "$work/dest" "${names[@]}" >/dev/null
stop_server
python3 - "$work/many.log" <<'EOF'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
counts = lines[-1]
print(f"20 packages resolved and downloaded: {len(lines) - 1} requests, "
      f"{counts['connections']} connections, {counts['handshakes']} TLS handshakes (target: 1 per origin)")
EOF
