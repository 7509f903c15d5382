#!/usr/bin/env bash
# The launch path: `tolvane bench` (the core finding and running the
# installed `tolvane-bench`, a copy of /bin/true) alternated with running
# `tolvane-bench` directly. Goal: at most 2.3 times the direct run (the core
# must wait for the command, so the floor is its own start plus a spawn).
#
# Two reference lines come first: the floor, the smallest C launcher that
# spawns and waits, and the same with the child's LD_LIBRARY_PATH naming the
# command's library folder, as the core must set it (the folder does not
# exist, so the child's loader looks in it for the C library in vain, which
# the direct run does not).
#
#   bench/launch.sh [build-dir] [pairs]
set -euo pipefail
build=${1:-}
pairs=${2:-300}
. "$(dirname "$0")/lib.sh"

export TOLVANE_HOME=$bench_work/home
mkdir -p "$TOLVANE_HOME/bin"
command=$TOLVANE_HOME/bin/tolvane-bench
cp /bin/true "$command"
# floor [NAME=VALUE...] PROGRAM [ARGS...]: the assignments go into the
# child's environment.
floor=$(bench_c_program floor <<'EOF'
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
extern char **environ;
int main(int argc, char **argv) {
  int i = 1;
  for (; i < argc && strchr(argv[i], '=') != NULL; ++i) putenv(argv[i]);
  if (i >= argc) return 2;
  pid_t pid;
  if (posix_spawn(&pid, argv[i], NULL, NULL, argv + i, environ) != 0) return 127;
  int status;
  if (waitpid(pid, &status, 0) != pid) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
EOF
)
library_path=$TOLVANE_HOME/lib/tolvane-bench${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

bench_pairs --title "floor: a C spawn-and-wait launcher vs tolvane-bench run directly" --pairs "$pairs" --warmup 10 \
  --a-name "floor tolvane-bench" --a "$floor $command" \
  --b-name "tolvane-bench" --b "$command" \
  --reference
bench_pairs --title "floor with the child's LD_LIBRARY_PATH as the core sets it" --pairs "$pairs" --warmup 10 \
  --a-name "floor LD_LIBRARY_PATH=.. tolvane-bench" --a "$floor LD_LIBRARY_PATH=$library_path $command" \
  --b-name "tolvane-bench" --b "$command" \
  --reference
bench_pairs --title "launch: tolvane NAME vs tolvane-NAME run directly" --pairs "$pairs" --warmup 10 \
  --a-name "tolvane bench" --a "$tolvane bench" \
  --b-name "tolvane-bench" --b "$command" \
  --ratio-goal 2.3
