"""Upgrades and installs of several packages ask the index for them together;
a failure of one of those requests is reported as it would be had they been
made one after another: the packages before it are put in place, those after
it are left alone, and the error is that package's own. Servers that cut
waiting transfers or allow few connections serve the run all the same."""

import os
import pathlib
import subprocess
import threading
import time

import pytest

from conftest import TOLVANE, run
from index_fixtures import serve_tree, write_core_config
from index_fixtures import served_tree as server  # noqa: F401
from index_server import Forced, IndexServer, raw_answer
from nginx_server import Nginx
from package_fixtures import CURRENT_PLATFORM, PayloadFile
from package_index_tree import PackageIndexTree
from registry_helpers import PLATFORM, index_args, probe, publish

NAMES = ["foo", "bar", "baz"]


@pytest.fixture
def tree(tmp_path):
    return PackageIndexTree(tmp_path / "source")


def tolvane(env, *args):
    return run([*args, "--package-index-name", "local"], env)


def runs(env, command):
    return run([command], env).stdout.decode().strip()


def version_file(name):
    return f"/artifactory/package-index/{CURRENT_PLATFORM}/tolvane-{name}"


def tarball(name, version):
    return f"/artifactory/package-repository/tolvane-{name}-{CURRENT_PLATFORM}-{version}.tar.gz"


def failure(server, what, path):
    return (f"Error: Failed to {what} tolvane-bar\n\nCaused by:\n"
            f"    HTTP request to '{server.origin}{path}' was unsuccessful. Status code: 500 Internal Server Error\n")


@pytest.fixture
def outdated(env, tree, server):
    """foo, bar and baz installed at 1.0.0, the index offering 1.1.0."""
    for name in NAMES:
        tree.add(f"tolvane-{name}", "1.0.0")
    assert tolvane(env, "install", *NAMES).returncode == 0
    for name in NAMES:
        tree.add(f"tolvane-{name}", "1.1.0")
    server.reset_log()


@pytest.mark.parametrize("broken", ["version file", "tarball"])
def test_one_failing_request_of_an_upgrade_reports_its_own_error(env, server, outdated, broken):
    path = version_file("bar") if broken == "version file" else tarball("bar", "1.1.0")
    server.forced[path] = Forced(500, body=b"broken")
    r = tolvane(env, "upgrade", *NAMES)
    assert r.returncode == 1
    assert r.stderr.decode().startswith(failure(server, "upgrade", path)), r.stderr.decode()
    assert b"broken" in r.stderr
    # The request for the package after it went out with the others...
    asked = server.paths()
    later = version_file("baz") if broken == "version file" else tarball("baz", "1.1.0")
    assert later in asked
    # ...and yet it changed nothing: the packages before the failure are
    # upgraded, those after it are not.
    assert [runs(env, n) for n in NAMES] == ["foo 1.1.0", "bar 1.0.0", "baz 1.0.0"]
    assert b"Updating tolvane-baz" not in r.stdout + r.stderr


def error_part(stderr):
    text = stderr.decode()
    return text[text.index("Error: "):]


# A 503 among many is asked again with fewer connections, down to one, and
# fails as it does alone.
@pytest.mark.parametrize("broken, status", [("version file", 500), ("tarball", 500), ("tarball", 404),
                                            ("version file", 503), ("tarball", 503)])
def test_a_failing_request_among_many_reads_as_for_the_package_alone(env, server, outdated, broken, status):
    path = version_file("bar") if broken == "version file" else tarball("bar", "1.1.0")
    server.forced[path] = Forced(status, body=b"broken")
    alone = tolvane(env, "upgrade", "bar")
    server.reset_log()
    together = tolvane(env, "upgrade", *NAMES)
    # The others were asked for while bar's request was out.
    assert (version_file("baz") if broken == "version file" else tarball("baz", "1.1.0")) in server.paths()
    assert alone.returncode == together.returncode == 1
    assert error_part(together.stderr) == error_part(alone.stderr)
    assert f"Status code: {status} " in error_part(alone.stderr)


def test_one_failing_query_of_an_install_fails_it_before_anything_changes(env, tree, server):
    for name in NAMES:
        tree.add(f"tolvane-{name}", "1.0.0")
    server.forced[version_file("bar")] = Forced(500, body=b"broken")
    r = tolvane(env, "install", *NAMES)
    assert r.returncode == 1
    assert r.stderr.decode().startswith(
        f"Error: Failed to query for package 'tolvane-bar' on package index\n\nCaused by:\n"
        f"    HTTP request to '{server.origin}{version_file('bar')}' was unsuccessful. "
        "Status code: 500 Internal Server Error\n"), r.stderr.decode()
    assert version_file("baz") in server.paths()
    assert [run([n], env).returncode for n in NAMES] == [1, 1, 1]


