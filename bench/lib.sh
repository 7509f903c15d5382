# Shared by the benchmark scripts (sourced): a work folder removed at exit,
# the local HTTPS index server, homes and side scripts, and `bench_pairs`,
# which alternates the two sides and prints the figures (bench/pairs.py).
#
# Before sourcing, a script may set `build` (default: build/ of the tree).

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${build:-$bench_root/build}
tolvane=$build/bin/tolvane
bench_e2e=$bench_root/tests/e2e
bench_work=$(mktemp -d)
bench_server_pid=""
export PYTHONPATH=$bench_e2e${PYTHONPATH:+:$PYTHONPATH}
# Certificates come from the benchmark's own CA only (bench_serve), never
# from what the calling shell happens to name.
unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE
bench_platform=$(/usr/bin/python3 -c 'from package_fixtures import CURRENT_PLATFORM; print(CURRENT_PLATFORM)')

bench_stop_server() {
  if [ -n "$bench_server_pid" ]; then
    kill -TERM "$bench_server_pid" 2>/dev/null || true
    wait "$bench_server_pid" 2>/dev/null || true
    bench_server_pid=""
  fi
}
trap 'bench_stop_server; rm -rf "$bench_work"' EXIT

[ -x "$tolvane" ] || { echo "build the tree first: $tolvane is missing" >&2; exit 1; }

bench_pairs() { /usr/bin/python3 "$bench_root/bench/pairs.py" "$@"; }

# bench_c_program NAME: compiles the C program read from standard input
# into the work folder (linked like any small program: the C library only)
# and prints its path. For the reference lines that show a floor.
bench_c_program() {
  local path=$bench_work/$1
  cc -O2 -x c -o "$path" -
  echo "$path"
}

# bench_script NAME: writes the script read from standard input to the work
# folder (bash, stopping at the first error) and prints its path. Side
# scripts see the exported variables of the benchmark.
bench_script() {
  local path=$bench_work/$1.sh
  { echo '#!/usr/bin/env bash'; echo 'set -euo pipefail'; cat; } >"$path"
  chmod +x "$path"
  echo "$path"
}

# bench_serve ROOT [DELAY_MS]: serves the index folder ROOT over HTTPS on
# 127.0.0.1 with a fresh test CA, which SSL_CERT_FILE then names; sets
# bench_base (the server's base address) and bench_ca. With DELAY_MS every
# request is answered that much late, as by a far server, and counted: one
# line per request in $bench_work/requests.
bench_serve() {
  local delay=${2:-0}
  /usr/bin/python3 -c "
import sys
from index_server import make_certificates
make_certificates(sys.argv[1])" "$bench_work/certs"
  bench_ca=$bench_work/certs/ca.pem
  export SSL_CERT_FILE=$bench_ca
  rm -f "$bench_work/port"
  # Replies go out without waiting for the client's delayed acknowledgement
  # (Nagle's algorithm would add some 40 ms to every small request).
  BENCH_DELAY_MS=$delay BENCH_REQUESTS=$bench_work/requests \
  /usr/bin/python3 - "$1" --cert "$bench_work/certs/server.pem" --key "$bench_work/certs/server.key" \
    --port-file "$bench_work/port" <<'EOF' &
import os, sys, time
sys.argv[0] = "index_server.py"
import index_server
index_server._Handler.disable_nagle_algorithm = True
delay = int(os.environ["BENCH_DELAY_MS"]) / 1000
if delay:
    answer = index_server._Handler.handle_any
    def late(self):
        with open(os.environ["BENCH_REQUESTS"], "a") as log:
            log.write(self.path + "\n")
        time.sleep(delay)
        answer(self)
    for method in ("do_GET", "do_PUT", "do_POST", "do_HEAD"):
        setattr(index_server._Handler, method, late)
index_server.main()
EOF
  bench_server_pid=$!
  local _
  for _ in $(seq 200); do [ -s "$bench_work/port" ] && break; sleep 0.05; done
  [ -s "$bench_work/port" ] || { echo "the index server did not start" >&2; exit 1; }
  bench_base=https://127.0.0.1:$(cat "$bench_work/port")/artifactory
}

