"""Every state that a kill, a stopped run or a hand-edit leaves in the home is
seen and repaired: a first install cut off before its list, a removal cut off
half-way, what the sweep may take, lists that name the home's own records, the
core's files, stale files that cannot go, folders of the home that are links,
runs waiting for a lock, and live runs in another pid namespace."""

import json
import os
import pathlib
import select
import shutil
import signal
import struct
import subprocess
import time

import pytest

from conftest import BUILD, TOLVANE, default_signals, module_libraries, run
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package
from package_index_tree import PackageIndexTree, command_script
from rename_points import KILL_AT_RENAME, preloaded, renames, resume, start_paused_at, wait_until_waiting_for_lock
from test_store_integrity import installed_version, leftovers, listed, package_dir, sha



@pytest.fixture(autouse=True)
def kill_library():
    # Built by this tree: missing is a failure, not a reason to skip.
    assert KILL_AT_RENAME.exists(), KILL_AT_RENAME


def stderr(r):
    return r.stderr.decode()


def killed_env(env, n, log, *, unlinks=False, stop=False):
    at = "TOLVANE_TEST_PAUSE_AT_RENAME" if stop else "TOLVANE_TEST_KILL_AT_RENAME"
    extra = {"TOLVANE_TEST_COUNT_UNLINKS": "1"} if unlinks else {}
    return preloaded(env, log, **{at: str(n)}, **extra)


def run_killed_at(args, env, n, log, *, unlinks=False):
    return subprocess.run([str(TOLVANE), *args], env=killed_env(env, n, log, unlinks=unlinks), capture_output=True,
                          timeout=60)


# The renames (from, to) and unlinks (path, "") a run made, in order.
changes = renames


def count_until(args, env, log, unlinks, is_it):
    """Runs `args` whole with the change log and returns the 1-based number
    of the first change for which `is_it(from, to)` holds."""
    r = subprocess.run([str(TOLVANE), *args], env=dict(killed_env(env, 0, log, unlinks=unlinks)),
                       capture_output=True, timeout=60)
    assert r.returncode == 0, stderr(r)
    for n, (src, dst) in enumerate(changes(log), 1):
        if is_it(src, dst):
            return n
    raise AssertionError(changes(log))


def wait_until_logged_stop(log, process):
    """Waits until a run started with `stop=True` that is not our child has
    reached its stop (its change is logged before it stops)."""
    deadline = time.monotonic() + 30
    while len(changes(log)) < 1:
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.02)
    time.sleep(0.2)


def json_list(env):
    r = run(["--json", "list"], env)
    assert r.returncode == 0, stderr(r)
    messages = [json.loads(line) for line in r.stdout.decode().splitlines()]
    return {c["command"]: c["installed_version"] for c in messages[0]["data"]["commands"]}


def home_files(home):
    return {str(p.relative_to(home)) for d in ("bin", "lib", "share") if (home / d).exists()
            for p in (home / d).rglob("*") if p.is_file() or p.is_symlink()}


# --- a first install cut off before its list ---------------------------------------------


FOO_FILES = {"share/tolvane-foo/a": b"a of foo\n", "lib/tolvane-foo/b": b"b of foo\n",
             "bin/tolvane-foo": command_script("foo", "1.0.0")}


def first_install_killed_before_its_list(env, home, tmp_path):
    foo = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0", files=FOO_FILES)
    args = ["install", "--tarball", str(foo)]
    probe = tmp_path / "probe-home"
    probe.mkdir()
    list_path = f"installed/tolvane-foo-{CURRENT_PLATFORM}/files"
    n = count_until(args, dict(env, TOLVANE_HOME=str(probe)), tmp_path / "probe-log", False,
                    lambda src, dst: dst.endswith(list_path))
    log = tmp_path / "log"
    r = run_killed_at(args, env, n, log)
    assert r.returncode == -signal.SIGKILL, stderr(r)
    # The kill came at the rename of the list: every payload file is in
    # place, the list is not.
    assert changes(log)[-1][1] == str(home.resolve() / list_path)
    assert home_files(home) == set(FOO_FILES)
    assert not (package_dir(home, "tolvane-foo") / "files").exists()
    return foo


