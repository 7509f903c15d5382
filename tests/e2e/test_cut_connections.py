"""Servers that cut, close and misframe, against `install`: a body whose end
nothing vouches for is an error, a closed kept-alive connection costs a new
connection and never the run, two lengths fail at once, a cut tarball goes
on from where it stopped, and the errors name what failed."""

import hashlib
import json
import os
import re
import select
import subprocess
import threading

import pytest

from conftest import TOLVANE, run
from index_fixtures import served_tree as server  # noqa: F401
from index_server import Forced, raw_answer
from package_fixtures import CURRENT_PLATFORM, PayloadFile
from package_index_tree import PackageIndexTree
from test_concurrent_fetches import runs, tarball, version_file

MIB = 1 << 20


@pytest.fixture
def tree(tmp_path):
    return PackageIndexTree(tmp_path / "source")


def install(env, *names, extra=()):
    return run(["install", *names, "--package-index-name", "local", *extra], env)


def left_in_tmp(home):
    tmp = home / "tmp"
    return sorted(p.name for p in tmp.rglob("*") if p.is_file()) if tmp.exists() else []


def big_package(tree, tmp_path, name="hello", version="1.0.0", size=6 * MIB):
    """A package whose tarball is several MiB (incompressible), so that a cut
    falls inside its body."""
    data = tmp_path / f"{name}-{version}.data"
    data.write_bytes(os.urandom(size))
    files = {f"bin/tolvane-{name}": PayloadFile(f"#!/bin/sh\necho '{name} {version}'\n".encode(), 0o755),
             f"share/tolvane-{name}/data": PayloadFile(source=data)}
    return tree.add(f"tolvane-{name}", version, files=files)


# ---- a body that ends where the connection closes ----

@pytest.mark.parametrize("close_notify, cut, installs", [
    (False, True, None),
    (False, False, None),
    (True, False, "2.0.0"),
], ids=["bare close after the first line", "bare close after the whole file", "close alert after the whole file"])
def test_a_version_file_ended_by_the_connections_close_needs_the_tls_close_alert(env, home, tree, server,
                                                                                 close_notify, cut, installs):
    tree.add("tolvane-hello", "1.0.0")
    tree.add("tolvane-hello", "2.0.0")
    path = version_file("hello")
    first_line = (tree.platform_dir / "tolvane-hello").read_text().splitlines(keepends=True)[0]
    server.lengths[path] = None  # no length: the body ends with the connection
    server.close_notify = close_notify
    if cut:
        server.cut_bodies[path] = [len(first_line)]
    r = install(env, "hello")
    if installs:
        assert r.returncode == 0, r.stderr.decode()
        assert runs(env, "hello") == f"hello {installs}"
        return
    # Anyone on the path can close a connection: a version file cut after
    # its first line would hide every newer version.
    assert r.returncode == 1, r.stderr.decode()
    assert r.stderr.decode() == (
        "Error: Failed to query for package 'tolvane-hello' on package index\n\nCaused by:\n"
        f"    HTTP Error {server.origin}{path}: the connection closed before the end of the response: the server did "
        "not end its TLS session with a close alert (close_notify), so the response may be cut short\n")
    assert not (home / "bin" / "tolvane-hello").exists()


# ---- kept-alive connections the server closes ----

class Late:
    """Serves the file of a path `delay` seconds late."""

    def __init__(self, root, delay):
        self.root, self.delay = root, delay

    def __call__(self, handler, path):
        threading.Event().wait(self.delay)
        handler.answer_file(self.root / path[len("/artifactory/"):], path)
        return True


def test_a_kept_alive_connection_the_server_closed_costs_a_new_connection_not_the_run(env, home, tree, server):
    # The server sends its close alert on connections idle for half a
    # second and their TCP close only much later; one version file is
    # answered three seconds late, so that the tarballs that follow go out
    # while connections so closed wait in the client's cache.
    names = [f"p{i}" for i in range(10)]
    for name in names:
        tree.add(f"tolvane-{name}", "1.0.0")
    server.idle_close_notify = 0.5
    server.handlers.append(("GET", version_file("p3"), Late(tree.root, 3)))
    r = install(env, *names, extra=["--log-level", "debug"])
    assert server.idle_notified > 0, "no kept-alive connection was closed"
    assert r.returncode == 0, r.stderr.decode()
    assert [runs(env, name) for name in names] == [f"{name} 1.0.0" for name in names]
    log = (home / "logs" / "tolvane.log").read_text()
    assert re.search(r"The connection kept alive after the answer from \S+ held bytes \(a close alert, or bytes past "
                     r"that answer's end\) when the request to \S+ was to go out on it", log), log


