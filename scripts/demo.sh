#!/usr/bin/env bash
# The main job, start to end on a fresh machine: sets up the machine, builds,
# makes an offline source holding two demo commands (package tarballs from
# the project's own fixture generator), installs one of them from it into a
# fresh home directory, runs it through `tolvane NAME`, and lists the
# installed commands. Nothing outside a temporary folder is changed apart
# from the packages setup.sh installs and the build in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

echo "==> Setting up the machine and building (build/)"
# Setup talks on standard error only: standard output is the demo's transcript.
"$root/scripts/setup.sh" >&2
"$root/scripts/build.sh" >"$root/build-demo.log" 2>&1 || { tail -n 40 "$root/build-demo.log" >&2; exit 1; }
rm -f "$root/build-demo.log"

tolvane="$root/build/bin/tolvane"
fixtures="$root/tests/e2e"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "==> Making an offline source with the demo commands hello and clock"
mkdir -p "$work/scripts" "$work/tarballs"
cat >"$work/scripts/hello" <<'SH'
#!/bin/sh
echo "Hello from tolvane-hello 1.0.0! Arguments: $*"
SH
cat >"$work/scripts/clock" <<'SH'
#!/bin/sh
date -u "+It is %H:%M UTC."
SH
/usr/bin/python3 "$fixtures/package_fixtures.py" -o "$work/tarballs/hello.tar.gz" --name tolvane-hello \
  --version 1.0.0 --description "Says hello" --file "bin/tolvane-hello=@$work/scripts/hello:755" >/dev/null
/usr/bin/python3 "$fixtures/package_fixtures.py" -o "$work/tarballs/clock.tar.gz" --name tolvane-clock \
  --version 2.3.0 --description "Tells the time" --file "bin/tolvane-clock=@$work/scripts/clock:755" >/dev/null
/usr/bin/python3 "$fixtures/offline_fixtures.py" "$work/offline" "$work/tarballs/hello.tar.gz" \
  "$work/tarballs/clock.tar.gz" >/dev/null
(cd "$work/offline" && find . -type f | sort | sed 's/^/    /')

# A fresh home directory: nothing installed, no configuration.
export TOLVANE_HOME="$work/home"

run() {
  echo
  echo "\$ tolvane $*"
  "$tolvane" "$@"
}
run install --from-offline "$work/offline" hello
run hello world
run list