def test_a_first_install_cut_off_before_its_list_claims_its_files_and_is_removed_by_uninstall(env, home, tmp_path):
    first_install_killed_before_its_list(env, home, tmp_path)
    assert json_list(env).get("foo") is None

    # Another package that names one of its files is refused, and nothing
    # changes.
    bar = build_package(tmp_path / "bar.tar.gz", "tolvane-bar", "1.0.0",
                        files={"bin/tolvane-bar": command_script("bar", "1.0.0"),
                               "share/tolvane-foo/a": b"a of bar\n"})
    r = run(["install", "--tarball", str(bar)], env)
    assert r.returncode == 1
    assert (f"{home.resolve() / 'share/tolvane-foo/a'} is a file of the installed package tolvane-foo"
            in stderr(r)), stderr(r)
    assert (home / "share/tolvane-foo/a").read_bytes() == b"a of foo\n"
    assert not (home / "bin/tolvane-bar").exists()

    # Uninstall takes away what the cut-off install put in place.
    r = run(["uninstall", "foo"], env)
    assert r.returncode == 0, stderr(r)
    assert home_files(home) == set()
    assert not package_dir(home, "tolvane-foo").exists()
    assert run(["uninstall", "foo"], env).returncode == 1

    # Now the other package may have the file.
    assert run(["install", "--tarball", str(bar)], env).returncode == 0
    assert (home / "share/tolvane-foo/a").read_bytes() == b"a of bar\n"


def test_a_first_install_cut_off_before_its_list_is_completed_by_installing_it_again(env, home, tmp_path):
    foo = first_install_killed_before_its_list(env, home, tmp_path)
    r = run(["install", "--tarball", str(foo)], env)
    assert r.returncode == 0, stderr(r)
    assert installed_version(home, "tolvane-foo") == "1.0.0"
    assert sorted(os.listdir(package_dir(home, "tolvane-foo"))) == ["files", "manifest.json"]
    assert json_list(env) == {"foo": "1.0.0"}
    assert leftovers(home) == []


# --- an uninstall cut off half-way ---------------------------------------------------------


def test_an_uninstall_killed_at_any_rename_or_unlink_is_seen_and_finished(env, tmp_path):
    names = ["lib/tolvane-foo/a", "lib/tolvane-foo/b", "share/tolvane-foo/c", "share/tolvane-foo/d"]
    tree = PackageIndexTree(tmp_path / "source")
    files = {n: PayloadFile(n.encode() + os.urandom(100)) for n in names}
    files["bin/tolvane-foo"] = command_script("foo", "2.0.0")
    files["bin/tolvane-foo-helper"] = command_script("foo-helper", "2.0.0")
    tree.add("tolvane-foo", "2.0.0", files=files)
    source = ["--from-offline", str(tree.root)]
    template = tmp_path / "template"
    assert run(["install", "foo", *source], dict(env, TOLVANE_HOME=str(template))).returncode == 0

    def whole(home, e):
        return (installed_version(home, "tolvane-foo") == "2.0.0" and home_files(home) == set(files)
                and json_list(e).get("foo") == "2.0.0")

    partly_removed = 0
    n = 0
    while True:
        n += 1
        assert n < 100
        base = tmp_path / f"killed{n}"
        shutil.copytree(template, base, symlinks=True)
        log = tmp_path / f"log{n}"
        r = run_killed_at(["uninstall", "foo"], dict(env, TOLVANE_HOME=str(base)), n, log, unlinks=True)
        if r.returncode == 0:
            break
        assert r.returncode == -signal.SIGKILL, stderr(r)
        assert len(changes(log)) == n  # the kill came at the nth change
        e = dict(env, TOLVANE_HOME=str(base))
        if whole(base, e):
            continue  # killed before anything was taken away
        if not package_dir(base, "tolvane-foo").exists():
            # Killed while tidying up after the removal: it is done.
            assert home_files(base) == set(), n
            assert run(["uninstall", "foo"], e).returncode == 1
            assert leftovers(base) == [], n
            continue
        if home_files(base):
            partly_removed += 1
        # Once anything is gone, the package counts as not installed ...
        assert json_list(e).get("foo") is None, n
        # ... uninstall finishes the removal ...
        home = tmp_path / f"uninstall{n}"
        shutil.copytree(base, home, symlinks=True)
        e = dict(env, TOLVANE_HOME=str(home))
        r = run(["uninstall", "foo"], e)
        assert r.returncode == 0, (n, stderr(r))
        assert home_files(home) == set() and not package_dir(home, "tolvane-foo").exists(), n
        assert leftovers(home) == [], n
        # ... install makes it whole again ...
        home = tmp_path / f"install{n}"
        shutil.copytree(base, home, symlinks=True)
        e = dict(env, TOLVANE_HOME=str(home))
        r = run(["install", "foo", *source], e)
        assert r.returncode == 0, (n, stderr(r))
        assert "already installed" not in r.stdout.decode() + stderr(r), n
        assert whole(home, e), n
        assert run(["foo"], e).stdout == b"foo 2.0.0\n"
        assert leftovers(home) == [], n
        # ... and upgrade does not take it for installed.
        home = tmp_path / f"upgrade{n}"
        shutil.copytree(base, home, symlinks=True)
        e = dict(env, TOLVANE_HOME=str(home))
        r = run(["upgrade", "foo", *source], e)
        assert "already the newest version" not in r.stdout.decode() + stderr(r), n
        assert r.returncode == 1 and "Package is not installed" in stderr(r), (n, stderr(r))
        for d in (base, tmp_path / f"uninstall{n}", tmp_path / f"install{n}", home):
            shutil.rmtree(d)
    # Every file, both commands, the manifest and the list were among the
    # kill points, and some kills left the package part removed.
    assert n > len(files) + 2
    assert partly_removed > 0


