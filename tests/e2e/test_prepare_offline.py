"""prepare-offline against the local HTTPS package index: the offline source
it writes, the commands it installs, and the round trip through the source
with the server stopped."""

import gzip
import hashlib
import json
import os
import resource
import subprocess
import tarfile

import pytest

from conftest import BUILD, TOLVANE, run
from index_fixtures import served_tree as server  # noqa: F401
from index_fixtures import write_core_config
from index_server import Forced
from package_fixtures import CURRENT_PLATFORM
from package_index_tree import PackageIndexTree
from rename_points import preloaded
from test_package_commands import core_files, core_version_of, installed_version

TOKEN = "prep-0ff1ine-t0ken-value"
TOKEN_ACCESS = {"type": "environment-variable", "version": "1", "name": "IDX_TOKEN"}


@pytest.fixture
def tree(tmp_path):
    return PackageIndexTree(tmp_path / "served")


def use_token(server, home, env):
    server.token = TOKEN
    write_core_config(home, {"local": (server.base_url, ["package-index"], TOKEN_ACCESS)})
    env["IDX_TOKEN"] = TOKEN


def prepare(env, target, *extra, **kw):
    kw.setdefault("timeout", 120)
    return subprocess.run([str(TOLVANE), "prepare-offline", str(target), "--package-index-name", "local", *extra],
                          env=env, capture_output=True, **kw)


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def test_an_offline_source_is_written_and_the_commands_installed(tree, server, env, home, tmp_path):
    tree.add("tolvane-foo", "1.0.0")
    tree.add("tolvane-foo", "1.1.0")
    tree.add("tolvane-bar", "2.0.0")
    tree.add("tolvane-bar", "3.0.0", yanked=True)
    tree.add("tolvane", "8.2.0", files=core_files())
    target = tmp_path / "offline"
    target.mkdir()
    r = prepare(env, target)
    assert r.returncode == 0, r.stderr.decode()

    assert sorted(p.name for p in target.iterdir()) == ["package-index", "package-repository", "subcommand-resources"]
    assert not any((target / "subcommand-resources").iterdir())
    for rel in ["config.json"] + [f"{CURRENT_PLATFORM}/{n}" for n in ("index.json", "tolvane-foo", "tolvane-bar",
                                                                       "tolvane")]:
        assert (target / "package-index" / rel).read_bytes() == (tree.index_dir / rel).read_bytes(), rel
    assert files_below(target / "package-repository") == sorted(
        f"{n}-{CURRENT_PLATFORM}-{v}.tar.gz" for n, v in (("tolvane-foo", "1.1.0"), ("tolvane-bar", "2.0.0"),
                                                           ("tolvane", "8.2.0")))
    assert installed_version(home, "tolvane-foo") == "1.1.0"
    assert installed_version(home, "tolvane-bar") == "2.0.0"
    assert installed_version(home, "tolvane") is None
    assert r.stdout == b""

    # A second run on the same path keeps the complete source it finds there:
    # nothing is mirrored or downloaded again.
    server.reset_log()
    r = prepare(env, target)
    assert r.returncode == 0, r.stderr.decode()
    assert not [p for p in server.paths() if "package-repository" in p or p.endswith("config.json")]

    # The source serves with the server gone.
    server.stop()
    other_home = tmp_path / "other-home"
    other_home.mkdir()
    offline_env = dict(env, TOLVANE_HOME=str(other_home))
    r = run(["install", "foo", "bar", "--from-offline", str(target)], offline_env)
    assert r.returncode == 0, r.stderr.decode()
    assert installed_version(other_home, "tolvane-foo") == "1.1.0"
    assert run(["foo", "x"], offline_env).stdout == b"foo 1.1.0 x\n"
    r = run(["self-upgrade", "--from-offline", str(target)], offline_env)
    assert r.returncode == 0, r.stderr.decode()
    assert installed_version(other_home, "tolvane") == "8.2.0"
    assert core_version_of(other_home / "bin" / "tolvane", offline_env)