def test_an_install_of_many_fetches_every_tarball_once(env, tree, server):
    names = [f"p{i}" for i in range(12)]
    for name in names:
        tree.add(f"tolvane-{name}", "1.0.0")
    r = tolvane(env, "install", *names)
    assert r.returncode == 0, r.stderr.decode()
    asked = server.paths()
    for name in names:
        assert asked.count(tarball(name, "1.0.0")) == 1
        assert asked.count(version_file(name)) == 1
    assert [runs(env, n) for n in names] == [f"{n} 1.0.0" for n in names]


# ---- servers strict about their connections ----
#
# The tarballs of the next packages are asked for ahead of their turn, and
# the version files of a list all at once: a server may cut a transfer that
# waits, or allow a client only a few connections. The run succeeds as it
# would one request at a time, and each test first shows the server did
# what it is there for.

def add_packages(tree, names, payload=None):
    for name in names:
        files = {f"bin/tolvane-{name}": PayloadFile(f"#!/bin/sh\necho '{name}'\n".encode(), 0o755)}
        if payload is not None:
            files[f"share/tolvane-{name}/data"] = PayloadFile(source=payload)
        tree.add(f"tolvane-{name}", "1.0.0", files=files)


def installed(env, names):
    return [runs(env, name) for name in names] == list(names)


def serve_with_nginx(tree, certs, env, home, folder, **settings):
    server = Nginx(tree.root, certs, folder, **settings).start()
    tree.set_download_url(server.base_url + "/package-repository/{crate}-{version}.tar.gz")
    write_core_config(home, {"local": (server.base_url, ["package-index"])})
    env["SSL_CERT_FILE"] = str(certs[0])
    return server


class SlowFile:
    """A handler sending the file at the path at about `rate` bytes a second."""

    def __init__(self, root, rate):
        self.root, self.rate = root, rate

    def __call__(self, handler, path):
        data = (self.root / path[len("/artifactory/"):]).read_bytes()
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        step = self.rate // 10
        for at in range(0, len(data), step):
            handler.wfile.write(data[at:at + step])
            handler.wfile.flush()
            time.sleep(0.1)
        return True


# Six packages of 4 MiB, the first sent at 1 MiB/s: the others, begun ahead,
# fill their buffers and wait for four seconds while the server gives up on
# a client that takes nothing for one.
@pytest.mark.parametrize("strict", ["nginx send_timeout", "closing idle connections"])
def test_tarballs_begun_ahead_outlast_a_server_that_cuts_them_while_they_wait(env, tree, certs, home, tmp_path,
                                                                              strict):
    names = [f"p{i}" for i in range(6)]
    payload = tmp_path / "payload"
    payload.write_bytes(os.urandom(4 << 20))
    add_packages(tree, names, payload)
    first = tarball("p0", "1.0.0")
    if strict == "nginx send_timeout":
        server = serve_with_nginx(tree, certs, env, home, tmp_path / "nginx", send_timeout="1s",
                                  slow={first: "1m"})
    else:
        server = serve_tree(tree, certs, env, home)
        server.send_timeout = 1
        server.ranges = True
        server.handlers.append(("GET", first, SlowFile(tree.root, 1 << 20)))
    try:
        r = tolvane(env, "install", *names)
        if strict == "nginx send_timeout":
            cut = [line for line in server.error_log().splitlines() if "client timed out" in line]
            asked = [(path, asked) for _, path, asked in server.ranges_log()]
        else:
            cut = list(server.cuts)
            asked = [(request.path, request.header("Range")) for request in server.requests]
    finally:
        server.stop()
    assert cut, "no transfer was cut"
    assert r.returncode == 0, r.stderr.decode()
    assert installed(env, names)
    # The cut ones were asked for again, and only they, for the rest: from
    # the byte where they stopped, not from the start.
    paths = [path for path, _ in asked]
    again = [name for name in names if paths.count(tarball(name, "1.0.0")) == 2]
    assert again and all(paths.count(tarball(name, "1.0.0")) in (1, 2) for name in names), asked
    assert "p0" not in again
    for name in again:
        first, rest = [ranged for path, ranged in asked if path == tarball(name, "1.0.0")]
        assert first is None and rest is not None and int(rest[len("bytes="):-1]) > 0, asked


# A server that answers 503 to more than two connections (nginx's
# `limit_conn` counts the requests it is serving; the index server counts
# open connections), or 429, as nginx does when told to with
# `limit_conn_status`.
@pytest.mark.parametrize("strict", ["nginx limit_conn", "nginx limit_conn answering 429", "503 past two connections"])
def test_a_server_that_allows_two_connections_still_serves_the_run(env, tree, certs, home, tmp_path, strict):
    names = [f"p{i}" for i in range(10)]
    payload = tmp_path / "payload"
    payload.write_bytes(os.urandom(100_000))
    add_packages(tree, names, payload)
    status = "429" if strict.endswith("429") else "503"
    if strict.startswith("nginx"):
        # Each tarball takes a second, so that the ones begun ahead overlap.
        server = serve_with_nginx(tree, certs, env, home, tmp_path / "nginx", limit_conn=2,
                                  limit_conn_status=int(status),
                                  slow={"~^/artifactory/package-repository/": "64k"})
    else:
        server = serve_tree(tree, certs, env, home)
        server.max_connections = 2
    try:
        r = tolvane(env, "install", *names)
        refused = ([line for line in server.access_log() if line[0] == status] if strict.startswith("nginx")
                   else server.refused)
    finally:
        server.stop()
    assert refused, "the server refused nothing"
    assert r.returncode == 0, r.stderr.decode()
    assert installed(env, names)