def test_a_removal_takes_the_commands_away_before_the_rest(env, home, tmp_path):
    foo = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0", files=FOO_FILES)
    assert run(["install", "--tarball", str(foo)], env).returncode == 0
    log = tmp_path / "log"
    r = subprocess.run([str(TOLVANE), "uninstall", "foo"], env=killed_env(env, 0, log, unlinks=True),
                       capture_output=True, timeout=60)
    assert r.returncode == 0, stderr(r)
    # The first payload file that leaves its place is the command.
    touched = [src for src, _ in changes(log) if any(src.endswith("/" + rel) for rel in FOO_FILES)]
    assert touched and touched[0].endswith("/bin/tolvane-foo"), changes(log)


# --- the sweep ------------------------------------------------------------------------------


def test_a_payload_file_named_like_a_staged_file_is_refused_at_verification(env, home, tmp_path):
    path = "share/tolvane-foo/.tolvane-staged-999999-abcdef"
    foo = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0",
                        files={"bin/tolvane-foo": command_script("foo", "1"), path: b"mine\n"})
    r = run(["install", "--tarball", str(foo)], env)
    assert r.returncode == 1
    assert "Package tarball is invalid" in stderr(r) and path in stderr(r), stderr(r)
    assert home_files(home) == set()


def killed_install_leaving_staged_files(env, home, tmp_path, name="foo"):
    foo = build_package(tmp_path / f"{name}.tar.gz", f"tolvane-{name}", "1.0.0",
                        files={f"bin/tolvane-{name}": command_script(name, "1"),
                               f"share/tolvane-{name}/x": b"x" * 5000})
    log = tmp_path / f"{name}-log"
    # Killed at its first rename into place (after the unfinished-commit
    # list and the three files moved to their staged names): every file is
    # staged.
    r = run_killed_at(["install", "--tarball", str(foo)], env, 5, log)
    assert r.returncode == -signal.SIGKILL
    staged = list(home.rglob(".tolvane-staged-*"))
    assert len(staged) >= 2
    return staged


def test_the_sweep_takes_only_what_a_run_made_and_never_a_listed_file(env, home, tmp_path):
    a = build_package(tmp_path / "a.tar.gz", "tolvane-a", "1.0.0",
                      files={"bin/tolvane-a": command_script("a", "1"), "share/tolvane-a/keep": b"k\n"})
    assert run(["install", "--tarball", str(a)], env).returncode == 0
    staged = killed_install_leaving_staged_files(env, home, tmp_path)
    dead = staged[0].name.split("-")[2]  # the killed run's process number
    # A file of A's list that has the name of a staged file of the killed
    # run (as an older version let in), and a user's own file of that form
    # in bin, which the killed run's unfinished list names.
    listed_name = f".tolvane-staged-{dead}-abcdef"
    (home / "share/tolvane-a" / listed_name).write_bytes(b"listed\n")
    a_list = package_dir(home, "tolvane-a") / "files"
    a_list.write_text(a_list.read_text() + f"../../share/tolvane-a/{listed_name},{sha(b'listed' + bytes([10]))}\n")
    users = home / "bin" / ".tolvane-staged-999998-zzzzzz"
    users.write_bytes(b"the user's\n")

    bar = build_package(tmp_path / "bar.tar.gz", "tolvane-bar", "1.0.0",
                        files={"bin/tolvane-bar": command_script("bar", "1")})
    assert run(["install", "--tarball", str(bar)], env).returncode == 0
    assert not any(p.exists() for p in staged)  # the killed run's staged files went
    assert (home / "share/tolvane-a" / listed_name).read_bytes() == b"listed\n"
    assert users.read_bytes() == b"the user's\n"


def test_an_uninstall_keeps_a_users_file_named_like_a_staged_file(env, home, tmp_path):
    foo = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0", files=FOO_FILES)
    assert run(["install", "--tarball", str(foo)], env).returncode == 0
    users = home / "bin" / ".tolvane-staged-999998-zzzzzz"
    users.write_bytes(b"the user's\n")
    assert run(["uninstall", "foo"], env).returncode == 0
    assert users.read_bytes() == b"the user's\n"