def test_an_installed_command_is_upgraded_and_others_are_left_alone(tree, server, env, home, tmp_path):
    tree.add("tolvane-foo", "1.0.0")
    tree.add("other-tool", "1.0.0")
    r = run(["install", "foo", "--package-index-name", "local"], env)
    assert r.returncode == 0, r.stderr.decode()
    tree.add("tolvane-foo", "1.2.0")
    r = run(["--json", "prepare-offline", str(tmp_path / "new" / "src"), "--package-index-name", "local"], env)
    assert r.returncode == 0, r.stderr.decode()
    assert installed_version(home, "tolvane-foo") == "1.2.0"
    assert installed_version(home, "other-tool") is None
    messages = [json.loads(line) for line in r.stdout.decode().splitlines()]
    assert messages[0]["type"] == "task_begin" and '"install_packages"' in json.dumps(messages[0]["data"])
    assert messages[-1]["type"] == "task_end"
    assert (tmp_path / "new" / "src" / "package-repository" / f"other-tool-{CURRENT_PLATFORM}-1.0.0.tar.gz").exists()


def test_an_index_without_packages_runs_an_empty_task(tree, server, env, tmp_path):
    r = run(["--json", "prepare-offline", str(tmp_path / "t"), "--package-index-name", "local"], env)
    assert r.returncode == 0, r.stderr.decode()
    kinds = [json.loads(line)["type"] for line in r.stdout.decode().splitlines()]
    assert kinds == ["task_begin", "task_progress", "task_end"]
    assert files_below(tmp_path / "t") == ["package-index/config.json", f"package-index/{CURRENT_PLATFORM}/index.json"]


def test_with_a_token_the_folder_archive_is_used_and_the_token_is_written_nowhere(tree, server, env, home,
                                                                                  tmp_path):
    tree.add("tolvane-foo", "1.0.0")
    use_token(server, home, env)
    target = tmp_path / "t"
    r = prepare(env, target, "--log-level", "trace")
    assert r.returncode == 0, r.stderr.decode()
    assert f"/artifactory/api/archive/download/package-index/{CURRENT_PLATFORM}?archiveType=tar.gz" in server.paths()
    assert all(req.header("Authorization") == f"Bearer {TOKEN}" for req in server.requests)
    assert installed_version(home, "tolvane-foo") == "1.0.0"
    token = TOKEN.encode()
    assert token not in r.stdout and token not in r.stderr
    for folder in (target, home):
        for path in folder.rglob("*"):
            if path.is_file():
                assert token not in path.read_bytes(), path
    assert list((home / "logs").rglob("*")), "the run wrote no log file"


def test_a_tarball_whose_checksum_does_not_match_never_gets_its_name(tree, server, env, home, tmp_path):
    tree.add("tolvane-foo", "1.0.0", checksum="0" * 64)
    target = tmp_path / "t"
    r = prepare(env, target)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: Failed to export registry as offline source\n\nCaused by:\n"
                                        "    0: Failed to download all registry packages\n"
                                        "    1: Checksum of downloaded package")
    assert list((target / "package-repository").iterdir()) == []
    assert installed_version(home, "tolvane-foo") is None


def test_a_target_that_is_a_file_fails_with_an_io_error(tree, server, env, tmp_path):
    target = tmp_path / "file"
    target.write_text("x")
    r = prepare(env, target)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: Failed to export registry as offline source\n\nCaused by:\n"
                                        "    0: Generic I/O error during registry export\n")


class RandomBytes:
    def __init__(self, size):
        self.left = size

    def read(self, n=-1):
        n = self.left if n < 0 else min(n, self.left)
        self.left -= n
        return os.urandom(n)