@pytest.mark.parametrize("status, reason", [(503, "Service Unavailable"), (429, "Too Many Requests")])
def test_a_lone_request_turned_away_fails_at_once(index_server, index_root, index_env, status, reason):
    # A 503 or 429 to the only request on the wire: one connection at a time
    # fails as well, so it is not asked again.
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    path = f"/artifactory/{PLATFORM}/tolvane-a"
    index_server.forced[path] = Forced(status, body=b"busy")
    r = probe([*index_args(index_server), "find", "tolvane-a", "*"], index_env)
    assert r.returncode == 1 and f"Status code: {status} {reason}" in r.stderr, r.stderr
    assert index_server.paths() == [path]


def test_a_single_threaded_server_serves_the_run_on_one_connection(tmp_path, certs, env):
    # It serves one connection until its client closes it: the other
    # connections of requests sent together wait in its backlog until their
    # handshake times out (two seconds here).
    names = [f"tolvane-p{i}" for i in range(10)]
    root = tmp_path / "index"
    root.mkdir()
    _, cert, key = certs
    server = IndexServer(root, cert, key, threaded=False).start()
    try:
        for name in names:
            publish(root, server, name, {"1.0.0": name.encode() * 1000})
        dest = tmp_path / "dest"
        dest.mkdir()
        r = probe([*index_args(server), "--stall-limit", "2", "fetch-all", str(dest), *names],
                  dict(env, SSL_CERT_FILE=str(certs[0])))
        # Once the probe is gone the server reaches the connections that
        # timed out in its backlog.
        deadline = time.monotonic() + 10
        while server.accepted < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        served = {request.connection for request in server.requests}
    finally:
        server.stop()
    assert server.accepted >= 2, "no connection waited"
    assert r.returncode == 0, r.stderr
    assert sorted(pathlib.Path(p).name for p in r.stdout.split()) == sorted(
        f"{name}-{PLATFORM}-1.0.0.tar.gz" for name in names)
    assert served == {1}


class Unanswered:
    """Takes requests and never answers them, until `stopped`; counts them."""

    def __init__(self):
        self.stopped = threading.Event()
        self.lock = threading.Lock()
        self.taken = 0

    def __call__(self, handler, path):
        with self.lock:
            self.taken += 1
        self.stopped.wait(120)
        handler.close_connection = True
        return True


def test_the_first_request_that_fails_ends_the_run_at_once(env, tree, server):
    # Thirty version files: the first one's answer fails at once, the others
    # are taken and never answered. Waiting for them would take minutes
    # (eight at a time, a minute each); the failure ends the run now.
    names = [f"p{i:02}" for i in range(30)]
    for name in names:
        tree.add(f"tolvane-{name}", "1.0.0")
    unanswered = Unanswered()
    switch = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n"
    server.handlers.append(("GET", version_file(names[0]), lambda handler, path: raw_answer(handler, switch)))
    for name in names[1:]:
        server.handlers.append(("GET", version_file(name), unanswered))
    try:
        r = subprocess.run([str(TOLVANE), "install", *names, "--package-index-name", "local"], env=env,
                           capture_output=True, timeout=30)
    finally:
        unanswered.stopped.set()
    assert unanswered.taken > 0, "no request was in flight beside the failing one"
    assert r.returncode == 1, r.stderr.decode()
    assert r.stderr.decode() == (
        f"Error: Failed to query for package 'tolvane-{names[0]}' on package index\n\nCaused by:\n"
        f"    HTTP Error {server.origin}{version_file(names[0])}: the server switched protocols (101 Switching "
        "Protocols), which no request asks for\n")
    # The others were dropped, none sent after the failure.
    asked = [request.path for request in server.requests if request.path.startswith(version_file("p"))]
    assert len(asked) <= 8, asked


def test_a_failure_of_the_question_for_the_cores_release_ends_nothing(env, tree, server):
    # Asked beside the packages for the notice of a newer core: its failure
    # is the notice's alone.
    add_packages(tree, NAMES)
    switch = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n"
    core = f"/artifactory/package-index/{CURRENT_PLATFORM}/tolvane"
    server.handlers.append(("GET", core, lambda handler, path: path == core and raw_answer(handler, switch)))
    r = tolvane(env, "install", *NAMES)
    assert core in server.paths()
    assert r.returncode == 0, r.stderr.decode()
    assert installed(env, NAMES)
