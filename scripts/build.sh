#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, release with debug info).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja ${TOLVANE_CMAKE_ARGS:-} >/dev/null
cmake --build "$root/build" -j "$(nproc)"
