"""The package store keeps installed packages whole against hostile packages,
kills, signals and runs at the same time: a package touches only its own
files, the version never runs ahead of the files, every change holds the
package's lock, and nothing a run made is left behind."""

import csv
import hashlib
import io
import json
import os
import pathlib
import shutil
import signal
import subprocess
import urllib.parse

import pytest

from conftest import TOLVANE, default_signals, module_libraries, run
from index_server import HeldBody
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package
from package_index_tree import PackageIndexTree, command_script
from rename_points import (kill_at_every_rename, preloaded, renames, resume, run_killed_at, start_paused_at,
                           wait_until_waiting_for_lock)
from test_package_commands import core_files, server, tree  # noqa: F401  (fixtures)

def sha(data):
    return hashlib.sha256(data).hexdigest()


def package_dir(home, name):
    return home / "installed" / f"{name}-{CURRENT_PLATFORM}"


def listed(home, name):
    """{absolute path: checksum} of the installed list, or None without one."""
    folder = package_dir(home, name)
    if not (folder / "files").exists():
        return None
    rows = list(csv.reader(io.StringIO((folder / "files").read_text())))
    assert rows[0] == ["Filepath", "Checksum"]
    return {os.path.normpath(folder / p): c for p, c in rows[1:]}


def installed_version(home, name):
    folder = package_dir(home, name)
    if not (folder / "files").exists():
        return None
    return json.loads((folder / "manifest.json").read_text())["version"]


def leftovers(home):
    """Staged files anywhere in the home, and anything in its tmp."""
    staged = [str(p) for p in home.rglob(".tolvane-staged-*")]
    tmp = sorted(os.listdir(home / "tmp")) if (home / "tmp").exists() else []
    return staged + tmp


def stderr(r):
    return r.stderr.decode()


# --- a package touches only its own files -----------------------------------------


@pytest.mark.parametrize("path,owner", [
    ("bin/tolvane-a", "tolvane-a"),
    ("share/common.txt", "tolvane-a"),
    ("bin/tolvane", "tolvane"),
    ("lib/tolvane/{package module}", "tolvane"),
])
def test_a_file_of_another_installed_package_is_refused_before_anything_changes(home, env, tmp_path, path, owner):
    path = path.replace("{package module}", module_libraries()["package"])
    core = build_package(tmp_path / "core.tar.gz", "tolvane", "8.2.0", files=core_files())
    assert run(["self-upgrade", "--from-tarball", str(core)], env).returncode == 0
    a = build_package(tmp_path / "a.tar.gz", "tolvane-a", "1.0.0",
                      files={"bin/tolvane-a": command_script("a", "1.0.0"), "share/common.txt": b"of a\n"})
    assert run(["install", "--tarball", str(a)], env).returncode == 0
    before = {p: p.read_bytes() for p in home.rglob("*") if p.is_file() and "logs" not in p.parts}

    b = build_package(tmp_path / "b.tar.gz", "tolvane-b", "1.0.0",
                      files={"bin/tolvane-b": command_script("b", "1.0.0"), path: b"of b\n"})
    r = run(["install", "--tarball", str(b)], env)
    assert r.returncode == 1
    assert stderr(r) == (f"Error: Failed to install from tarball {b}\n\nCaused by:\n"
                         f"    {home.resolve() / path} is a file of the installed package {owner}; a package may "
                         f"only replace its own files\n")
    after = {p: p.read_bytes() for p in home.rglob("*") if p.is_file() and "logs" not in p.parts}
    assert after == before
    assert not package_dir(home, "tolvane-b").exists()
    assert run(["a"], env).stdout == b"a 1.0.0\n"
    installed_core = home / "bin" / "tolvane"
    assert run(["--version"], env, binary=installed_core).returncode == 0


