#!/bin/sh
# An installed command for the tests of the launcher. It writes what it was
# given to $TV_REPORT (one "key=value" line each; every argument as "arg=")
# and then acts as $TV_MODE says: "exit N", "signal NAME" (kills itself) or
# "trap MARKER" (waits for SIGTERM and then writes MARKER).
# Without TV_REPORT nothing is written: renaming into a default such as
# /dev/null would replace the device for the whole machine.
report=${TV_REPORT:-}
if [ -n "$report" ]; then
{
  echo "argv0=$0"
  for a in "$@"; do echo "arg=$a"; done
  if [ "${LD_LIBRARY_PATH+set}" = set ]; then echo "ld_library_path=$LD_LIBRARY_PATH"; else echo "ld_library_path_unset"; fi
  echo "exec_path=${TOLVANE_EXEC_PATH-}"
  grep -E '^Sig(Ign|Blk):' /proc/$$/status | tr -d '\t' | sed 's/^SigIgn:/sig_ign=/; s/^SigBlk:/sig_blk=/'
} > "$report.tmp"
mv "$report.tmp" "$report"
fi
set -- ${TV_MODE:-exit 0}
case "$1" in
  exit) exit "$2" ;;
  signal) kill -s "$2" $$; sleep 5; exit 99 ;;
  trap)
    sleep 30 >/dev/null 2>&1 &
    sleeper=$!
    trap 'kill $sleeper; echo got-sigterm > "$2"; exit 0' TERM
    : > "$2.ready"
    wait $sleeper
    exit 98 ;;
esac
