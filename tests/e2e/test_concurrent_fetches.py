"""Upgrades and installs of several packages ask the index for them together;
a failure of one of those requests is reported as it would be had they been
made one after another: the packages before it are put in place, those after
it are left alone, and the error is that package's own."""

import pytest

from conftest import run
from index_fixtures import served_tree as server  # noqa: F401
from index_server import Forced
from package_fixtures import CURRENT_PLATFORM
from package_index_tree import PackageIndexTree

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


@pytest.mark.parametrize("broken, status", [("version file", 500), ("tarball", 500), ("tarball", 404)])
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