@pytest.mark.parametrize("path", [
    f"installed/tolvane-a-{CURRENT_PLATFORM}/files",
    "config/tolvane-core/config.json",
    "locked",
])
def test_a_payload_aimed_at_what_the_home_keeps_for_itself_is_an_invalid_tarball(home, env, tmp_path, path):
    a = build_package(tmp_path / "a.tar.gz", "tolvane-a", "1.0.0", files={"bin/tolvane-a": command_script("a", "1")})
    assert run(["install", "--tarball", str(a)], env).returncode == 0
    config = home / "config" / "tolvane-core" / "config.json"
    config.parent.mkdir(parents=True)
    config.write_text("{}\n")
    a_list = (package_dir(home, "tolvane-a") / "files").read_bytes()
    # A forged list for A that names the user's configuration.
    forged = b"Filepath,Checksum\n../../config/tolvane-core/config.json,x\n"
    b = build_package(tmp_path / "b.tar.gz", "tolvane-b", "1.0.0",
                      files={"bin/tolvane-b": command_script("b", "1"), path: forged})
    r = run(["install", "--tarball", str(b)], env)
    assert r.returncode == 1
    assert stderr(r) == (f"Error: Failed to install from tarball {b}\n\nCaused by:\n"
                         "    Package tarball is invalid: File list names a path that the home directory keeps for "
                         f"itself: {path}\n")
    assert not (home / "bin" / "tolvane-b").exists() and not (home / "locked").exists()
    assert (package_dir(home, "tolvane-a") / "files").read_bytes() == a_list
    assert run(["uninstall", "a"], env).returncode == 0
    assert config.read_text() == "{}\n"


def test_a_file_that_another_package_lists_outlives_upgrades_and_removals_of_the_first(home, env, tmp_path):
    a1 = build_package(tmp_path / "a1.tar.gz", "tolvane-a", "1.0.0",
                       files={"bin/tolvane-a": command_script("a", "1.0.0"), "share/shared.txt": b"shared\n"})
    b1 = build_package(tmp_path / "b1.tar.gz", "tolvane-b", "1.0.0", files={"bin/tolvane-b": command_script("b", "1")})
    a2 = build_package(tmp_path / "a2.tar.gz", "tolvane-a", "2.0.0", files={"bin/tolvane-a": command_script("a", "2")})
    for t in (a1, b1):
        assert run(["install", "--tarball", str(t)], env).returncode == 0
    # B lists the file as well, as in a home from before packages were kept
    # apart.
    b_list = package_dir(home, "tolvane-b") / "files"
    b_list.write_text(b_list.read_text() + f"../../share/shared.txt,{sha(b'shared' + bytes([10]))}\n")
    shared = home / "share" / "shared.txt"

    assert run(["install", "--tarball", str(a2)], env).returncode == 0
    assert shared.read_bytes() == b"shared\n"
    assert run(["uninstall", "a"], env).returncode == 0
    assert shared.exists()
    assert run(["uninstall", "b"], env).returncode == 0
    assert not shared.exists()