def test_a_large_folder_archive_streams_under_a_memory_limit(tree, server, env, home, tmp_path):
    tree.add("tolvane-foo", "1.0.0")
    use_token(server, home, env)
    size = 384 << 20
    platform_dir = tree.platform_dir

    def archive(fileobj):
        with gzip.GzipFile(fileobj=fileobj, mode="wb", compresslevel=1) as gz:
            with tarfile.open(fileobj=gz, mode="w|") as tar:
                for child in sorted(platform_dir.iterdir()):
                    tar.add(child, arcname=child.name)
                info = tarfile.TarInfo("padding.bin")
                info.size = size
                tar.addfile(info, RandomBytes(size))

    server.archives[f"package-index/{CURRENT_PLATFORM}"] = archive
    limit = 320 << 20

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    target = tmp_path / "t"
    r = prepare(env, target, preexec_fn=limited, timeout=300)
    assert r.returncode == 0, r.stderr.decode()
    assert (target / "package-index" / CURRENT_PLATFORM / "padding.bin").stat().st_size == size
    assert installed_version(home, "tolvane-foo") == "1.0.0"


def test_a_rerun_after_a_kill_takes_away_what_the_killed_run_staged(tree, server, env, home, tmp_path):
    tree.add("tolvane-foo", "1.0.0")
    target = tmp_path / "offline"
    # Killed before its first rename: the index is mirrored beside its
    # place, the tarball is staged, `package-index` is still empty.
    killed = prepare(preloaded(env, tmp_path / "renames", TOLVANE_TEST_KILL_AT_RENAME="1"), target)
    assert killed.returncode == -9
    assert list((target / "package-index").iterdir()) == []
    assert [p.name for p in (target / "package-repository").iterdir()][0].startswith(".tolvane-staged-")
    assert len(list(target.glob(".package-index-*"))) == 1
    r = prepare(env, target)
    assert r.returncode == 0, r.stderr.decode()
    assert installed_version(home, "tolvane-foo") == "1.0.0"
    assert not list(target.rglob(".tolvane-staged-*")) and not list(target.glob(".package-index-*"))
    assert (target / "package-index" / "config.json").exists()
    assert files_below(target / "package-repository") == [f"tolvane-foo-{CURRENT_PLATFORM}-1.0.0.tar.gz"]
    # Complete now: a third run keeps it and goes on with the installing half.
    tree.add("tolvane-bar", "1.0.0")
    again = prepare(env, target)
    assert again.returncode == 0, again.stderr.decode()
    assert installed_version(home, "tolvane-bar") == "1.0.0"
    assert files_below(target / "package-repository") == [f"tolvane-foo-{CURRENT_PLATFORM}-1.0.0.tar.gz"]


def test_a_filled_folder_that_is_not_a_complete_offline_source_is_refused(tree, server, env, home, tmp_path):
    tree.add("tolvane-foo", "1.0.0")
    target = tmp_path / "offline"
    assert prepare(env, target).returncode == 0
    (target / "package-repository" / f"tolvane-foo-{CURRENT_PLATFORM}-1.0.0.tar.gz").unlink()
    r = prepare(env, target)
    assert r.returncode == 1
    assert r.stderr.decode() == ("Error: Failed to export registry as offline source\n\nCaused by:\n"
                                 "    0: Error when interacting with registry\n"
                                 f"    1: Target folder is not empty: {target / 'package-index'}\n")


def home_leftovers(home):
    """Files of the home that only an unfinished change leaves."""
    return sorted(str(p.relative_to(home)) for p in home.rglob("*")
                  if p.name == "files.pending" or p.name.startswith(".tolvane-staged-")
                  or (p.parent == home / "tmp" and p.name != "tolvane"))


