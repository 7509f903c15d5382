"""Meeting a run at one of its renames, so that a hostile test knows where its
kill, signal or rival run landed: the kill-at-rename preload library of this
build logs every rename of a run and kills it, or stops it, before its Nth."""

import os
import signal
import subprocess
import time

import pytest

from conftest import BUILD, TOLVANE, default_signals

KILL_AT_RENAME = BUILD / "tests" / "libkill-at-rename.so"


def preloaded(env, log, **settings):
    """`env` with the preload library, logging renames to `log`."""
    if not KILL_AT_RENAME.exists():
        pytest.fail(f"{KILL_AT_RENAME} is built with the tests: build the tree with TOLVANE_BUILD_TESTS")
    return dict(env, LD_PRELOAD=str(KILL_AT_RENAME), TOLVANE_TEST_RENAME_LOG=str(log), **settings)


def renames(log):
    """The (from, to) of every rename a run began, in order."""
    if not log.exists():
        return []
    return [tuple(line.split("\t")) for line in log.read_text().splitlines()]


def run_killed_at(args, env, n, log, binary=TOLVANE):
    """Runs `args` killed before its Nth rename; a killed run's log ends
    with the rename it never made."""
    e = preloaded(env, log, TOLVANE_TEST_KILL_AT_RENAME=str(n))
    return subprocess.run([str(binary), *args], env=e, capture_output=True, timeout=60)


def kill_at_every_rename(args, tmp_path, start, after_kill):
    """Runs `args` killed before its 1st, 2nd, ... rename until a run gets
    through. `start(n)` readies the nth run and returns its environment;
    `after_kill(n, rename)` checks the home after the kill that cut off
    `rename`. Returns the renames of the run that got through."""
    n = 0
    while True:
        n += 1
        assert n < 200
        log = tmp_path / f"renames{n}"
        r = run_killed_at(args, start(n), n, log)
        done = renames(log)
        if r.returncode == 0:
            assert len(done) == n - 1, done
            return done
        # Killed by the library, at its nth rename and nowhere else.
        assert r.returncode == -signal.SIGKILL, r.stderr
        assert len(done) == n, done
        after_kill(n, done[-1])


def start_paused_at(args, env, n, log, stdout=subprocess.DEVNULL):
    """Starts `args` and returns it once it stopped itself before its Nth
    rename; it goes on with `resume`. It takes termination requests whatever
    the test's own job ignores."""
    p = subprocess.Popen([str(TOLVANE), *args], env=preloaded(env, log, TOLVANE_TEST_PAUSE_AT_RENAME=str(n)),
                         stdout=stdout, stderr=subprocess.PIPE, preexec_fn=default_signals)
    wait_until_stopped(p)
    assert len(renames(log)) == n
    return p


def wait_until_stopped(p, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        pid, status = os.waitpid(p.pid, os.WUNTRACED | os.WNOHANG)
        if pid != 0:
            if os.WIFSTOPPED(status):
                return
            p.returncode = os.waitstatus_to_exitcode(status)
            pytest.fail(f"the run ended ({p.returncode}) before it stopped: {p.stderr.read().decode()}")
        if time.monotonic() > deadline:
            p.kill()
            pytest.fail("the run did not stop in time")
        time.sleep(0.01)


def resume(p):
    os.kill(p.pid, signal.SIGCONT)


def wait_until_waiting_for_lock(p, folders, timeout=60):
    """Waits until the running `p` waits for the lock of one of `folders`
    (a blocked waiter in /proc/locks), which some other process holds."""
    inodes = set()
    for f in folders:
        st = os.stat(f)
        inodes.add(f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}")
    deadline = time.monotonic() + timeout
    while True:
        with open("/proc/locks") as locks:
            for line in locks:
                fields = line.split()
                if len(fields) > 6 and fields[1] == "->" and fields[5] == str(p.pid) and fields[6] in inodes:
                    return
        if p.poll() is not None:
            pytest.fail(f"the run ended ({p.returncode}) without waiting for a lock: {p.stderr.read().decode()}")
        if time.monotonic() > deadline:
            pytest.fail("the run did not come to wait for the lock in time")
        time.sleep(0.01)
