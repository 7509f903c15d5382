#!/usr/bin/env bash
# Sets up the machine, builds, and runs tolvane with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec "$root/build/bin/tolvane" "$@"
