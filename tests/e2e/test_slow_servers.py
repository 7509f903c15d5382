"""Servers that trickle, cut a body short or send endless headers, against
the HTTP client with shortened limits (the registry probe) and against
`install`: every request ends, and its error names the address and what
went wrong."""

import io
import os
import shutil
import subprocess
import tarfile
import threading
import time

import pytest

from conftest import TOLVANE, run
from package_fixtures import PayloadFile
from registry_helpers import PLATFORM, index_args, probe, publish, write_platform_index
from test_prepare_offline import server, tree  # noqa: F401  (fixtures)

# Deadlines of a few seconds stand for the real minutes; the runs must end
# well before the server would have finished.
SHORT = ["--deadline", "2"]
RATE = ["--deadline", "1", "--min-rate", "1024", "--rate-window", "2"]


class Trickle:
    """A handler answering `status` with `body` sent `chunk` bytes at a time,
    one piece every `pause` seconds; `length` is the Content-Length sent
    (None: none, the connection closes after the body). Stops when the test
    ends."""

    def __init__(self, body, chunk, pause, length="exact", status=200):
        self.body, self.chunk, self.pause = body, chunk, pause
        self.length = len(body) if length == "exact" else length
        self.status = status
        self.stopped = threading.Event()

    def __call__(self, handler, path):
        handler.send_response(self.status)
        if self.length is not None:
            handler.send_header("Content-Length", str(self.length))
        else:
            handler.send_header("Connection", "close")
            handler.close_connection = True
        handler.end_headers()
        try:
            for at in range(0, len(self.body), self.chunk):
                if self.stopped.wait(self.pause):
                    break
                handler.wfile.write(self.body[at:at + self.chunk])
                handler.wfile.flush()
        except OSError:
            pass
        handler.close_connection = True
        return True


class TrickledHeaders:
    """A handler that sends a status line, then one header byte at a time."""

    def __init__(self):
        self.stopped = threading.Event()

    def __call__(self, handler, path):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nX-Slow: ")
        try:
            while not self.stopped.wait(0.3):
                handler.wfile.write(b"a")
                handler.wfile.flush()
        except OSError:
            pass
        handler.close_connection = True
        return True


@pytest.fixture
def trickle(index_server):
    """Installs a handler for a path below the base; stops them all at the end."""
    made = []

    def install(rel, handler):
        made.append(handler)
        index_server.handlers.append(("GET", f"/artifactory/{rel}", handler))
        return index_server.url(rel)

    yield install
    for handler in made:
        handler.stopped.set()


def timed(args, env):
    started = time.monotonic()
    r = probe(args, env, timeout=30)
    return r, time.monotonic() - started


def folder_archive(files):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


# ---- metadata: an overall deadline ----

# Version file 100,000 bytes long, one byte every 0.2 s: 5.5 hours at that
# pace. (command, trickled path below the base)
METADATA = [
    ("find", f"{PLATFORM}/tolvane-a"),
    ("latest", f"{PLATFORM}/index.json"),
    ("list", f"api/storage/{PLATFORM}"),
    ("download", "config.json"),
    ("sync-to", f"{PLATFORM}/tolvane-a"),
    ("init", "init.json"),
]


@pytest.mark.parametrize("command, rel", METADATA, ids=[c for c, _ in METADATA])
def test_metadata_from_a_trickling_server_fails_at_the_deadline(index_server, index_root, index_env, trickle,
                                                                tmp_path, command, rel):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    write_platform_index(index_root, PLATFORM, {"tolvane-a": "1.0.0"})
    url = trickle(rel, Trickle(b"x" * 100_000, 1, 0.2))
    index = [*index_args(index_server), *SHORT]
    args = {
        "find": [*index, "find", "tolvane-a", "*"],
        "latest": [*index, "latest", PLATFORM, "tolvane-a"],
        "list": [*index, "list", PLATFORM],
        "download": [*index, "download", "tolvane-a", "*", str(tmp_path)],
        "sync-to": [*index, "sync-to", str(tmp_path / "mirror")],
        "init": ["init", url, *SHORT],
    }[command]
    r, took = timed(args, index_env)
    assert r.returncode == 1, r.stderr
    assert f"{url}: the server was too slow: the response was not complete within 2 seconds" in r.stderr, r.stderr
    assert took < 15