# ---- two lengths ----

class TwoLengths:
    """Answers the file of the path with two Content-Length headers, the
    second `more` bytes past the first, then keeps the connection open (as
    a server would that frames by one of them) until the client closes it."""

    def __init__(self, root, more):
        self.root, self.more = root, more

    def __call__(self, handler, path):
        data = (self.root / path[len("/artifactory/"):]).read_bytes()
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Length: %d\r\n\r\n%s"
                            % (len(data), len(data) + self.more, data))
        handler.wfile.flush()
        select.select([handler.connection], [], [], 90)
        handler.close_connection = True
        return True


@pytest.mark.parametrize("what", ["version file", "tarball"])
@pytest.mark.parametrize("more", [1, 0], ids=["different", "equal"])
def test_two_different_lengths_fail_the_request_at_once(env, home, tree, server, what, more):
    tarball_file = tree.add("tolvane-hello", "1.0.0")
    path = version_file("hello") if what == "version file" else tarball("hello", "1.0.0")
    size = (tree.platform_dir / "tolvane-hello").stat().st_size if what == "version file" else tarball_file.stat().st_size
    server.handlers.append(("GET", path, TwoLengths(tree.root, more)))
    # Well within the minute a stalled server is given: the length that is
    # never reached is not waited for.
    r = subprocess.run([str(TOLVANE), "install", "hello", "--package-index-name", "local"], env=env,
                       capture_output=True, timeout=30)
    if more == 0:
        assert r.returncode == 0, r.stderr.decode()
        return
    assert r.returncode == 1, r.stderr.decode()
    assert (f"{server.origin}{path}: the response declares two different lengths (Content-Length {size} and "
            f"{size + 1})") in r.stderr.decode(), r.stderr.decode()
    assert not (home / "bin" / "tolvane-hello").exists()


# ---- a cut tarball goes on from where it stopped ----

def tarball_requests(server, path):
    return [request for request in server.requests if request.path == path]


@pytest.mark.parametrize("close_notify", [True, False], ids=["with close alert", "bare close"])
def test_a_tarball_cut_twice_goes_on_from_where_it_stopped(env, home, tree, server, tmp_path, close_notify):
    tarball_file = big_package(tree, tmp_path)
    path = tarball("hello", "1.0.0")
    server.ranges = True
    server.close_notify = close_notify
    # The first answer cut after 2 MiB, the rest cut after 1 MiB more.
    server.cut_bodies[path] = [2 * MIB, 1 * MIB]
    r = install(env, "hello")
    assert r.returncode == 0, r.stderr.decode()
    assert runs(env, "hello") == "hello 1.0.0"
    asked = tarball_requests(server, path)
    etag = f'"{tarball_file.stat().st_size:x}-{tarball_file.stat().st_mtime_ns:x}"'
    assert [(r.header("Range"), r.header("If-Range")) for r in asked] == [
        (None, None), (f"bytes={2 * MIB}-", etag), (f"bytes={3 * MIB}-", etag)]
    assert left_in_tmp(home) == []


@pytest.mark.parametrize("validators", [True, False],
                         ids=["same file sent whole", "whole file without validators"])
def test_a_server_that_cannot_send_the_rest_sends_the_whole_file_and_the_install_goes_on(
        env, home, tree, server, tmp_path, validators):
    # No ranges: the whole file again. With the first answer's validator the
    # bytes held are skipped; without one nothing tells that it is the same
    # file, and the download starts over.
    big_package(tree, tmp_path)
    path = tarball("hello", "1.0.0")
    server.validators = validators
    server.cut_bodies[path] = [3 * MIB]
    r = install(env, "hello")
    assert r.returncode == 0, r.stderr.decode()
    assert runs(env, "hello") == "hello 1.0.0"
    asked = tarball_requests(server, path)
    assert [r.header("Range") for r in asked] == [None, f"bytes={3 * MIB}-"]
    assert left_in_tmp(home) == []


