"""Runs under a low limit of open descriptors (`ulimit -n`): a long list of
packages is put in place in commits that fit the limit, fewer requests go
out at once, and a limit too low for a run fails saying what could not be
opened instead of what the failure looked like to a library."""

import resource
import shutil
import subprocess

import pytest

from conftest import run
from index_fixtures import served_tree as server  # noqa: F401
from package_index_tree import PackageIndexTree

# Texts of failures that were in truth a full descriptor table.
MISLEADING = ["unable to get local issuer certificate", "Package not found", "reinstall the core",
              "not present in package file list"]


def names(count):
    return [f"p{i}" for i in range(count)]


def limited(limit):
    """A child that may hold at most `limit` descriptors."""
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return apply


def run_limited(args, env, limit):
    return run(args, env, preexec_fn=limited(limit))


def versions(env, commands):
    return [run([c], env).stdout.decode().strip() for c in commands]


@pytest.fixture
def tree(tmp_path):
    return PackageIndexTree(tmp_path / "source")


def outdated(env, tree, count):
    """`count` packages installed from the served tree at 1.0.0, the tree
    then offering 1.1.0 of each."""
    for name in names(count):
        tree.add(f"tolvane-{name}", "1.0.0")
    r = run(["install", *names(count), "--package-index-name", "local"], env)
    assert r.returncode == 0, r.stderr.decode()
    for name in names(count):
        tree.add(f"tolvane-{name}", "1.1.0")


def test_an_offline_install_of_many_more_packages_than_the_limit_installs_them_all(env, home, tree):
    packages = names(300)
    for name in packages:
        tree.add(f"tolvane-{name}", "1.0.0")
    r = run_limited(["install", "--from-offline", str(tree.root), *packages], env, 64)
    assert r.returncode == 0, r.stderr.decode()
    # A commit holds each of its packages' folders locked: one commit of all
    # of them would need 300 descriptors.
    assert sorted(p.name for p in (home / "bin").iterdir()) == sorted(f"tolvane-{n}" for n in packages)
    assert versions(env, [packages[0], packages[-1]]) == ["p0 1.0.0", "p299 1.0.0"]


def test_an_upgrade_of_many_packages_works_under_a_small_limit_on_one_connection(env, tree, server):
    outdated(env, tree, 30)
    server.reset_log()
    r = run_limited(["upgrade", "--package-index-name", "local"], env, 32)
    assert r.returncode == 0, r.stderr.decode()
    assert versions(env, names(30)) == [f"{n} 1.1.0" for n in names(30)]
    # One request at a time, the next tarball begun only with its turn: the
    # run's one connection serves them all.
    assert server.connections == 1


def test_requests_sent_together_hold_no_more_connections_than_may_be_in_flight(env, tree, server):
    outdated(env, tree, 30)
    server.reset_log()
    r = run_limited(["upgrade", "--package-index-name", "local"], env, 1024)
    assert r.returncode == 0, r.stderr.decode()
    # They did go out together, and a request whose headers are in still
    # holds its connection until its body is: no ninth one is opened.
    assert 1 < server.connections <= 8


def trust_folder(env, certs, tmp_path):
    """Trusts the test CA through a hashed certificate folder instead of a
    file; what a run that cannot read it says."""
    folder = tmp_path / "trusted"
    folder.mkdir()
    shutil.copy(certs[0], folder / "ca.pem")
    subprocess.run(["openssl", "rehash", str(folder)], check=True, capture_output=True)
    del env["SSL_CERT_FILE"]
    env["SSL_CERT_DIR"] = str(folder)
    return [f"could not open the certificates in /etc/ssl/certs, {folder}: Too many open files (os error 24)"]


def trust_file(env, certs, tmp_path):
    return [f"could not open the certificate file {certs[0]}: Too many open files (os error 24)"]


# Each kind of run, with what one that fails where a library would have
# misread a full descriptor table says (it shows the limits tried reached
# that moment).
RUNS = {
    "offline install": None,
    "upgrade trusting a certificate file": trust_file,
    "upgrade trusting a certificate folder": trust_folder,
}


@pytest.mark.parametrize("kind", RUNS)
def test_a_limit_too_low_for_the_run_fails_naming_what_could_not_be_opened(env, home, tree, server, certs, tmp_path,
                                                                           kind):
    if kind == "offline install":
        for name in names(3):
            tree.add(f"tolvane-{name}", "1.0.0")
        args = ["install", "--from-offline", str(tree.root), *names(3)]
        # The index's version file, which a full table made look missing.
        moment = ["Failed to read package index file", "Too many open files (os error 24)"]
    else:
        outdated(env, tree, 3)
        args = ["upgrade", "--package-index-name", "local"]
        moment = RUNS[kind](env, certs, tmp_path)
    start = tmp_path / "start"
    shutil.copytree(home, start, symlinks=True)

    outcomes = {}
    for limit in range(4, 17):
        limited_home = tmp_path / f"home-{limit}"
        shutil.copytree(start, limited_home, symlinks=True)
        r = run_limited(args, {**env, "TOLVANE_HOME": str(limited_home)}, limit)
        outcomes[limit] = (r.returncode, r.stderr.decode())
    failures = [stderr for status, stderr in outcomes.values() if status != 0]
    assert any(all(text in stderr for text in moment) for stderr in failures), outcomes
    for stderr in failures:
        assert "Too many open files" in stderr, stderr
        assert not [text for text in MISLEADING if text in stderr], stderr
    # Far below the usual limits the run works.
    assert outcomes[16][0] == 0, outcomes[16][1]