def test_the_deadline_covers_redirects(index_server, index_root, index_env, trickle):
    # Each hop answers after 0.8 s: no single one is slow, all of them are.
    def late_redirect(handler, path):
        time.sleep(0.8)
        n = int(path.rsplit("-", 1)[1])
        handler.answer(302, b"", {"Location": f"{index_server.base_url}/hop-{n + 1}"}, path=path)
        return True

    index_server.handlers.append(("GET", "/artifactory/hop-", late_redirect))
    r = probe(["raw", "GET", index_server.url("hop-0"), *SHORT], index_env)
    # Ten hops would take 8 s and end in "Too many redirects".
    assert r.returncode == 1 and "/hop-2: the server was too slow" in r.stderr, r.stderr


# ---- tarballs and folder archives: a minimum rate ----

def test_a_tarball_or_folder_archive_below_the_minimum_rate_fails(index_server, index_root, index_env, trickle,
                                                                tmp_path):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": os.urandom(20_000)})
    # 200 bytes a second against a minimum of 1024.
    tarball = trickle(f"files/tolvane-a-{PLATFORM}-1.0.0.tar.gz", Trickle(os.urandom(20_000), 100, 0.5))
    r, took = timed([*index_args(index_server), *RATE, "download", "tolvane-a", "*", str(tmp_path)], index_env)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: HTTP Download Error I/O Error: "), r.stderr
    assert f"{tarball}: the server was too slow: less than 1024 bytes a second over 2 seconds" in r.stderr, r.stderr
    assert took < 15

    index_server.token = "tok"
    archive = trickle(f"api/archive/download/{PLATFORM}", Trickle(os.urandom(20_000), 100, 0.5, length=None))
    r, took = timed([*index_args(index_server, "TOK"), *RATE, "sync-to", str(tmp_path / "mirror")],
                    dict(index_env, TOK="tok"))
    assert r.returncode == 1
    assert f"{archive}?archiveType=tar.gz: the server was too slow: less than 1024 bytes" in r.stderr, r.stderr
    assert took < 15


def test_a_slow_but_steady_tarball_or_folder_archive_outlasts_the_deadline(index_server, index_root, index_env,
                                                                          trickle, tmp_path):
    # About 3 KiB a second for 4 seconds: four times the deadline of 1 s,
    # above the minimum of 1 KiB/s over every 2 s.
    data = os.urandom(12_288)
    publish(index_root, index_server, "tolvane-a", {"1.0.0": data})
    trickle(f"files/tolvane-a-{PLATFORM}-1.0.0.tar.gz", Trickle(data, 1536, 0.5))
    r = probe([*index_args(index_server), *RATE, "download", "tolvane-a", "*", str(tmp_path)], index_env)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / f"tolvane-a-{PLATFORM}-1.0.0.tar.gz").read_bytes() == data

    index_server.token = "tok"
    version_file = os.urandom(12_288)  # copied byte for byte, never parsed
    trickle(f"api/archive/download/{PLATFORM}",
            Trickle(folder_archive({"tolvane-a": version_file}), 1536, 0.5, length=None))
    r = probe([*index_args(index_server, "TOK"), *RATE, "sync-to", str(tmp_path / "mirror")],
              dict(index_env, TOK="tok"))
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "mirror" / PLATFORM / "tolvane-a").read_bytes() == version_file


def test_an_error_page_in_place_of_a_tarball_must_come_within_the_deadline(index_server, index_root, index_env,
                                                                         trickle, tmp_path):
    # 3 KiB a second, above the minimum rate of a tarball: read whole as the
    # error's text, it would take an hour.
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    tarball = trickle(f"files/tolvane-a-{PLATFORM}-1.0.0.tar.gz",
                      Trickle(b"e" * 10_000_000, 1536, 0.5, status=500))
    r, took = timed([*index_args(index_server), *RATE, "download", "tolvane-a", "*", str(tmp_path)], index_env)
    assert r.returncode == 1
    assert f"{tarball}: the server was too slow: the response was not complete within 1 seconds" in r.stderr, r.stderr
    assert took < 15


def test_the_headers_of_a_large_body_must_come_within_the_deadline(index_server, index_env, trickle):
    # Two bytes a second keeps clear of the stall limit; only the deadline
    # ends it.
    url = trickle("x", TrickledHeaders())
    r, took = timed(["raw", "GET", url, "--large-body", "--reader", *SHORT], index_env)
    assert r.returncode == 1
    assert f"{url}: the server was too slow: no response within 2 seconds" in r.stderr, r.stderr
    assert took < 15


# ---- broken answers through install ----

def install(env):
    r = run(["install", "--package-index-name", "local", "hello"], env)
    return r.returncode, r.stderr.decode()


