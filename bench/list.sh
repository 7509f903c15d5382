#!/usr/bin/env bash
# `tolvane list` and `tolvane list --outdated`, timed in one run:
#   list: a home with 500 installed commands, next to `ls -l` of the same
#     bin folder and to `list` in an empty home (loading the package module
#     and starting up) (target: list <= 50 ms);
#   list --outdated: a home with 100 installed commands against the local
#     HTTPS index server, with the time per command and the number of TLS
#     handshakes the server saw for the run (target: one).
# Prints medians of single runs.
#
#   bench/list.sh [build-dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

PYTHONPATH="$root/tests/e2e" /usr/bin/python3 - "$build/bin/tolvane" "$work" "$runs" <<'PY'
import json, os, pathlib, socket, statistics, subprocess, sys, time

from index_server import IndexServer, make_certificates
from offline_fixtures import IndexPackage, write_index_tree
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package

exe, work, runs = sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3])


def make_home(name, count):
    """A home with `count` commands installed by one `install --tarball` run."""
    home = work / name
    tarballs = []
    for i in range(count):
        package = f"tolvane-bench{i:03d}"
        tarballs.append(build_package(work / "tarballs" / f"{package}.tar.gz", package, "1.0.0",
                                      files={f"bin/{package}": PayloadFile(b"#!/bin/sh\n", 0o755)},
                                      description=f"Benchmark command {i}", compresslevel=1))
    args = [exe, "install"]
    for t in tarballs:
        args += ["--tarball", str(t)]
    subprocess.run(args, env=env_for(home), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return home, tarballs


def env_for(home, **extra):
    return {"PATH": "/usr/bin:/bin", "HOME": str(work), "TOLVANE_HOME": str(home), "LANG": "C.UTF-8", **extra}


def median_ms(argv, env, n):
    times = []
    for _ in range(3):
        subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    for _ in range(n):
        start = time.perf_counter_ns()
        subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
        times.append((time.perf_counter_ns() - start) / 1e6)
    return statistics.median(times)


# ---- list with 500 installed commands ----
home, _ = make_home("home500", 500)
env = env_for(home)
listed = subprocess.run([exe, "list"], env=env, check=True, capture_output=True).stdout.decode().splitlines()[-1]
assert listed == "Found 500 installed command(s)", listed
ls = median_ms(["ls", "-l", str(home / "bin")], env, runs)
empty = median_ms([exe, "list"], env_for(work / "empty-home"), runs)
ours = median_ms([exe, "list"], env, runs)
print(f"{'ls -l bin (500 files)':<34} median {ls:8.2f} ms")
print(f"{'tolvane list (nothing installed)':<34} median {empty:8.2f} ms")
print(f"{'tolvane list (500 installed)':<34} median {ours:8.2f} ms  ({ours / ls:.1f}x ls, "
      f"{ours - empty:.2f} ms for the 500; target <= 50 ms)")

# ---- list --outdated with 100 installed commands ----
home, tarballs = make_home("home100", 100)
certs = make_certificates(work / "certs")
index_root = work / "index"
write_index_tree(index_root / "tolvane" / "index",
                 [IndexPackage(f"tolvane-bench{i:03d}", v, CURRENT_PLATFORM) for i in range(100) for v in ("1.0.0", "1.1.0")])
server = IndexServer(index_root, certs[1], certs[2])
# The test server writes a response's head and body separately; without
# TCP_NODELAY every response would wait for the client's delayed ACK
# (about 40 ms), which would measure the server rather than tolvane.
accept = server.httpd.get_request
def get_request():
    sock, addr = accept()
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock, addr
server.httpd.get_request = get_request
server.start()
config = home / "config" / "tolvane-core" / "config.json"
config.parent.mkdir(parents=True, exist_ok=True)
config.write_text(json.dumps({"modifiers": {}, "package_indexes": {"bench": {
    "type": "artifactory", "version": "1", "base_url": server.base_url, "path_segments": ["tolvane", "index"]}}}))
env = env_for(home, SSL_CERT_FILE=str(certs[0]))
argv = [exe, "list", "--outdated", "--package-index-name", "bench"]
out = subprocess.run(argv, env=env, check=True, capture_output=True).stdout.decode().splitlines()[-1]
assert out == "Found 100 upgradeable command(s)", out
server.reset_log()
subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
handshakes, requests = server.handshakes, len(server.requests)
outdated = median_ms(argv, env, max(3, runs // 4))
server.stop()
print(f"{'tolvane list --outdated (100)':<34} median {outdated:8.2f} ms  ({outdated / 100:.2f} ms per command)")
print(f"{'  one run against the server':<34} {requests} requests, {handshakes} TLS handshake(s) (target: 1)")
PY
