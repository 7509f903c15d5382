"""A package index token only ever travels over HTTPS: indexes that need one
and name a plain http:// address are refused when added and when used, and
the plain listener records that no token (indeed no request) reached it."""

import json

import pytest

from conftest import run
from index_fixtures import write_core_config
from index_server import IndexServer
from package_index_tree import PackageIndexTree

TOKEN_ENV = {"type": "environment-variable", "version": "1", "name": "IDX_TOKEN"}


@pytest.fixture
def plain_root(tmp_path):
    root = tmp_path / "plain"
    root.mkdir()
    return root


@pytest.fixture
def plain_server(plain_root):
    """An index server speaking plain HTTP on 127.0.0.1."""
    server = IndexServer(plain_root).start()
    yield server
    server.stop()


def write_init(root, base_url, token_required):
    (root / "init.json").write_text(json.dumps({"type": "artifactory", "version": "1", "base_url": base_url,
                                                "path_segments": [], "token_required": token_required}))


def core_config(home):
    return home / "config" / "tolvane-core" / "config.json"


def refusal(address):
    return (f"Refusing to send a token over plain HTTP to '{address}': a package index that needs a token must use "
            "an https:// address")


def test_https_init_naming_a_plain_base_that_needs_a_token_is_refused(index_env, home, index_root, index_server,
                                                                        plain_server):
    write_init(index_root, plain_server.base_url, True)
    index_env["IDX_TOKEN"] = "s3cret"
    r = run(["config", "package-index", "add", "idx", index_server.url("init.json"),
             "--environment-variable-name", "IDX_TOKEN"], index_env)
    assert r.returncode == 1
    assert refusal(plain_server.base_url) in r.stderr.decode()
    assert not core_config(home).exists()


def test_a_token_is_not_sent_to_fetch_a_plain_init_file(index_env, home, plain_root, plain_server):
    write_init(plain_root, plain_server.base_url, False)
    index_env["IDX_TOKEN"] = "s3cret"
    r = run(["config", "package-index", "add", "idx", plain_server.url("init.json"),
             "--environment-variable-name", "IDX_TOKEN"], index_env)
    assert r.returncode == 1
    assert refusal(plain_server.url("init.json")) in r.stderr.decode()
    assert plain_server.requests == []


def test_a_plain_index_without_a_token_is_added_and_used(index_env, home, plain_root, plain_server):
    write_init(plain_root, plain_server.base_url + "/package-index", False)
    tree = PackageIndexTree(plain_root, plain_server.base_url + "/package-repository/{crate}-{version}.tar.gz")
    tree.add("tolvane-plain", "1.0.0")
    r = run(["config", "package-index", "add", "idx", plain_server.url("init.json")], index_env)
    assert r.returncode == 0, r.stderr
    r = run(["install", "--package-index-name", "idx", "plain"], index_env)
    assert r.returncode == 0, r.stderr
    assert [q.header("Authorization") for q in plain_server.requests] == [None] * len(plain_server.requests)


def test_a_configured_plain_index_with_a_token_is_refused_when_used(index_env, home, plain_server):
    write_core_config(home, {"idx": (plain_server.base_url, [], TOKEN_ENV)})
    index_env["IDX_TOKEN"] = "s3cret"
    r = run(["install", "--package-index-name", "idx", "plain"], index_env)
    assert r.returncode == 1
    assert refusal(plain_server.base_url) in r.stderr.decode()
    assert plain_server.requests == []


def test_a_plain_download_address_of_an_index_with_a_token_is_refused(index_env, home, index_root, index_server,
                                                                      plain_root, plain_server):
    tree = PackageIndexTree(index_root)
    tree.add("tolvane-plain", "1.0.0")
    # The tarball sits on the plain server under the same name.
    (plain_root / "package-repository").mkdir()
    tree.tarball_path("tolvane-plain", "1.0.0").replace(
        plain_root / "package-repository" / tree.tarball_path("tolvane-plain", "1.0.0").name)
    tree.set_download_url(plain_server.base_url + "/package-repository/{crate}-{version}.tar.gz")
    index_server.token = "s3cret"
    write_core_config(home, {"idx": (index_server.base_url + "/package-index", [], TOKEN_ENV)})
    index_env["IDX_TOKEN"] = "s3cret"
    r = run(["install", "--package-index-name", "idx", "plain"], index_env)
    assert r.returncode == 1
    assert "Refusing to send a token over plain HTTP to 'http://127.0.0.1:" in r.stderr.decode()
    assert plain_server.requests == []