def test_a_run_killed_after_its_export_is_finished_by_a_rerun(tree, server, env, home, tmp_path):
    """Killed at each rename after the index took its place (all of them in
    the installing half), the rerun on the same folder keeps the complete
    source and finishes the installs."""
    kill_at_rename = BUILD / "tests" / "libkill-at-rename.so"
    assert kill_at_rename.exists(), "the kill-at-rename preload library is built with the tests"
    tree.add("tolvane-foo", "1.0.0")
    tree.add("tolvane-bar", "2.0.0")
    log = tmp_path / "renames.log"
    whole = prepare(dict(env, LD_PRELOAD=str(kill_at_rename), TOLVANE_TEST_RENAME_LOG=str(log)),
                    tmp_path / "whole")
    assert whole.returncode == 0, whole.stderr.decode()
    renames = log.read_text().splitlines()
    placed = next(i for i, line in enumerate(renames)
                  if line.split("\t")[1] == str(tmp_path / "whole" / "package-index")) + 1
    points = range(placed + 1, len(renames) + 1)
    assert len(points) >= 4, renames

    for n in points:
        for package in ("tolvane-foo", "tolvane-bar"):
            run(["uninstall", package.removeprefix("tolvane-")], env)
        target = tmp_path / f"killed-{n}"
        log.unlink()
        killed = prepare(dict(env, LD_PRELOAD=str(kill_at_rename), TOLVANE_TEST_KILL_AT_RENAME=str(n),
                              TOLVANE_TEST_RENAME_LOG=str(log)), target)
        # The kill landed at the n-th rename, after the index was in place.
        assert killed.returncode == -9, (n, killed.stderr.decode())
        assert len(log.read_text().splitlines()) == n
        assert (target / "package-index" / "config.json").exists()

        r = prepare(env, target)
        assert r.returncode == 0, (n, r.stderr.decode())
        assert installed_version(home, "tolvane-foo") == "1.0.0", n
        assert installed_version(home, "tolvane-bar") == "2.0.0", n
        assert home_leftovers(home) == [], n
        assert files_below(target / "package-repository") == sorted(
            [f"tolvane-bar-{CURRENT_PLATFORM}-2.0.0.tar.gz", f"tolvane-foo-{CURRENT_PLATFORM}-1.0.0.tar.gz"])


def test_a_locked_home_is_refused_before_anything_is_written(tree, server, env, home, tmp_path):
    tree.add("tolvane-foo", "1.0.0")
    (home / "locked").write_text("")
    target = tmp_path / "offline"
    r = prepare(env, target)
    assert r.returncode == 1
    assert r.stderr.decode() == (
        f"Error: The Tolvane home directory '{home}' is locked. This prevents accidental changes to the "
        f"installed commands. To unlock the directory, delete '{home / 'locked'}'\n")
    assert not target.exists()
    assert installed_version(home, "tolvane-foo") is None


ARCHIVE = f"/artifactory/api/archive/download/package-index/{CURRENT_PLATFORM}"


def test_a_platform_without_a_folder_archive_warns_that_the_source_is_incomplete(tree, server, env, home,
                                                                                  tmp_path):
    tree.add("tolvane-foo", "1.0.0")
    use_token(server, home, env)
    server.forced[ARCHIVE] = Forced(404, body=b'{"errors":[{"status":404,"message":"Unable to find item"}]}')
    target = tmp_path / "t"
    for flags in ([], ["--json"]):
        r = subprocess.run([str(TOLVANE), *flags, "prepare-offline", str(target), "--package-index-name", "local"],
                           env=env, capture_output=True, timeout=120)
        assert r.returncode == 0, r.stderr.decode()
        assert r.stderr.decode() == (
            f"Warning: the package index has no folder for {CURRENT_PLATFORM} (its archive was not found), so "
            f"{CURRENT_PLATFORM} was skipped: the offline source at {target} is incomplete and cannot be "
            "installed from on this platform\n")
        assert not (target / "package-index" / CURRENT_PLATFORM / "index.json").exists()
        # The installing half works with the index itself.
        assert installed_version(home, "tolvane-foo") == "1.0.0"
        target = tmp_path / "json"


def test_nothing_to_export_fails(tree, server, env, home, tmp_path):
    use_token(server, home, env)
    server.forced[ARCHIVE] = Forced(404, body=b'{"errors":[{"status":404,"message":"Unable to find item"}]}')
    r = prepare(env, tmp_path / "t")
    assert r.returncode == 1
    assert r.stderr.decode() == (
        "Error: Failed to export registry as offline source\n\nCaused by:\n"
        "    0: Error when interacting with registry\n"
        f"    1: The package index has no folder for {CURRENT_PLATFORM}: nothing to export\n")