def test_a_tarball_that_changed_while_it_was_cut_starts_over_and_its_checksum_judges(env, home, tree, server,
                                                                                    tmp_path):
    tarball_file = big_package(tree, tmp_path)
    path = tarball("hello", "1.0.0")
    server.ranges = True
    cut = threading.Event()

    def replaced_after_the_cut(handler, _path):
        if cut.is_set():
            return False
        cut.set()
        handler.answer_file(tarball_file, path)
        # Another build under the same name: another ETag, so the rest is
        # not sent (If-Range), the whole new file is.
        data = tarball_file.read_bytes()
        tarball_file.write_bytes(data[:-1] + bytes([data[-1] ^ 1]))
        return True

    server.cut_bodies[path] = [2 * MIB]
    server.handlers.append(("GET", path, replaced_after_the_cut))
    r = install(env, "hello")
    assert r.returncode == 1, r.stderr.decode()
    assert r.stderr.decode() == (
        "Error: Failed to install tolvane-hello\n\nCaused by:\n"
        f"    Checksum of downloaded package 'tolvane-hello-{CURRENT_PLATFORM}' does not match index checksum\n")
    asked = tarball_requests(server, path)
    assert [r.header("Range") for r in asked] == [None, f"bytes={2 * MIB}-"]
    assert left_in_tmp(home) == []
    assert not (home / "bin" / "tolvane-hello").exists()


def test_three_attempts_in_a_row_without_a_byte_more_fail_with_the_first_cut(env, home, tree, server, tmp_path):
    tarball_file = big_package(tree, tmp_path)
    path = tarball("hello", "1.0.0")
    server.ranges = True
    # Cut after 2 MiB, then every rest cut before its first byte.
    server.cut_bodies[path] = [2 * MIB, 0, 0, 0]
    r = install(env, "hello")
    assert r.returncode == 1, r.stderr.decode()
    remaining = tarball_file.stat().st_size - 2 * MIB
    assert r.stderr.decode() == (
        "Error: Failed to install tolvane-hello\n\nCaused by:\n"
        f"    0: HTTP Download Error I/O Error: receiving tolvane-hello-{CURRENT_PLATFORM}-1.0.0.tar.gz\n"
        f"    1: {server.origin}{path}: transfer closed with {remaining} bytes remaining to read\n")
    assert [r.header("Range") for r in tarball_requests(server, path)] == [None] + [f"bytes={2 * MIB}-"] * 3
    assert left_in_tmp(home) == []


def test_a_cut_tarball_downloaded_to_a_file_goes_on_too(env, home, tree, server, tmp_path):
    # prepare-offline writes the tarballs to files (then installs the
    # commands, a request of its own).
    big_package(tree, tmp_path)
    path = tarball("hello", "1.0.0")
    server.ranges = True
    server.cut_bodies[path] = [2 * MIB]
    target = tmp_path / "offline"
    r = run(["prepare-offline", str(target), "--package-index-name", "local"], env)
    assert r.returncode == 0, r.stderr.decode()
    written = target / "package-repository" / f"tolvane-hello-{CURRENT_PLATFORM}-1.0.0.tar.gz"
    assert hashlib.sha256(written.read_bytes()).hexdigest() == hashlib.sha256(
        tree.tarball_path("tolvane-hello", "1.0.0").read_bytes()).hexdigest()
    assert [r.header("Range") for r in tarball_requests(server, path)][:2] == [None, f"bytes={2 * MIB}-"]


# ---- what the errors say ----

@pytest.mark.parametrize("status, shown", [(204, "204 No Content"), (304, "304 Not Modified")])
def test_a_version_file_answered_without_content_names_the_status(env, home, tree, server, status, shown):
    tree.add("tolvane-hello", "1.0.0")
    path = version_file("hello")
    server.forced[path] = Forced(status)
    r = install(env, "hello")
    assert r.returncode == 1
    assert r.stderr.decode() == (
        "Error: Failed to query for package 'tolvane-hello' on package index\n\nCaused by:\n"
        f"    HTTP request to '{server.origin}{path}' was unsuccessful. Status code: {shown}\n")