def test_a_rerun_with_nothing_to_do_sweeps_what_a_kill_after_the_commit_left(env, tmp_path):
    tree = PackageIndexTree(tmp_path / "source")
    big = {"share/tolvane-foo/big": PayloadFile(os.urandom(200000)), "bin/tolvane-foo": command_script("foo", "1")}
    tree.add("tolvane-foo", "1.0.0", files=big)
    source = ["--from-offline", str(tree.root)]
    template = tmp_path / "template"
    args = ["install", "foo", *source]
    # The first unlink after the unfinished-commit list went: the commit is
    # done, the download and the unpacked package are still in <home>/tmp.
    probe = tmp_path / "probe"
    probe.mkdir()
    seen = []

    def after_pending(src, dst):
        if dst == "" and src.endswith("/files.pending"):
            seen.append(src)
            return False
        return bool(seen) and dst == ""
    n = count_until(args, dict(env, TOLVANE_HOME=str(probe)), tmp_path / "probe-log", True, after_pending)
    template.mkdir()
    r = run_killed_at(args, dict(env, TOLVANE_HOME=str(template)), n, tmp_path / "log", unlinks=True)
    assert r.returncode == -signal.SIGKILL, stderr(r)
    assert installed_version(template, "tolvane-foo") == "1.0.0"
    assert not (package_dir(template, "tolvane-foo") / "files.pending").exists()
    # The run's folder, with the unpacked package in it.
    left = [name for name in os.listdir(template / "tmp") if name.startswith("tolvane-foo-")]
    assert left and any(name.startswith("tolvane-foo-") for name in os.listdir(template / "tmp" / left[0])), left

    for again in (["install", "foo", *source], ["upgrade", "foo", *source], ["upgrade", *source],
                  ["uninstall", "bar"]):
        home = tmp_path / f"home-{len(again)}-{again[0]}"
        shutil.copytree(template, home, symlinks=True)
        before = os.stat(package_dir(home, "tolvane-foo") / "files")
        r = run(again, dict(env, TOLVANE_HOME=str(home)))
        assert r.returncode == (1 if again[0] == "uninstall" else 0), stderr(r)
        # Nothing to do: the installed list is the one the killed run wrote.
        assert os.stat(package_dir(home, "tolvane-foo") / "files").st_ino == before.st_ino
        assert leftovers(home) == [], again