def test_a_tarball_shorter_than_its_length_names_the_address(tree, server, env):
    tarball = tree.add("tolvane-hello", "1.0.0")
    path = f"/artifactory/package-repository/{tarball.name}"
    server.lengths[path] = tarball.stat().st_size + 100
    status, err = install(env)
    assert status == 1
    assert f"0: HTTP Download Error I/O Error: receiving {tarball.name}\n" in err, err
    assert f"{server.origin}{path}: transfer closed with 100 bytes remaining to read" in err, err


def one_huge_header(handler, path):
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nX-Big: ")
    try:
        for _ in range(1024):  # 1 GiB, if the client kept reading
            handler.wfile.write(b"v" * (1 << 20))
    except OSError:
        pass
    handler.close_connection = True
    return True


def endless_header_lines(handler, path):
    handler.wfile.write(b"HTTP/1.1 200 OK\r\n")
    try:
        for i in range(1 << 20):
            handler.wfile.write(b"X-H%d: %s\r\n" % (i, b"v" * 1000))
    except OSError:
        pass
    handler.close_connection = True
    return True


@pytest.mark.parametrize("answer", [one_huge_header, endless_header_lines])
def test_huge_response_headers_are_refused_naming_the_address(tree, server, env, answer):
    tarball = tree.add("tolvane-hello", "1.0.0")
    path = f"/artifactory/package-repository/{tarball.name}"
    server.handlers.append(("GET", path, answer))
    status, err = install(env)
    assert status == 1
    assert f"{server.origin}{path}: the response headers are larger than 65536 bytes" in err, err


# ---- the progress display of a slow download on a terminal that narrows ----

def tmux(sock, *args, env):
    return subprocess.run(["tmux", "-L", sock, "-f", "/dev/null", *args], env=env, capture_output=True, text=True,
                          timeout=20)


def wait_for_screen(sock, env, predicate, timeout=30):
    deadline = time.monotonic() + timeout
    screen = ""
    while time.monotonic() < deadline:
        screen = tmux(sock, "capture-pane", "-p", env=env).stdout
        if predicate(screen):
            return screen
        time.sleep(0.05)
    raise AssertionError(f"the screen never showed what was awaited:\n{screen}")


def test_a_terminal_narrowed_during_a_download_keeps_no_stale_bar(tree, server, env, tmp_path):
    assert shutil.which("tmux"), "tmux is installed by scripts/setup.sh"
    # A long name makes a bar line of about 95 columns.
    package = "tolvane-a-command-with-a-rather-long-name"
    tarball = tree.add(package, "1.0.0")
    data = tarball.read_bytes()
    # About six seconds at an even pace.
    trickled = Trickle(data, max(1, len(data) // 60), 0.1)
    server.handlers.append(("GET", f"/artifactory/package-repository/{tarball.name}", trickled))
    sock = f"tolvane-narrow-{os.getpid()}"
    script = tmp_path / "run.sh"
    # Lines above the bar: the terminal keeps the cursor's row when it
    # reflows, so a bar line split in two stays on the screen above it.
    script.write_text(f"#!/bin/sh\nprintf 'one\\ntwo\\nthree\\n'\n'{TOLVANE}' install --package-index-name local {package.removeprefix('tolvane-')}"
                      " 2>/dev/tty\nprintf \"status $?\"\nsleep 60\n")
    script.chmod(0o755)
    term_env = dict(env, TERM="xterm", LANG="C.UTF-8")
    try:
        tmux(sock, "new-session", "-d", "-x", "120", "-y", "20", str(script), env=term_env)
        tmux(sock, "set-option", "-g", "window-size", "manual", env=term_env)
        wide = wait_for_screen(sock, term_env, lambda s: "Downloading" in s)
        assert max(len(line) for line in wide.splitlines()) > 80, wide
        # Narrowed while the download runs: the drawn bar line now takes two
        # rows of the terminal.
        assert tmux(sock, "resize-window", "-x", "60", "-y", "20", env=term_env).returncode == 0
        time.sleep(0.5)
        wait_for_screen(sock, term_env, lambda s: "status " in s)
        # The screen with the rows that scrolled off it.
        screen = tmux(sock, "capture-pane", "-p", "-S", "-", env=term_env).stdout
    finally:
        trickled.stopped.set()
        tmux(sock, "kill-server", env=term_env)
    lines = [line.rstrip() for line in screen.splitlines() if line.strip()]
    assert lines[:3] == ["one", "two", "three"] and "status 0" in lines[-1], lines
    # One bar, the final one, and nothing of a wider frame around it.
    bars = [line for line in lines if line.startswith("[")]
    assert len(bars) == 1 and "100%" in bars[0], lines
    assert not [line for line in lines if "Downloading" in line or "%" in line and not line.startswith("[")], lines
