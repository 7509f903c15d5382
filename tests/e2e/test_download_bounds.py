"""Tarball downloads are taken as served and never grow past what the server
declared: no content encoding is asked for, one that was not asked for is
refused before anything is written, a body longer than its declared
length ends the download, and so does a tarball followed by more than its
archive's end may hold."""

import hashlib
import json
import os

import pytest

from conftest import run
from index_fixtures import served_tree as server  # noqa: F401
from package_fixtures import CURRENT_PLATFORM
from index_server import raw_answer
from package_index_tree import PackageIndexTree


@pytest.fixture
def tree(tmp_path):
    t = PackageIndexTree(tmp_path / "tree")
    t.add("tolvane-hello", "1.0.0")
    return t


def tarball_path(tree):
    return "/artifactory/package-repository/" + tree.tarball_path("tolvane-hello", "1.0.0").name


def tarball_requests(server, tree):
    return [r for r in server.requests if r.path == tarball_path(tree)]


def left_in_tmp(home):
    tmp = home / "tmp"
    return sorted(p.name for p in tmp.rglob("*") if p.is_file()) if tmp.exists() else []


def test_a_tarball_is_asked_for_without_encoding_and_installs(env, home, tree, server):
    r = run(["install", "--package-index-name", "local", "hello"], env)
    assert r.returncode == 0, r.stderr
    [request] = tarball_requests(server, tree)
    assert request.header("Accept-Encoding") in (None, "identity")
    # Metadata answers may still come compressed.
    assert "gzip" in server.requests[0].header("Accept-Encoding")


def test_a_gzip_encoded_tarball_answer_is_refused(env, home, tree, server):
    server.gzip = {tarball_path(tree)}
    r = run(["install", "--package-index-name", "local", "hello"], env)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert "the answer has the content encoding `gzip`, which was not asked for" in err, err
    assert len(tarball_requests(server, tree)) == 1
    assert left_in_tmp(home) == []
    assert not (home / "bin" / "tolvane-hello").exists()


def test_a_body_longer_than_its_declared_length_ends_the_download(env, home, tree, server):
    # Chunks beside a length: the client reads the chunks, which go on past
    # the length the answer declared.
    data = tree.tarball_path("tolvane-hello", "1.0.0").read_bytes()
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(data[at:at + 4096]), data[at:at + 4096])
                      for at in range(0, len(data), 4096))
    head = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
    server.handlers.append(("GET", tarball_path(tree), lambda h, path: raw_answer(h, head + chunks + b"0\r\n\r\n")))
    r = run(["install", "--package-index-name", "local", "hello"], env)
    assert r.returncode == 1, r.stderr
    assert (f"{server.origin}{tarball_path(tree)}: the response body is longer than its declared length of 100 bytes"
            in r.stderr.decode()), r.stderr.decode()
    assert left_in_tmp(home) == []
    assert not (home / "bin" / "tolvane-hello").exists()


@pytest.mark.parametrize("appended,installs", [(100, True), (1 << 20, False)], ids=["a little", "a megabyte"])
@pytest.mark.parametrize("source", ["by name", "offline"])
def test_bytes_after_the_tarball_beyond_a_little_end_the_download(env, home, tree, server, source, appended,
                                                                   installs):
    tarball = tree.tarball_path("tolvane-hello", "1.0.0")
    with open(tarball, "ab") as f:
        f.write(os.urandom(appended))
    # The index's checksum is that of all of it.
    version_file = tree.platform_dir / "tolvane-hello"
    line = json.loads(version_file.read_text())
    line["cksum"] = hashlib.sha256(tarball.read_bytes()).hexdigest()
    version_file.write_text(json.dumps(line) + "\n")

    args = ["--from-offline", str(tree.root)] if source == "offline" else ["--package-index-name", "local"]
    r = run(["install", "hello", *args], env)
    if installs:
        assert r.returncode == 0, r.stderr
        return
    assert r.returncode == 1, r.stderr
    assert r.stderr.decode() == ("Error: Failed to install tolvane-hello\n\nCaused by:\n"
                                 f"    The download of tolvane-hello-{CURRENT_PLATFORM}-1.0.0 goes on past the end of "
                                 "its tarball\n")
    assert left_in_tmp(home) == []
    assert not (home / "bin" / "tolvane-hello").exists()