# bench_serve_nginx ROOT: serves the index folder ROOT with nginx over HTTPS on
# 127.0.0.1 (static files only: enough for an install by name) with a fresh
# test CA; sets bench_base and bench_ca as `bench_serve` does. A download
# then measures the client, not a server written in Python.
bench_serve_nginx() {
  local nginx conf=$bench_work/nginx port _
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx" ] || { echo "nginx is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  /usr/bin/python3 -c "
import sys
from index_server import make_certificates
make_certificates(sys.argv[1])" "$bench_work/certs"
  bench_ca=$bench_work/certs/ca.pem
  export SSL_CERT_FILE=$bench_ca
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$conf"
  # As root its worker would otherwise run as nobody, who cannot read the
  # work folder.
  cat >"$conf/nginx.conf" <<NGINX
user root;
worker_processes 1;
daemon off;
pid $conf/nginx.pid;
error_log $conf/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $conf/body;
  proxy_temp_path $conf/proxy;
  fastcgi_temp_path $conf/fastcgi;
  uwsgi_temp_path $conf/uwsgi;
  scgi_temp_path $conf/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $bench_work/certs/server.pem;
    ssl_certificate_key $bench_work/certs/server.key;
    location /artifactory/ { alias $1/; }
  }
}
NGINX
  "$nginx" -p "$conf" -c "$conf/nginx.conf" &
  bench_server_pid=$!
  bench_base=https://127.0.0.1:$port/artifactory
  for _ in $(seq 200); do
    # Any answer (a 404 for the folder itself) shows the server is up.
    [ "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$bench_ca" "$bench_base/" 2>/dev/null)" != 000 ] && return 0
    sleep 0.05
  done
  echo "nginx did not start: $(cat "$conf/error.log" 2>/dev/null)" >&2
  exit 1
}

# bench_publish ROOT TARBALL...: an index tree in ROOT with every version the
# tarballs hold (config.json pointing at ROOT/files, where they are copied).
# Call after bench_serve.
bench_publish() {
  /usr/bin/python3 - "$bench_base" "$@" <<'EOF'
import pathlib, shutil, sys
from offline_fixtures import IndexPackage, write_index_tree
base, root = sys.argv[1], pathlib.Path(sys.argv[2])
packages = [IndexPackage.from_tarball(t) for t in sys.argv[3:]]
config = {"type": "artifactory", "versions": {"1": {"download_url": base + "/files/{crate}-{version}.tar.gz"}}}
write_index_tree(root, packages, config=config)
(root / "files").mkdir(exist_ok=True)
for p in packages:
    target = root / "files" / p.file_name
    if not target.exists():
        shutil.copyfile(p.tarball, target)
EOF
}

# bench_home HOME: an empty home whose configuration names the served index
# "local".
bench_home() {
  mkdir -p "$1/config/tolvane-core"
  printf '{"modifiers":{},"package_indexes":{"local":{"type":"artifactory","version":"1","base_url":"%s","path_segments":[]}}}' \
    "$bench_base" >"$1/config/tolvane-core/config.json"
}

# bench_package OUT NAME VERSION MB [FILES]: a package whose payload is its
# command and FILES files (default 1) holding MB megabytes in all. One file:
# random bytes (compression level 1, as they do not compress); several: half
# random, half text-like, so the archive compresses about as well as real
# programs do.
bench_package() {
  local out=$1 name=$2 version=$3 mb=$4 files=${5:-1} i per f args=()
  per=$((mb * 1000 * 1000 / files))
  for ((i = 0; i < files; i++)); do
    f=$bench_work/payload$i.bin
    if [ "$files" -eq 1 ]; then
      head -c "$per" /dev/urandom >"$f"
    else
      head -c "$((per / 2))" /dev/urandom >"$f"
      # (yes ends with SIGPIPE once head has enough)
      { yes "tolvane payload line $i" | head -c "$((per - per / 2))" >>"$f"; } || true
    fi
    args+=(--file "share/$name/part$i.bin=@$f:644")
  done
  /usr/bin/python3 "$bench_e2e/package_fixtures.py" -o "$out" --name "$name" --version "$version" --compress-level 1 \
    --file "bin/$name=#!/bin/sh
exit 0
:755" "${args[@]}" >/dev/null
  rm -f "$bench_work"/payload*.bin
}

# bench_small_packages DIR COUNT VERSION...: COUNT packages tolvane-benchNNN
# holding only their command, each in every VERSION, written to DIR.
bench_small_packages() {
  /usr/bin/python3 - "$@" <<'EOF2'
import pathlib, sys
from package_fixtures import PayloadFile, build_package
out, count, versions = pathlib.Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
for i in range(count):
    name = f"tolvane-bench{i:03d}"
    for version in versions:
        build_package(out / f"{name}-{version}.tar.gz", name, version,
                      files={f"bin/{name}": PayloadFile(b"#!/bin/sh\n", 0o755)},
                      description=f"Benchmark command {i}", compresslevel=1)
EOF2
}

# bench_install_tarballs HOME TARBALL...: installs the tarballs into HOME in
# one run.
bench_install_tarballs() {
  local home=$1 args=() t
  shift
  for t in "$@"; do args+=(--tarball "$t"); done
  TOLVANE_HOME=$home "$tolvane" install "${args[@]}" >/dev/null 2>&1
}
