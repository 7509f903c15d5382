"""Shared fixtures of the end-to-end tests: the built binary and a fresh home."""

import os
import pathlib
import signal
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TOLVANE_BUILD_DIR", ROOT / "build"))
TOLVANE = BUILD / "bin" / "tolvane"
# The module libraries of this build: lib/tolvane/libtolvane-<part>-<build identity>.so.
MODULE_DIR = BUILD / "lib" / "tolvane"
MODULE_PARTS = ("package", "net", "archive", "digest", "keychain", "yaml")


def module_libraries():
    """File name of each module library of this build, by part."""
    found = {}
    for path in MODULE_DIR.glob("libtolvane-*.so"):
        part = path.name[len("libtolvane-"):-len(".so")].rsplit("-", 1)[0]
        found[part] = path.name
    assert sorted(found) == sorted(MODULE_PARTS), found
    return found


def default_signals():
    """`preexec_fn` of a child that a test sends termination requests: the
    program rightly keeps a signal it inherited ignored, so a test run from
    a job that ignores SIGINT or SIGHUP (`nohup`, many CI runners) would
    otherwise send them to no one."""
    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)


def build_identity():
    return module_libraries()["package"][:-len(".so")].rsplit("-", 1)[1]


@pytest.fixture
def home(tmp_path):
    """A fresh TOLVANE_HOME folder."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def env(home, tmp_path):
    """A clean environment for the binary: fresh home, no colour variables."""
    e = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(tmp_path),
        "TOLVANE_HOME": str(home),
        "LANG": "C.UTF-8",
    }
    # A sanitizer build's runtime options (README: TOLVANE_SANITIZE).
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            e[name] = os.environ[name]
    return e


@pytest.fixture
def tmpdir_env(env, tmp_path):
    """The environment with its own TMPDIR, to see what unpacking leaves."""
    t = tmp_path / "tmpdir"
    t.mkdir()
    env["TMPDIR"] = str(t)
    return env


def run(args, env, binary=TOLVANE, **kw):
    """Runs a program and returns the completed process with bytes output."""
    return subprocess.run([str(binary), *args], env=env, capture_output=True, timeout=60, **kw)


def run_at_once(commands, env):
    """Starts every (args, extra environment) of `commands`, then waits for
    all; returns their (status, stderr)."""
    procs = [subprocess.Popen([str(TOLVANE), *args], env={**env, **extra}, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE) for args, extra in commands]
    # Read while waiting: a run that fills the pipe would otherwise never end.
    results = []
    for p in procs:
        _, err = p.communicate(timeout=60)
        results.append((p.returncode, err))
    return results


def drain_pty(master):
    """Reads a pseudo-terminal's master side until the last slave closes,
    then closes it and returns every byte written to the terminal."""
    data = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once no process holds the slave side
            break
        if not chunk:
            break
        data += chunk
    os.close(master)
    return data


# The local package index server, its certificates and the forward proxy.
from index_fixtures import certs, index_env, index_root, index_server, tinyproxy  # noqa: E402,F401