@pytest.mark.parametrize("at", [1, 5])
@pytest.mark.parametrize("winner", ["b", "c"])
def test_two_packages_installed_at_once_with_the_same_new_file_leave_it_to_the_first(home, env, tmp_path, winner,
                                                                                      at):
    tarballs = {n: build_package(tmp_path / f"{n}.tar.gz", f"tolvane-{n}", "1.0.0",
                                 files={f"bin/tolvane-{n}": command_script(n, "1"),
                                        **{f"share/tolvane-{n}/f{i}": os.urandom(50000) for i in range(10)},
                                        "share/common.txt": n.encode()})
                for n in ("b", "c")}
    common = home / "share" / "common.txt"
    loser = "c" if winner == "b" else "b"
    # The winner stops inside its commit; the loser must wait for the store.
    first = start_paused_at(["install", "--tarball", str(tarballs[winner])], env, at, tmp_path / "renames")
    try:
        second = subprocess.Popen([str(TOLVANE), "install", "--tarball", str(tarballs[loser])], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until_waiting_for_lock(second, [home / "installed"])
    finally:
        resume(first)
    _, err = first.communicate(timeout=60)
    assert first.returncode == 0, err
    _, err = second.communicate(timeout=60)
    assert second.returncode == 1
    assert f"is a file of the installed package tolvane-{winner}" in err.decode()
    assert common.read_bytes() == winner.encode()
    assert str(common) in listed(home, f"tolvane-{winner}")
    assert listed(home, f"tolvane-{loser}") is None
    assert run(["uninstall", winner], env).returncode == 0
    assert not common.exists()
    assert leftovers(home) == []


@pytest.mark.parametrize("order,versions,error_owner", [
    # foo gives up the file, then bar takes it: as if one after the other.
    ("foo bar baz", {"foo": "2.0.0", "bar": "2.0.0", "baz": "2.0.0"}, None),
    # bar comes before foo gave it up: bar is refused, baz before it is
    # upgraded all the same, foo after it is not.
    ("baz bar foo", {"foo": "1.0.0", "bar": "1.0.0", "baz": "2.0.0"}, "tolvane-foo"),
])
def test_packages_upgraded_in_one_run_own_files_as_if_upgraded_one_after_another(env, tmp_path, order, versions,
                                                                                  error_owner):
    tree = PackageIndexTree(tmp_path / "source")
    common = {"share/common.txt": PayloadFile(b"common\n")}
    for name, v1, v2 in [("foo", common, {}), ("bar", {}, common), ("baz", {}, {})]:
        tree.add(f"tolvane-{name}", "1.0.0", files={f"bin/tolvane-{name}": command_script(name, "1.0.0"), **v1})
        tree.add(f"tolvane-{name}", "2.0.0", files={f"bin/tolvane-{name}": command_script(name, "2.0.0"), **v2})
    home = tmp_path / "home"
    e = dict(env, TOLVANE_HOME=str(home))
    assert run(["install", "foo=1.0.0", "bar=1.0.0", "baz=1.0.0", "--from-offline", str(tree.root)], e).returncode == 0

    r = run(["upgrade", *order.split(" "), "--from-offline", str(tree.root)], e)
    if error_owner is None:
        assert r.returncode == 0, stderr(r)
    else:
        assert r.returncode == 1
        assert stderr(r) == ("Error: Failed to upgrade tolvane-bar\n\nCaused by:\n"
                             f"    {home.resolve() / 'share/common.txt'} is a file of the installed package "
                             f"{error_owner}; a package may only replace its own files\n")
    for name, version in versions.items():
        assert installed_version(home, f"tolvane-{name}") == version
        assert run([name], e).stdout.decode() == f"{name} {version}\n"
    owner = "tolvane-bar" if versions["bar"] == "2.0.0" else "tolvane-foo"
    assert (home / "share" / "common.txt").read_bytes() == b"common\n"
    assert [n for n in ("tolvane-foo", "tolvane-bar") if str(home / "share/common.txt") in listed(home, n)] \
        == [owner]
    assert leftovers(home) == []


@pytest.mark.parametrize("how", ["tarballs", "name given twice"])
def test_a_file_given_up_by_one_run_of_a_command_may_be_taken_by_its_next_run(env, tmp_path, how):
    # foo 2.0.0 drops the file that bar 2.0.0 then ships. The command puts
    # them in place in two runs: one per tarball, or a run before foo is
    # looked at again and one at the end. The second run sees foo's lists as
    # the first left them, as a command started afterwards would.
    tree = PackageIndexTree(tmp_path / "source")
    common = {"share/common.txt": PayloadFile(b"common\n")}
    tarballs = {}
    for name, v1, v2 in [("foo", common, {}), ("bar", {}, common)]:
        for version, extra in (("1.0.0", v1), ("2.0.0", v2)):
            files = {f"bin/tolvane-{name}": command_script(name, version), **extra}
            tree.add(f"tolvane-{name}", version, files=files)
            tarballs[name, version] = build_package(tmp_path / f"{name}-{version}.tar.gz", f"tolvane-{name}",
                                                    version, files=files)
    home = tmp_path / "home"
    e = dict(env, TOLVANE_HOME=str(home))
    assert run(["install", "foo=1.0.0", "bar=1.0.0", "--from-offline", str(tree.root)], e).returncode == 0

    if how == "tarballs":
        args = ["install", "--tarball", str(tarballs["foo", "2.0.0"]), "--tarball", str(tarballs["bar", "2.0.0"])]
    else:
        args = ["upgrade", "foo", "foo", "bar", "--from-offline", str(tree.root)]
    r = run(args, e)
    assert r.returncode == 0, stderr(r)
    for name in ("foo", "bar"):
        assert installed_version(home, f"tolvane-{name}") == "2.0.0"
    assert (home / "share" / "common.txt").read_bytes() == b"common\n"
    assert str(home / "share/common.txt") in listed(home, "tolvane-bar")
    assert str(home / "share/common.txt") not in listed(home, "tolvane-foo")
    assert sorted(os.listdir(package_dir(home, "tolvane-foo"))) == ["files", "manifest.json"]
    assert leftovers(home) == []


# --- the version never runs ahead of the files --------------------------------------


def payload(version, names, command="foo"):
    # Distinct, incompressible content per version, so a file tells which
    # version it belongs to.
    files = {n: PayloadFile(version.encode() + os.urandom(3000), 0o644) for n in names}
    files[f"bin/tolvane-{command}"] = command_script(command, version)
    return files


def check_consistent(home, env, versions, new="2.0.0", command="foo"):
    """After a kill: every file is wholly one version's, and once the
    manifest says the new version, every file of it is in place."""
    version = installed_version(home, f"tolvane-{command}")
    assert version in versions
    for rel in {rel for files in versions.values() for rel in files}:
        if (home / rel).exists():
            assert sha((home / rel).read_bytes()) in {f[rel].sha256() for f in versions.values() if rel in f}, rel
    if version == new:
        for rel, f in versions[new].items():
            assert sha((home / rel).read_bytes()) == f.sha256(), (version, rel)
    assert run([command], env).stdout.decode().split(" ")[1].strip() in versions


def check_complete(home, env, version, packages):
    """`packages`: the versions of each command's package."""
    rows = {}
    for command, versions in packages.items():
        check_consistent(home, env, versions, command=command)
        package = f"tolvane-{command}"
        assert installed_version(home, package) == version
        rows.update(listed(home, package))
        assert sorted(os.listdir(package_dir(home, package))) == ["files", "manifest.json"]
    for p, checksum in rows.items():
        assert sha(pathlib.Path(p).read_bytes()) == checksum, p
    on_disk = {str(p) for d in ("bin", "lib", "share") if (home / d).exists()
               for p in (home / d).rglob("*") if p.is_file()}
    assert on_disk == {p for p in rows if "/installed/" not in p}
    assert leftovers(home) == []


def kill_at_every_rename_then_rerun(template, args, env, tmp_path, packages):
    """Runs `args` in a copy of the `template` home killed before its 1st,
    2nd, ... rename until a run gets through; after each kill every package
    must be consistent and a rerun must complete the change to 2.0.0.
    Returns the renames of the run that got through."""
    homes = []

    def start(n):
        home = tmp_path / f"home{n}"
        shutil.copytree(template, home, symlinks=True)
        homes.append((home, dict(env, TOLVANE_HOME=str(home))))
        return homes[-1][1]

    def after_kill(n, rename):
        home, e = homes[-1]
        for command, versions in packages.items():
            check_consistent(home, e, versions, command=command)
        r = run(args, e)
        assert r.returncode == 0, stderr(r)
        check_complete(home, e, "2.0.0", packages)
        shutil.rmtree(home)

    done = kill_at_every_rename(args, tmp_path, start, after_kill)
    check_complete(*homes[-1], "2.0.0", packages)
    return done


@pytest.mark.parametrize("how", ["upgrade --from-offline", "install --tarball"])
def test_a_kill_at_every_rename_is_completed_by_running_the_command_again(env, tmp_path, how):
    v1 = payload("1.0.0", ["lib/tolvane-foo/a", "lib/tolvane-foo/b", "share/tolvane-foo/old"])
    v2 = payload("2.0.0", ["lib/tolvane-foo/a", "lib/tolvane-foo/c", "share/tolvane-foo/new"])
    versions = {"1.0.0": v1, "2.0.0": v2}
    tree = PackageIndexTree(tmp_path / "source")
    tree.add("tolvane-foo", "1.0.0", files=v1)
    tree.add("tolvane-foo", "2.0.0", files=v2)
    if how == "install --tarball":
        args = ["install", "--tarball", str(tree.tarball_path("tolvane-foo", "2.0.0"))]
    else:
        args = ["upgrade", "--from-offline", str(tree.root)]

    template = tmp_path / "template"
    e = dict(env, TOLVANE_HOME=str(template))
    assert run(["install", "foo=1.0.0", "--from-offline", str(tree.root)], e).returncode == 0

    packages = {"foo": versions}
    renames = kill_at_every_rename_then_rerun(template, args, env, tmp_path, packages)
    # Every payload file, the manifest and the list were among the renames.
    assert len(renames) >= len(v2) + 2


@pytest.mark.parametrize("how", ["upgrade", "upgrade bar foo baz", "install --force"])
def test_a_kill_at_every_rename_of_a_run_on_several_packages_is_completed_by_running_it_again(env, tmp_path, how):
    # The packages of one run are put in place together: each must still be
    # wholly old or wholly new after a kill before any rename, with no
    # manifest ahead of its files, whichever package the kill falls in.
    commands = ["foo", "bar", "baz"]
    packages = {}
    tree = PackageIndexTree(tmp_path / "source")
    for c in commands:
        v1 = payload("1.0.0", [f"lib/tolvane-{c}/a", f"lib/tolvane-{c}/b", f"share/tolvane-{c}/old"], c)
        v2 = payload("2.0.0", [f"lib/tolvane-{c}/a", f"lib/tolvane-{c}/c", f"share/tolvane-{c}/new"], c)
        packages[c] = {"1.0.0": v1, "2.0.0": v2}
        tree.add(f"tolvane-{c}", "1.0.0", files=v1)
        tree.add(f"tolvane-{c}", "2.0.0", files=v2)
    verb, *rest = how.split(" ")
    args = [verb, *(commands if verb == "install" else []), *rest, "--from-offline", str(tree.root)]

    template = tmp_path / "template"
    e = dict(env, TOLVANE_HOME=str(template))
    assert run(["install", *(f"{c}=1.0.0" for c in commands), "--from-offline", str(tree.root)], e).returncode == 0

    renames = kill_at_every_rename_then_rerun(template, args, env, tmp_path, packages)
    # Every payload file, manifest and list of every package was among the
    # renames.
    assert len(renames) >= sum(len(v["2.0.0"]) + 2 for v in packages.values())


# --- every change holds the package's lock --------------------------------------------


@pytest.mark.parametrize("at", [1, 5])
@pytest.mark.parametrize("first", ["install", "uninstall"])
def test_an_uninstall_meeting_an_install_waits_for_it_and_leaves_the_package_whole_or_absent(home, env, tmp_path,
                                                                                           first, at):
    def files(version, count):
        out = {f"lib/tolvane-foo/f{i}": PayloadFile(os.urandom(20000)) for i in range(count)}
        out["bin/tolvane-foo"] = command_script("foo", version)
        return out

    v1 = build_package(tmp_path / "v1.tar.gz", "tolvane-foo", "1.0.0", files=files("1.0.0", 10))
    v2 = build_package(tmp_path / "v2.tar.gz", "tolvane-foo", "2.0.0", files=files("2.0.0", 30))
    assert run(["install", "--tarball", str(v1)], env).returncode == 0
    install_args = ["install", "--tarball", str(v2)]
    # The first run stops at its `at`th rename, inside its change of the
    # package; the second must then wait for the package's lock.
    paused = start_paused_at(install_args if first == "install" else ["uninstall", "foo"], env, at,
                             tmp_path / "renames")
    try:
        second = subprocess.Popen([str(TOLVANE), *(["uninstall", "foo"] if first == "install" else install_args)],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until_waiting_for_lock(second, [package_dir(home, "tolvane-foo"), home / "installed"])
    finally:
        resume(paused)
    for p in (paused, second):
        _, err = p.communicate(timeout=60)
        assert p.returncode == 0, err

    rows = listed(home, "tolvane-foo")
    payload_files = {str(p) for d in ("bin", "lib") if (home / d).exists()
                     for p in (home / d).rglob("*") if p.is_file()}
    if first == "install":
        # The uninstall came second: it removed all of the new version.
        assert rows is None
        assert payload_files == set()
        assert not package_dir(home, "tolvane-foo").exists()
    else:
        # The install came second: the new version is whole.
        assert installed_version(home, "tolvane-foo") == "2.0.0"
        for p, checksum in rows.items():
            assert sha(pathlib.Path(p).read_bytes()) == checksum, p
        assert payload_files == {p for p in rows if "/installed/" not in p}
        assert run(["foo"], env).stdout.decode() == "foo 2.0.0\n"
    assert leftovers(home) == []


# --- nothing a run made is left behind --------------------------------------------------


@pytest.fixture(scope="module")
def large_package(tmp_path_factory):
    d = tmp_path_factory.mktemp("large")
    files = {f"share/tolvane-foo/blob{i}": PayloadFile(source=d / f"blob{i}") for i in range(6)}
    for i in range(6):
        with open(d / f"blob{i}", "wb") as f:
            f.write(os.urandom(12 << 20))
    files["bin/tolvane-foo"] = command_script("foo", "1.0.0")
    return build_package(d / "large.tar.gz", "tolvane-foo", "1.0.0", files=files, compresslevel=1), files


def interrupt_at_every_moment(home, env, args, files, sig, tmp_path, under_way):
    """Sends `sig` to an install of the package `files` at each moment of its
    work: `under_way(env)` starts a run and returns it while it fetches or
    unpacks the package, with a function that lets its input go on; the
    other moments are renames of the commit in a home without the package,
    at which the run stops itself (the pending list, the first file moved
    to its staged name, the first payload file put in place, the package's
    list). The signal lands while the run stands still."""
    # Fetching renames nothing: a downloaded tarball is unpacked as it
    # arrives. Every payload file and the manifest are moved to their
    # staged names, then renamed into place.
    staged = len(files) + 1
    moments = {"before the commit": None, "staging": 1, "adopting": 2, "renaming": staged + 2,
               "the list": 2 * staged + 2}
    for moment, at in moments.items():
        log = tmp_path / f"renames-{sig}-{at}"
        if at is None:
            p, go_on = under_way(preloaded(env, log))
        else:
            p = start_paused_at(args, env, at, log)
            go_on = lambda: resume(p)  # noqa: E731
        p.send_signal(sig)
        if at is None:
            # It ends while its input stands still.
            try:
                p.wait(timeout=30)
            finally:
                go_on()
        else:
            go_on()
        out, err = p.communicate(timeout=60)
        assert p.returncode == -sig, (moment, err)
        if at is None:
            # Stopped under way: no step after it is announced.
            assert b"Verifying" not in (out or b"") + err, (moment, out, err)
        done = [os.path.basename(to) for _, to in renames(log)]
        if at is None or at <= staged + 1:
            # Nothing more was put in place after the signal: no package.
            # (A signal that lands on another thread reaches the main one a
            # moment later: a file or two more may be moved to its staged
            # name first.)
            assert len(done) >= (at or 0) and (at is not None or done == []), (moment, done)
            assert at is None or done[0] == "files.pending", done
            assert all(n.startswith(".tolvane-staged-") for n in done[1:]), (moment, done)
            assert not package_dir(home, "tolvane-foo").exists(), moment
            assert not (home / "bin").exists() or os.listdir(home / "bin") == [], moment
        else:
            # Renames once begun go on to the package's list: it is whole.
            assert len(done) == 2 * staged + 2 and done[-1] == "files", (moment, done)
            assert sorted(os.listdir(package_dir(home, "tolvane-foo"))) == ["files", "manifest.json"], moment
            for rel, f in files.items():
                assert sha((home / rel).read_bytes()) == f.sha256(), (moment, rel)
            assert run(["uninstall", "foo"], env).returncode == 0
        assert leftovers(home) == [], moment
        assert os.listdir(env["TMPDIR"]) == [], moment


def unpacked_files(home):
    return [p for p in (home / "tmp").rglob("*") if p.is_file() and "data" in p.parts]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_termination_request_leaves_nothing_behind_and_no_half_package(home, tmpdir_env, large_package, sig,
                                                                         tmp_path):
    tarball, files = large_package
    pipe = tmp_path / "pipe.tar.gz"
    data = tarball.read_bytes()

    def unpacking(env):
        # The tarball comes through a pipe that gives half of it: the run
        # waits for the rest, halfway through unpacking.
        if not pipe.exists():
            os.mkfifo(pipe)
        p = subprocess.Popen([str(TOLVANE), "install", "--force", "--tarball", str(pipe)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=default_signals)
        writer = open(pipe, "wb")
        writer.write(data[:len(data) // 2])
        writer.flush()
        assert 0 < len(unpacked_files(home)) < len(files)

        def go_on():
            try:
                writer.write(data[len(data) // 2:])
                writer.close()
            except BrokenPipeError:
                pass

        return p, go_on

    interrupt_at_every_moment(home, tmpdir_env, ["install", "--force", "--tarball", str(tarball)], files, sig,
                              tmp_path, unpacking)


def test_an_interrupted_download_leaves_nothing_behind(home, tmpdir_env, large_package, tree, server, tmp_path):
    _, files = large_package
    tree.add("tolvane-foo", "1.0.0", files=files)
    # In JSON, where every step is told whatever the terminal.
    args = ["--json", "install", "foo", "--force", *server.args]
    data = tree.tarball_path("tolvane-foo", "1.0.0").read_bytes()
    # Half of the body, then the rest once released.
    stall = HeldBody(data, len(data) // 2)

    def downloading(env):
        tarballs = urllib.parse.urlsplit(server.server.base_url).path + "/package-repository/"
        server.server.handlers.append(("GET", tarballs, stall))
        p = subprocess.Popen([str(TOLVANE), *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=default_signals)
        assert stall.sent.wait(60)

        def go_on():
            stall.released.set()
            server.server.handlers.clear()

        return p, go_on

    try:
        # The tarball is unpacked as it arrives: it is never renamed.
        interrupt_at_every_moment(home, tmpdir_env, args, files, signal.SIGINT, tmp_path, downloading)
    finally:
        stall.released.set()


def into_place(rename):
    """Whether `rename` puts a staged file in place (the pending list, in
    place before anything is staged, is not such a rename)."""
    source, target = (os.path.basename(p) for p in rename)
    return (source.startswith(".tolvane-staged-") and not target.startswith(".tolvane-staged-")
            and target != "files.pending")


def first_into_place(args, env, tmp_path):
    """The renames of `args` run unhindered in a copy of the home of `env`,
    and the position of the first that puts a file in place."""
    log = tmp_path / "unhindered.log"
    home = tmp_path / "unhindered"
    shutil.copytree(env["TOLVANE_HOME"], home, symlinks=True)
    r = subprocess.run([str(TOLVANE), *args], env=preloaded(dict(env, TOLVANE_HOME=str(home)), log),
                       capture_output=True, timeout=60)
    assert r.returncode == 0, stderr(r)
    done = renames(log)
    return done, next(n for n, rename in enumerate(done, 1) if into_place(rename))


def signalled_at(args, env, n, sig, log, stdout=subprocess.DEVNULL):
    """Runs `args` sent `sig` as it stands before its nth rename; returns its
    status, standard output and error, and the renames it began."""
    p = start_paused_at(args, env, n, log, stdout=stdout)
    p.send_signal(sig)
    resume(p)
    out, err = p.communicate(timeout=60)
    return p.returncode, out, err.decode(), renames(log)


@pytest.mark.parametrize("how,sig", [("install --tarball", signal.SIGTERM), ("upgrade", signal.SIGINT)])
def test_a_termination_request_installs_none_of_a_run_before_its_first_rename_into_place_and_all_of_it_after(
        env, tmp_path, how, sig):
    # The moments after the last file is staged (the new lists, the sync)
    # are the ones to watch: the upgrade's are those of its last package.
    commands = ["foo"] if how == "install --tarball" else ["foo", "bar", "baz"]
    packages = {}
    tree = PackageIndexTree(tmp_path / "source")
    for c in commands:
        v1 = payload("1.0.0", [f"lib/tolvane-{c}/a", f"share/tolvane-{c}/old"], c)
        v2 = payload("2.0.0", [f"lib/tolvane-{c}/a", f"share/tolvane-{c}/new"], c)
        packages[c] = {"1.0.0": v1, "2.0.0": v2}
        tree.add(f"tolvane-{c}", "1.0.0", files=v1)
        tree.add(f"tolvane-{c}", "2.0.0", files=v2)
    if how == "install --tarball":
        args = ["install", "--force", "--tarball", str(tree.tarball_path("tolvane-foo", "2.0.0"))]
    else:
        args = ["upgrade", *commands, "--from-offline", str(tree.root)]
    template = tmp_path / "template"
    e = dict(env, TOLVANE_HOME=str(template))
    assert run(["install", *(f"{c}=1.0.0" for c in commands), "--from-offline", str(tree.root)], e).returncode == 0
    unhindered, first = first_into_place(args, e, tmp_path)

    # Every moment before the first rename into place, that rename and the
    # run's last.
    for n in [*range(1, first + 1), len(unhindered)]:
        home = tmp_path / f"home{n}"
        shutil.copytree(template, home, symlinks=True)
        e = dict(env, TOLVANE_HOME=str(home))
        status, _, err, done = signalled_at(args, e, n, sig, tmp_path / f"renames{n}")
        assert status == -sig, (n, err)
        if n < first:
            # It stood at its nth rename when the signal came, and renamed
            # nothing more.
            assert len(done) == n, (n, done)
            check_complete(home, e, "1.0.0", packages)
        else:
            # The renames had begun: the run completed, then ended by the
            # signal.
            assert len(done) == len(unhindered), (n, done)
            check_complete(home, e, "2.0.0", packages)
        shutil.rmtree(home)


def test_a_termination_request_during_the_renames_completes_that_run_and_starts_no_other(home, env, tmp_path):
    files = {c: payload("1.0.0", [f"share/tolvane-{c}/a"], c) for c in ("foo", "bar")}
    tarballs = [build_package(tmp_path / f"{c}.tar.gz", f"tolvane-{c}", "1.0.0", files=files[c]) for c in files]
    args = ["--json", "install", "--tarball", str(tarballs[0]), "--tarball", str(tarballs[1])]
    _, first = first_into_place(args, env, tmp_path)

    status, out, err, done = signalled_at(args, env, first, signal.SIGINT, tmp_path / "renames",
                                          stdout=subprocess.PIPE)
    assert status == -signal.SIGINT, err
    # It stood at foo's first rename into place, and staged nothing of bar.
    assert len(done) >= first and into_place(done[first - 1]), done
    assert not any("tolvane-bar" in to for _, to in done), done
    check_complete(home, env, "1.0.0", {"foo": {"1.0.0": files["foo"]}})
    assert not package_dir(home, "tolvane-bar").exists()
    # Not even begun: the task never came to the second tarball.
    shown = [json.loads(line)["data"].get("progress", {}).get("description") for line in out.decode().splitlines()]
    assert "foo.tar.gz" in shown and "bar.tar.gz" not in shown, shown


def test_a_termination_request_during_an_uninstall_completes_that_removal_and_starts_no_other(home, env, tmp_path):
    files = {c: payload("1.0.0", [f"share/tolvane-{c}/a"], c) for c in ("foo", "bar")}
    for c in files:
        tarball = build_package(tmp_path / f"{c}.tar.gz", f"tolvane-{c}", "1.0.0", files=files[c])
        assert run(["install", "--tarball", str(tarball)], env).returncode == 0
    args = ["--json", "uninstall", "foo", "bar"]

    status, out, err, done = signalled_at(args, env, 1, signal.SIGTERM, tmp_path / "renames",
                                          stdout=subprocess.PIPE)
    assert status == -signal.SIGTERM, err
    # It stood at the first rename of foo's removal and touched nothing of bar.
    assert "tolvane-foo" in done[0][0], done
    assert not any("tolvane-bar" in side for rename in done for side in rename), done
    assert not package_dir(home, "tolvane-foo").exists()
    check_complete(home, env, "1.0.0", {"bar": {"1.0.0": files["bar"]}})
    shown = [json.loads(line)["data"].get("progress", {}).get("description") for line in out.decode().splitlines()]
    assert "foo" in shown and "bar" not in shown, shown


def test_what_a_killed_run_left_is_swept_by_the_next_run_that_changes_the_home(home, tmpdir_env, tmp_path):
    foo = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0",
                        files={"bin/tolvane-foo": command_script("foo", "1"), "lib/tolvane-foo/x": b"x" * 5000,
                               "share/tolvane-foo/y": b"y"})
    bar = build_package(tmp_path / "bar.tar.gz", "tolvane-bar", "1.0.0", files={"bin/tolvane-bar": b"#!/bin/sh\n"})
    # Killed at its first rename into place (after the unfinished-commit
    # list and the four files moved to their staged names): every file is
    # staged, the unpacked package lies in <home>/tmp.
    r = run_killed_at(["install", "--tarball", str(foo)], tmpdir_env, 6, tmp_path / "renames")
    assert r.returncode == -signal.SIGKILL
    assert len(list(home.rglob(".tolvane-staged-*"))) >= 3
    assert os.listdir(home / "tmp") != []
    # An install of another package sweeps it all.
    assert run(["install", "--tarball", str(bar)], tmpdir_env).returncode == 0
    assert leftovers(home) == []
    # The cut-off package is installed by running its install again.
    assert run(["install", "--tarball", str(foo)], tmpdir_env).returncode == 0
    assert run(["foo"], tmpdir_env).stdout == b"foo 1\n"
    assert sorted(os.listdir(package_dir(home, "tolvane-foo"))) == ["files", "manifest.json"]