def test_a_live_run_in_another_pid_namespace_is_never_swept(env, home, tmp_path):
    probe = subprocess.run(["unshare", "-pf", "--mount-proc", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a pid namespace here")
    pid_max = int(pathlib.Path("/proc/sys/kernel/pid_max").read_text())
    # A process number that no process on the host has, so that the host
    # would judge the run dead by it.
    number = next(p for p in range(pid_max - 2, 300, -1) if not pathlib.Path(f"/proc/{p}").exists()
                  and not pathlib.Path(f"/proc/{p - 1}").exists())
    foo = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0", files=FOO_FILES)
    bar = build_package(tmp_path / "bar.tar.gz", "tolvane-bar", "1.0.0",
                        files={"bin/tolvane-bar": command_script("bar", "1")})
    # In the namespace: the next process gets `number`; the install unpacks
    # a tarball that comes through a pipe and waits for its bytes, with its
    # unpack folder in <home>/tmp and no lock of the store held.
    pipe = tmp_path / "pipe.tar.gz"
    os.mkfifo(pipe)
    script = (f"echo {number - 1} > /proc/sys/kernel/ns_last_pid; "
              f"{TOLVANE} install --tarball {pipe}; echo $? > {tmp_path / 'status'}")
    container = subprocess.Popen(["unshare", "-pf", "--mount-proc", "sh", "-c", script], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        with open(pipe, "wb") as writer:
            deadline = time.monotonic() + 30
            while not any(f"-{number}-" in name for name in os.listdir(home / "tmp")):
                assert time.monotonic() < deadline and container.poll() is None, number
                time.sleep(0.02)
            live = os.listdir(home / "tmp")
            host_pids = subprocess.run(["pgrep", "-f", f"install --tarball {pipe}"], capture_output=True,
                                       text=True).stdout.split()
            waiting = [int(p) for p in host_pids if pathlib.Path(f"/proc/{p}/exe").resolve() == TOLVANE.resolve()]
            assert len(waiting) == 1 and waiting[0] != number

            # The host's run sweeps, but not the live run's folder.
            assert run(["install", "--tarball", str(bar)], env).returncode == 0
            assert set(live) <= set(os.listdir(home / "tmp"))
            writer.write(foo.read_bytes())
        _, err = container.communicate(timeout=60)
        assert (tmp_path / "status").read_text().strip() == "0", err
    finally:
        if container.poll() is None:
            container.kill()
            container.wait()
    assert run(["foo"], env).stdout == b"foo 1.0.0\n"
    assert leftovers(home) == []


# --- lists never reach the home's records -------------------------------------------------


@pytest.mark.parametrize("list_name", ["files", "files.pending"])
def test_a_hand_edited_list_never_reaches_the_homes_records(env, home, tmp_path, list_name):
    foo = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0", files=FOO_FILES)
    bar = build_package(tmp_path / "bar.tar.gz", "tolvane-bar", "1.0.0",
                        files={"bin/tolvane-bar": command_script("bar", "1")})
    for t in (foo, bar):
        assert run(["install", "--tarball", str(t)], env).returncode == 0
    config = home / "config" / "tolvane-core" / "config.json"
    config.parent.mkdir(parents=True)
    config.write_text("{}\n")
    bar_list = package_dir(home, "tolvane-bar") / "files"
    generation = home / "installed" / "generation"  # rewritten by every change, never removed
    kept = {p: p.read_bytes() for p in (config, bar_list)}
    # A line in the home's tmp is a file of the package root that went with
    # its unpack: only the log tells of it.
    in_tmp = home / "tmp" / "x"
    in_tmp.write_text("another run's\n")
    kept[in_tmp] = in_tmp.read_bytes()
    lines = ["../../config/tolvane-core/config.json", f"../tolvane-bar-{CURRENT_PLATFORM}/files", "../generation",
             "../../locked", "../../logs/x"]
    edited = package_dir(home, "tolvane-foo") / list_name
    text = edited.read_text() if edited.exists() else "Filepath,Checksum\n"
    edited.write_text(text + "".join(f"{line},0\n" for line in lines + ["../../tmp/x"]))

    r = run(["uninstall", "foo"], env)
    assert r.returncode == 0, stderr(r)
    for line in lines:
        assert any("Warning" in w and line in w for w in stderr(r).splitlines()), (line, stderr(r))
    assert "tmp/x" not in stderr(r)
    assert {p: p.read_bytes() for p in kept} == kept
    assert generation.exists()
    assert not (home / "bin" / "tolvane-foo").exists()
    assert run(["bar"], env).stdout == b"bar 1\n"
    assert run(["uninstall", "bar"], env).returncode == 0
    assert not (home / "bin" / "tolvane-bar").exists()


def test_an_upgrade_never_takes_a_stale_path_of_the_homes_records(env, home, tmp_path):
    foo = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0", files=FOO_FILES)
    foo2 = build_package(tmp_path / "foo2.tar.gz", "tolvane-foo", "2.0.0",
                         files={"bin/tolvane-foo": command_script("foo", "2")})
    assert run(["install", "--tarball", str(foo)], env).returncode == 0
    config = home / "config" / "tolvane-core" / "config.json"
    config.parent.mkdir(parents=True)
    config.write_text("{}\n")
    edited = package_dir(home, "tolvane-foo") / "files"
    edited.write_text(edited.read_text() + "../../config/tolvane-core/config.json,0\n")
    r = run(["install", "--tarball", str(foo2)], env)
    assert r.returncode == 0, stderr(r)
    assert config.read_text() == "{}\n"
    assert any("Warning" in w and "../../config/tolvane-core/config.json" in w for w in stderr(r).splitlines())


# --- the core's files ------------------------------------------------------------------------


@pytest.mark.parametrize("path", ["bin/tolvane", "lib/tolvane/{archive}", "share/tolvane-core/licenses.json"])
@pytest.mark.parametrize("core_present", [True, False])
def test_the_cores_files_are_refused_to_other_packages_without_a_core_list(env, home, tmp_path, path, core_present):
    path = path.replace("{archive}", module_libraries()["archive"])
    if core_present:
        # The layout an install by the build system leaves: the core's files,
        # no installed record of it.
        for rel in ("bin/tolvane", f"lib/tolvane/{module_libraries()['archive']}", "share/tolvane-core/licenses.json"):
            (home / rel).parent.mkdir(parents=True, exist_ok=True)
            (home / rel).write_bytes(b"the core's " + rel.encode())
    before = {p: p.read_bytes() for p in home.rglob("*") if p.is_file()}
    evil = build_package(tmp_path / "evil.tar.gz", "tolvane-evil", "1.0.0",
                         files={"bin/tolvane-evil": command_script("evil", "1"), path: b"not the core\n"})
    r = run(["install", "--tarball", str(evil)], env)
    assert r.returncode == 1
    assert str(home.resolve() / path) in stderr(r) and "tolvane" in stderr(r), stderr(r)
    assert {p: p.read_bytes() for p in home.rglob("*") if p.is_file() and "logs" not in p.parts} == before
    assert not package_dir(home, "tolvane-evil").exists()


@pytest.mark.parametrize("how", ["uninstall", "upgrade"])
def test_a_list_edited_to_name_the_cores_files_takes_none_of_them_away(env, home, tmp_path, how):
    # The core as an install by the build system leaves it: no list of its
    # own claims its files.
    core = ["bin/tolvane", f"lib/tolvane/{module_libraries()['archive']}", "share/tolvane-core/licenses.json"]
    for rel in core:
        (home / rel).parent.mkdir(parents=True, exist_ok=True)
        (home / rel).write_bytes(b"the core's " + rel.encode())
    foo = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0", files=FOO_FILES)
    foo2 = build_package(tmp_path / "foo2.tar.gz", "tolvane-foo", "2.0.0",
                         files={"bin/tolvane-foo": command_script("foo", "2")})
    assert run(["install", "--tarball", str(foo)], env).returncode == 0
    edited = package_dir(home, "tolvane-foo") / "files"
    edited.write_text(edited.read_text() + "".join(f"../../{rel},0\n" for rel in core))
    r = run(["uninstall", "foo"] if how == "uninstall" else ["install", "--tarball", str(foo2)], env)
    assert r.returncode == 0, stderr(r)
    for rel in core:
        assert (home / rel).read_bytes() == b"the core's " + rel.encode(), rel
        assert any("Warning" in w and f"../../{rel}" in w for w in stderr(r).splitlines()), (rel, stderr(r))
    # What foo's list named of its own is gone all the same.
    assert not (home / "share/tolvane-foo/a").exists()


# --- stale files that cannot be removed -------------------------------------------------------


def test_a_stale_file_that_cannot_be_removed_stays_claimed_and_is_reported(env, home, tmp_path):
    if os.geteuid() == 0 and shutil.which("chattr") is None:
        pytest.skip("needs chattr to stop root from removing a file")
    v1 = build_package(tmp_path / "v1.tar.gz", "tolvane-foo", "1.0.0",
                       files={"bin/tolvane-foo": command_script("foo", "1"), "share/tolvane-foo/ro/old": b"old\n"})
    v2 = build_package(tmp_path / "v2.tar.gz", "tolvane-foo", "2.0.0",
                       files={"bin/tolvane-foo": command_script("foo", "2")})
    assert run(["install", "--tarball", str(v1)], env).returncode == 0
    old = home / "share/tolvane-foo/ro/old"
    ro = old.parent
    ro.chmod(0o555)
    immutable = False
    if os.geteuid() == 0:
        # Root ignores the folder's mode: the file itself is made immutable.
        if subprocess.run(["chattr", "+i", str(old)], capture_output=True).returncode != 0:
            ro.chmod(0o755)
            pytest.skip("the file system has no immutable files")
        immutable = True
    try:
        r = run(["install", "--tarball", str(v2)], env)
        assert r.returncode == 0, stderr(r)
        assert old.exists()
        assert any("Warning" in w and str(old) in w for w in stderr(r).splitlines()), stderr(r)
        pending = package_dir(home, "tolvane-foo") / "files.pending"
        assert pending.exists() and "ro/old" in pending.read_text()
        assert installed_version(home, "tolvane-foo") == "2.0.0"
    finally:
        if immutable:
            subprocess.run(["chattr", "-i", str(old)], check=True)
        ro.chmod(0o755)
    # Once it can go, the next change takes it away.
    assert run(["uninstall", "foo"], env).returncode == 0
    assert not old.exists()
    assert home_files(home) == set()


# --- a folder of the home that is a link --------------------------------------------------------


def test_removal_reaches_what_install_wrote_through_a_link_in_the_home(env, home, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (home / "share").symlink_to(elsewhere)
    outside = tmp_path / "outside.txt"
    outside.write_text("outside\n")
    v1 = build_package(tmp_path / "v1.tar.gz", "tolvane-foo", "1.0.0",
                       files={"bin/tolvane-foo": command_script("foo", "1"), "share/tolvane-foo/a": b"a\n",
                              "share/tolvane-foo/old": b"old\n"})
    v2 = build_package(tmp_path / "v2.tar.gz", "tolvane-foo", "2.0.0",
                       files={"bin/tolvane-foo": command_script("foo", "2"), "share/tolvane-foo/a": b"a2\n"})
    assert run(["install", "--tarball", str(v1)], env).returncode == 0
    assert (elsewhere / "tolvane-foo/old").read_bytes() == b"old\n"
    r = run(["install", "--tarball", str(v2)], env)
    assert r.returncode == 0, stderr(r)
    assert not (elsewhere / "tolvane-foo/old").exists()
    assert (elsewhere / "tolvane-foo/a").read_bytes() == b"a2\n"
    # A listed path that leaves the home is never followed.
    edited = package_dir(home, "tolvane-foo") / "files"
    rel = os.path.relpath(outside, package_dir(home, "tolvane-foo"))
    edited.write_text(edited.read_text() + f"{rel},0\n")
    r = run(["uninstall", "foo"], env)
    assert r.returncode == 0, stderr(r)
    assert not (elsewhere / "tolvane-foo/a").exists()
    assert not (home / "bin/tolvane-foo").exists()
    assert outside.read_text() == "outside\n"
    assert (home / "share").is_symlink()


def test_a_store_reached_through_a_link_in_the_home_keeps_owning_what_it_installed(env, home, tmp_path):
    # The store's folder kept elsewhere by the user.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (home / "installed").symlink_to(elsewhere)
    v1 = build_package(tmp_path / "v1.tar.gz", "tolvane-foo", "1.0.0",
                       files={"bin/tolvane-foo": command_script("foo", "1"), "share/tolvane-foo/old": b"old\n"})
    v2 = build_package(tmp_path / "v2.tar.gz", "tolvane-foo", "2.0.0",
                       files={"bin/tolvane-foo": command_script("foo", "2")})
    bar = build_package(tmp_path / "bar.tar.gz", "tolvane-bar", "1.0.0",
                        files={"bin/tolvane-bar": command_script("bar", "1"), "share/tolvane-foo/old": b"bar's\n"})
    assert run(["install", "--tarball", str(v1)], env).returncode == 0
    # What foo installed is foo's: another package may not take it.
    r = run(["install", "--tarball", str(bar)], env)
    assert r.returncode == 1 and "is a file of the installed package tolvane-foo" in stderr(r), stderr(r)
    assert (home / "share/tolvane-foo/old").read_bytes() == b"old\n"
    r = run(["install", "--tarball", str(v2)], env)
    assert r.returncode == 0 and "Warning" not in stderr(r), stderr(r)
    assert not (home / "share/tolvane-foo/old").exists()
    assert run(["foo"], env).stdout == b"foo 2\n"
    r = run(["uninstall", "foo"], env)
    assert r.returncode == 0 and "Warning" not in stderr(r), stderr(r)
    assert not (home / "bin/tolvane-foo").exists()
    assert not (elsewhere / f"tolvane-foo-{CURRENT_PLATFORM}").exists()
    assert (home / "installed").is_symlink()


# --- conflicts name the path and the owner ---------------------------------------------------------


def test_a_file_against_a_folder_names_the_path_and_its_owner(env, home, tmp_path):
    a = build_package(tmp_path / "a.tar.gz", "tolvane-a", "1.0.0",
                      files={"bin/tolvane-a": command_script("a", "1"), "share/x": b"file of a\n"})
    b = build_package(tmp_path / "b.tar.gz", "tolvane-b", "1.0.0",
                      files={"bin/tolvane-b": command_script("b", "1"), "share/x/y": b"file of b\n"})
    x = home.resolve() / "share" / "x"
    for first, second, owner in [(a, b, "tolvane-a"), (b, a, "tolvane-b")]:
        assert run(["install", "--tarball", str(first)], env).returncode == 0
        r = run(["install", "--tarball", str(second)], env)
        assert r.returncode == 1
        assert str(x) in stderr(r) and owner in stderr(r), stderr(r)
        assert "os error" not in stderr(r)
        assert run(["uninstall", owner[len("tolvane-"):]], env).returncode == 0
        assert home_files(home) == set()


def test_a_full_disk_while_staging_names_the_path(tmp_path, env):
    point = tmp_path / "fs"
    point.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=300k", "tmpfs", str(point)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small file system here")
    try:
        home = point / "home"
        home.mkdir()
        # The package is unpacked on the large file system: the small one
        # fills up while the payload is staged in the home.
        (tmp_path / "home-tmp").mkdir()
        (home / "tmp").symlink_to(tmp_path / "home-tmp")
        e = dict(env, TOLVANE_HOME=str(home), TMPDIR=str(tmp_path))
        big = build_package(tmp_path / "big.tar.gz", "tolvane-big", "1.0.0",
                            files={"bin/tolvane-big": command_script("big", "1"),
                                   "share/tolvane-big/large": PayloadFile(os.urandom(400 << 10))},
                            compresslevel=1)
        r = run(["install", "--tarball", str(big)], e)
        assert r.returncode == 1
        assert "No space left on device" in stderr(r)
        assert str(home / "share/tolvane-big") in stderr(r), stderr(r)
    finally:
        subprocess.run(["umount", str(point)], capture_output=True)


# --- a run waiting for a lock ------------------------------------------------------------------


def read_for(stream, seconds):
    """What `stream` gives within `seconds` (without blocking past them)."""
    os.set_blocking(stream.fileno(), False)
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        chunk = stream.read()
        if chunk:
            data += chunk
        time.sleep(0.05)
    return data


@pytest.fixture
def lock_holder(env, home, tmp_path):
    """An install of foo stopped at its first rename, holding the store's
    lock and foo's; bar is a package no one holds. Resumed at the end, it
    must end well and leave nothing behind."""
    foo = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0", files=FOO_FILES)
    bar = build_package(tmp_path / "bar.tar.gz", "tolvane-bar", "1.0.0",
                        files={"bin/tolvane-bar": command_script("bar", "1")})
    holder = start_paused_at(["install", "--tarball", str(foo)], env, 1, tmp_path / "log")
    assert pathlib.Path(f"/proc/{holder.pid}/stat").read_text().split(")")[1].split()[0] == "T"
    try:
        yield holder, foo, bar
    finally:
        resume(holder)
        _, err = holder.communicate(timeout=60)
    assert holder.returncode == 0, err
    assert leftovers(home) == []


@pytest.mark.parametrize("json_mode", [False, True])
@pytest.mark.parametrize("what", ["the store", "the package"])
def test_a_run_waiting_for_a_lock_says_so_and_keeps_waiting(env, lock_holder, json_mode, what):
    holder, foo, bar = lock_holder
    target = bar if what == "the store" else foo
    waiter = subprocess.Popen([str(TOLVANE), *(["--json"] if json_mode else []), "install", "--tarball",
                               str(target)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out = read_for(waiter.stdout, 2.0)
        err = read_for(waiter.stderr, 0.1)
        assert waiter.poll() is None  # still waiting
        if json_mode:
            messages = [json.loads(line) for line in out.decode().splitlines()]
            waiting = [m for m in messages if "Waiting for" in json.dumps(m)]
            assert waiting, messages
            assert f"process {holder.pid}" in json.dumps(waiting[0])
            assert err == b""
        else:
            text = err.decode()
            assert "Waiting for" in text and f"held by process {holder.pid}" in text, text
            assert ("store" if what == "the store" else "tolvane-foo") in text, text
        resume(holder)
        waiter.communicate(timeout=60)
        assert waiter.returncode == 0
    finally:
        if waiter.poll() is None:
            waiter.kill()
            waiter.wait()


def held_up_writing(pid, fd):
    """Whether the main thread of `pid` is held up writing to its descriptor
    `fd`: blocked in a write to it, or polling it alone for room."""
    fields = pathlib.Path(f"/proc/{pid}/syscall").read_text().split()
    if fields[0] == "1":
        return int(fields[1], 16) == fd
    if fields[0] == "7" and int(fields[2], 16) == 1:
        with open(f"/proc/{pid}/mem", "rb") as mem:
            mem.seek(int(fields[1], 16))
            polled, events = struct.unpack("ih", mem.read(6))
        return polled == fd and (events & select.POLLOUT) != 0
    return False


def fill(pipe):
    """Fills the pipe of the write end `pipe` to the last byte, through an
    open file of its own: the other writers' stay blocking."""
    filler = os.open(f"/proc/self/fd/{pipe}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        for size in (65536, 4096, 1):
            try:
                while True:
                    os.write(filler, b"x" * size)
            except BlockingIOError:
                pass
    finally:
        os.close(filler)


@pytest.mark.parametrize("json_mode", [False, True])
def test_a_termination_request_ends_a_lock_wait_whose_notice_a_full_pipe_holds_up(env, home, lock_holder, json_mode):
    holder, _, bar = lock_holder
    notice_fd = 1 if json_mode else 2
    read_end, write_end = os.pipe()
    streams = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    streams["stdout" if json_mode else "stderr"] = write_end
    if not json_mode:
        # Nothing comes on standard error before the notice.
        fill(write_end)
    waiter = subprocess.Popen([str(TOLVANE), *(["--json"] if json_mode else []), "install", "--tarball", str(bar)],
                              env=env, preexec_fn=default_signals, **streams)
    try:
        if json_mode:
            # The task's first messages go out before the wait; the notice
            # finds no room.
            wait_until_waiting_for_lock(waiter, [home / "installed"])
            fill(write_end)
        deadline = time.monotonic() + 30
        while not held_up_writing(waiter.pid, notice_fd):
            assert waiter.poll() is None and time.monotonic() < deadline, "the notice was not held up"
            time.sleep(0.01)
        waiter.send_signal(signal.SIGINT)
        # Ends with the pipe still full and the lock still held.
        waiter.wait(timeout=10)
        assert waiter.returncode in (-signal.SIGINT, 130)
        assert pathlib.Path(f"/proc/{holder.pid}/stat").read_text().split(")")[1].split()[0] == "T"
    finally:
        if waiter.poll() is None:
            waiter.kill()
            waiter.wait()
        os.close(write_end)
        os.close(read_end)
    assert not (home / "bin/tolvane-bar").exists()
    assert not package_dir(home, "tolvane-bar").exists()


def test_ctrl_c_ends_a_run_waiting_for_a_lock_cleanly(env, home, lock_holder):
    _, _, bar = lock_holder
    waiter = subprocess.Popen([str(TOLVANE), "install", "--tarball", str(bar)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=default_signals)
    err = read_for(waiter.stderr, 1.8)
    assert b"Waiting for" in err, err
    waiter.send_signal(signal.SIGINT)
    _, rest = waiter.communicate(timeout=10)
    assert waiter.returncode in (-signal.SIGINT, 130), rest
    assert not (home / "bin/tolvane-bar").exists()
    assert not package_dir(home, "tolvane-bar").exists()
