"""A run is alive while it holds its lock file in <home>/tmp, whatever its
process number says: a sweep never takes what a live run made, in the home
or in an offline source it writes, not even while the run takes its lock or
when its number is an ended run's; it searches only the home it runs in,
and files that merely look like lock files neither stop nor mislead it."""

import fcntl
import os
import pathlib
import resource
import signal
import subprocess
import time

import pytest

from conftest import TOLVANE, run
from index_fixtures import served_tree as server  # noqa: F401
from package_fixtures import CURRENT_PLATFORM, build_package
from package_index_tree import PackageIndexTree, command_script
from rename_points import KILL_AT_RENAME, preloaded, renames, resume, wait_until_stopped, wait_until_waiting_for_lock
from test_store_integrity import installed_version, leftovers, package_dir
from test_store_repair import killed_install_leaving_staged_files


@pytest.fixture(autouse=True)
def kill_library():
    # Built by this tree: missing is a failure, not a reason to skip.
    assert KILL_AT_RENAME.exists(), KILL_AT_RENAME


@pytest.fixture
def tree(tmp_path):
    return PackageIndexTree(tmp_path / "served")


def package(tmp_path, name):
    return build_package(tmp_path / f"{name}.tar.gz", f"tolvane-{name}", "1.0.0",
                         files={f"bin/tolvane-{name}": command_script(name, "1.0.0"),
                                f"share/tolvane-{name}/data": f"data of {name}\n".encode()})


def ended_run(home, number, noted=(), random="endedA"):
    """The lock file that a run of `number`, killed, left: no one holds it;
    it names the folders the run noted."""
    lock = home / "tmp" / f"run-{number}-{random}"
    lock.parent.mkdir(parents=True, exist_ok=True)
    lock.write_bytes(b"".join(str(folder).encode() + b"\0" for folder in noted))
    return lock


def unused_numbers(count):
    """Process numbers that no process here has (nor the number below each,
    which a fresh pid namespace can be made to hand out next)."""
    pid_max = int(pathlib.Path("/proc/sys/kernel/pid_max").read_text())
    free = (p for p in range(pid_max - 2, 300, -1)
            if not pathlib.Path(f"/proc/{p}").exists() and not pathlib.Path(f"/proc/{p - 1}").exists())
    return [next(free) for _ in range(count)]


def in_new_pid_namespace(command, number, env, status):
    """Starts the shell `command` in a new pid namespace (sharing the home),
    where it gets the process number `number`; its exit status goes to the
    file `status`."""
    probe = subprocess.run(["unshare", "-pf", "--mount-proc", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a pid namespace here")
    script = f"echo {number - 1} > /proc/sys/kernel/ns_last_pid; {command}; echo $? > {status}"
    return subprocess.Popen(["unshare", "-pf", "--mount-proc", "sh", "-c", script], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def host_pid(number, timeout=60):
    """The process number here of the tolvane run numbered `number` in its
    own pid namespace."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                status = pathlib.Path(f"/proc/{entry}/status").read_text()
                exe = pathlib.Path(f"/proc/{entry}/exe").resolve()
            except OSError:
                continue
            ns = next((line.split()[1:] for line in status.splitlines() if line.startswith("NSpid:")), [])
            if len(ns) == 2 and ns[1] == str(number) and exe == TOLVANE.resolve():
                return int(entry)
        time.sleep(0.02)
    pytest.fail(f"no run numbered {number} in a pid namespace")


def stopped(pid):
    return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "T"


# --- a live run in another pid namespace ---------------------------------------------------------


def test_an_export_in_another_pid_namespace_keeps_its_download_while_a_host_run_sweeps(tree, server, env, home,
                                                                                         tmp_path):
    tree.add("tolvane-foo", "1.0.0")
    target = tmp_path / "offline"
    repository = target / "package-repository"
    tarball = f"tolvane-foo-{CURRENT_PLATFORM}-1.0.0.tar.gz"
    number, ended = unused_numbers(2)
    log = tmp_path / "renames"
    status = tmp_path / "status"
    # In the namespace the export stops before its first rename: the
    # download's staged file is about to get its name.
    command = f"{TOLVANE} prepare-offline {target} --package-index-name local"
    container = in_new_pid_namespace(command, number, preloaded(env, log, TOLVANE_TEST_PAUSE_AT_RENAME="1"), status)
    try:
        pid = host_pid(number)
        deadline = time.monotonic() + 60
        while not (renames(log) and stopped(pid)):
            assert time.monotonic() < deadline and container.poll() is None, container.stderr.read()
            time.sleep(0.02)
        [(staged, named)] = renames(log)
        assert pathlib.Path(staged).parent == repository and pathlib.Path(named) == repository / tarball
        assert pathlib.Path(staged).name.startswith(f".tolvane-staged-{number}-")

        # What a killed export of this home left in the same folder, and a
        # stray file that ends the host's export once it has swept.
        ended_run(home, ended, [target.resolve(), repository.resolve()])
        (repository / f".tolvane-staged-{ended}-oldAAA").write_bytes(b"part")
        (target / f".package-index-{ended}-oldAAA" / "package-index").mkdir(parents=True)
        (target / "package-index" / "stray").write_text("")
        r = run(["prepare-offline", str(target), "--package-index-name", "local"], env)
        assert r.returncode == 1 and "Target folder is not empty" in r.stderr.decode(), r.stderr.decode()
        assert not list(target.rglob(f"*-{ended}-oldAAA")), "the host's sweep ran"
        assert pathlib.Path(staged).exists(), "the live export's download was taken"
        assert [p.name for p in (home / "tmp").glob(f"run-{number}-*")], "the export holds its run's lock"
        assert not (home / "tmp" / f"run-{ended}-endedA").exists()

        (target / "package-index" / "stray").unlink()
        os.kill(pid, signal.SIGCONT)
        _, err = container.communicate(timeout=120)
        assert status.read_text().strip() == "0", err.decode()
    finally:
        if container.poll() is None:
            container.kill()
            container.wait()
    assert sorted(p.name for p in repository.iterdir()) == [tarball]
    assert installed_version(home, "tolvane-foo") == "1.0.0"
    assert leftovers(home) == []


# --- a run taking its lock -----------------------------------------------------------------------


def start_stopped_before_its_lock(args, env, log):
    """Starts `args` and returns it once it stopped with its lock file locked
    but not yet under its run's name."""
    p = subprocess.Popen([str(TOLVANE), *args], env=preloaded(env, log, TOLVANE_TEST_COUNT_LINKS="1",
                                                               TOLVANE_TEST_PAUSE_AT_RENAME="1"),
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_until_stopped(p)
    [(unpublished, published)] = renames(log)
    unpublished, published = pathlib.Path(unpublished), pathlib.Path(published)
    assert unpublished.name.startswith(".run-lock-") and unpublished.exists(), unpublished
    assert published.name.startswith(f"run-{p.pid}-") and not published.exists(), published
    return p, unpublished


def test_a_sweep_while_a_run_takes_its_lock_leaves_the_locked_file_alone(env, home, tmp_path):
    (home / "tmp").mkdir()
    taking, unpublished = start_stopped_before_its_lock(["install", "--tarball", str(package(tmp_path, "foo"))], env,
                                                        tmp_path / "log")
    try:
        # An ended run had the same number (in another pid namespace): what
        # it left carries the number of the run taking its lock.
        ended_run(home, taking.pid)
        (home / "tmp" / f".tmp-{taking.pid}-endedA").mkdir()
        assert run(["install", "--tarball", str(package(tmp_path, "bar"))], env).returncode == 0
        assert not (home / "tmp" / f".tmp-{taking.pid}-endedA").exists(), "the sweep ran"
        assert unpublished.exists()
    finally:
        resume(taking)
        _, err = taking.communicate(timeout=60)
    assert taking.returncode == 0, err.decode()
    assert installed_version(home, "tolvane-foo") == "1.0.0"
    assert leftovers(home) == []


def test_without_hard_links_a_lock_file_gets_its_runs_name_by_a_rename(env, home, tmp_path):
    log = tmp_path / "log"
    r = run(["install", "--tarball", str(package(tmp_path, "foo"))],
            preloaded(env, log, TOLVANE_TEST_REFUSE_LINKS="1", TOLVANE_TEST_COUNT_LINKS="1"))
    assert r.returncode == 0, r.stderr.decode()
    # The link was tried, refused, and the same pair renamed instead.
    tried, renamed = renames(log)[:2]
    assert tried == renamed, renames(log)[:2]
    unpublished, published = (pathlib.Path(p) for p in renamed)
    assert unpublished.name.startswith(".run-lock-") and published.name.startswith("run-"), renamed
    assert installed_version(home, "tolvane-foo") == "1.0.0"
    assert leftovers(home) == []


def test_a_run_begun_while_a_sweep_is_under_way_keeps_what_it_made(env, home, tmp_path):
    """A sweep that read the lock files while a run took its lock finds the
    run's unpack folder later: it judges it by the lock files read then."""
    (home / "tmp").mkdir()
    foo, bar = package(tmp_path, "foo"), package(tmp_path, "bar")
    taking, _ = start_stopped_before_its_lock(["install", "--tarball", str(foo)], env, tmp_path / "taking-log")
    sweeper = None
    store = None
    try:
        # An ended run of the same number left a staged file in a package
        # folder whose change is unfinished.
        ended_run(home, taking.pid)
        ghost = package_dir(home, "tolvane-ghost")
        ghost.mkdir(parents=True)
        (ghost / f".tolvane-staged-{taking.pid}-endedA").write_bytes(b"x")
        # The sweeper stops before it removes that file: it has read the lock
        # files (the run counted ended), and not yet the home's tmp.
        sweeper_log = tmp_path / "sweeper-log"
        sweeper = subprocess.Popen([str(TOLVANE), "install", "--tarball", str(bar)],
                                   env=preloaded(env, sweeper_log, TOLVANE_TEST_COUNT_UNLINKS="1",
                                                 TOLVANE_TEST_PAUSE_AT_RENAME="2"),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until_stopped(sweeper)
        assert renames(sweeper_log)[-1] == (str(ghost / f".tolvane-staged-{taking.pid}-endedA"), "")

        # The run publishes its lock, sweeps, unpacks into <home>/tmp and
        # waits for the store's lock, which the test holds.
        store = os.open(home / "installed", os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(store, fcntl.LOCK_EX)
        resume(taking)
        wait_until_waiting_for_lock(taking, [home / "installed"])
        made = sorted(name for name in os.listdir(home / "tmp") if f"-{taking.pid}-" in name)
        assert any(name.startswith(f"run-{taking.pid}-") and name != f"run-{taking.pid}-endedA" for name in made)
        assert any(not name.startswith("run-") for name in made), made

        # The sweeper goes on through <home>/tmp and comes to wait too.
        resume(sweeper)
        wait_until_waiting_for_lock(sweeper, [home / "installed"])
        assert not (ghost / f".tolvane-staged-{taking.pid}-endedA").exists()
        assert set(made) <= set(os.listdir(home / "tmp")), "the sweep took the live run's folder"
    finally:
        if store is not None:
            os.close(store)
        for p in (taking, sweeper):
            if p is not None:
                resume(p)
        _, taking_err = taking.communicate(timeout=60)
        if sweeper is not None:
            sweeper.communicate(timeout=60)
    assert taking.returncode == 0, taking_err.decode()
    assert sweeper.returncode == 0
    assert installed_version(home, "tolvane-foo") == "1.0.0" and installed_version(home, "tolvane-bar") == "1.0.0"
    # The ended run's lock file stayed while a run of its number lived; the
    # next sweep takes it.
    assert run(["uninstall", "bar"], env).returncode == 0
    assert leftovers(home) == []


# --- only this home is searched ------------------------------------------------------------------


def test_a_copy_of_a_killed_home_sweeps_its_own_staged_files_never_the_originals(env, home, tmp_path):
    original = killed_install_leaving_staged_files(env, home, tmp_path)
    copy = tmp_path / "copy"
    subprocess.run(["cp", "-a", str(home), str(copy)], check=True)
    e = dict(env, TOLVANE_HOME=str(copy))
    assert run(["install", "--tarball", str(package(tmp_path, "bar"))], e).returncode == 0
    assert all(p.exists() for p in original), "the copy's sweep took the original's staged files"
    assert leftovers(copy) == []
    # The original's own run still finds them.
    assert run(["install", "--tarball", str(package(tmp_path, "bar"))], env).returncode == 0
    assert leftovers(home) == []


def test_a_copy_of_a_home_killed_before_its_pending_list_sweeps_the_staged_list(env, home, tmp_path):
    # The staged pending list of a replacement lies in a folder with a whole
    # list and no pending list: only the killed run's note leads there.
    old = build_package(tmp_path / "old.tar.gz", "tolvane-foo", "1.0.0",
                        files={"bin/tolvane-foo": command_script("foo", "1.0.0")})
    new = build_package(tmp_path / "new.tar.gz", "tolvane-foo", "2.0.0",
                        files={"bin/tolvane-foo": command_script("foo", "2.0.0")})
    assert run(["install", "--tarball", str(old)], env).returncode == 0
    log = tmp_path / "log"
    r = subprocess.run([str(TOLVANE), "install", "--force", "--tarball", str(new)],
                       env=preloaded(env, log, TOLVANE_TEST_KILL_AT_RENAME="1"), capture_output=True, timeout=60)
    assert r.returncode == -signal.SIGKILL, r.stderr
    folder = package_dir(home, "tolvane-foo").resolve()
    (staged, pending), = renames(log)  # killed at its first rename: the pending list's
    assert pathlib.Path(staged).parent == folder and pathlib.Path(staged).name.startswith(".tolvane-staged-")
    assert pending == str(folder / "files.pending")
    assert sorted(os.listdir(folder)) == sorted(["files", "manifest.json", pathlib.Path(staged).name])

    copy = tmp_path / "copy"
    subprocess.run(["cp", "-a", str(home), str(copy)], check=True)
    e = dict(env, TOLVANE_HOME=str(copy))
    assert run(["install", "--tarball", str(package(tmp_path, "bar"))], e).returncode == 0
    assert sorted(os.listdir(package_dir(copy, "tolvane-foo"))) == ["files", "manifest.json"]
    assert leftovers(copy) == []
    assert installed_version(copy, "tolvane-foo") == "1.0.0"
    assert pathlib.Path(staged).exists(), "the copy's sweep took the original's staged file"


def test_noted_folders_that_lead_out_of_the_home_are_not_searched(env, home, tmp_path):
    home = home.resolve()  # as runs note folders
    number, = unused_numbers(1)
    staged = f".tolvane-staged-{number}-abcDEF"
    inside = home / "share" / "inside"
    outside = tmp_path / "outside"
    for folder in (inside, outside):
        folder.mkdir(parents=True)
        (folder / staged).write_bytes(b"x")
    ended_run(home, number, [inside, home / ".." / "outside", outside, pathlib.Path("../outside"),
                             pathlib.Path("share/../../outside")])
    assert run(["install", "--tarball", str(package(tmp_path, "bar"))], env).returncode == 0
    assert not (inside / staged).exists(), "the sweep ran"
    assert (outside / staged).exists()


# --- what only looks like a lock file ------------------------------------------------------------


def fifo(path):
    os.mkfifo(path)


def huge(path):
    # 3 GiB, sparse, its first note the folder of a dead run's staged file.
    with open(path, "wb") as f:
        f.write(str(path.parent.parent / "share").encode() + b"\0")
        f.truncate(3 << 30)


def another_users(path):
    path.write_bytes(str(path.parent.parent / "share").encode() + b"\0")
    os.chown(path, 65534, 65534)


def link_to_an_ended_runs(path):
    target = path.parent.parent.parent / "lock-elsewhere"
    target.write_bytes(str(path.parent.parent / "share").encode() + b"\0")
    path.symlink_to(target)


# A huge file of the user is an ended run's lock file as far as anyone can
# tell: read up to its limit, it goes with what its number names. The others
# are no run's: they and what their number names stay.
@pytest.mark.parametrize("make,an_ended_runs", [(fifo, False), (huge, True), (another_users, False),
                                                (link_to_an_ended_runs, False)])
def test_what_only_looks_like_a_lock_file_neither_stops_nor_misleads_a_run(env, home, tmp_path, make,
                                                                            an_ended_runs):
    if make is another_users and os.geteuid() != 0:
        pytest.skip("only root gives a file to another user")
    number, = unused_numbers(1)
    (home / "tmp").mkdir()
    (home / "share").mkdir()
    impostor = home / "tmp" / f"run-{number}-AAAAAA"
    make(impostor)
    # Named as an ended run of that number would have named them.
    folder = home / "tmp" / f".tmp-{number}-BBBBBB"
    folder.mkdir()
    staged = home / "share" / f".tolvane-staged-{number}-CCCCCC"
    staged.write_bytes(b"x")
    limit = 512 << 20

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    foo = package(tmp_path, "foo")
    for args in (["install", "--tarball", str(foo)], ["uninstall", "foo"]):
        r = subprocess.run([str(TOLVANE), *args], env=env, capture_output=True, timeout=60, preexec_fn=limited)
        assert r.returncode == 0, (args, r.stderr.decode())
    assert sorted(os.listdir(home / "tmp")) == ([] if an_ended_runs else sorted([impostor.name, folder.name]))
    assert staged.exists() != an_ended_runs


def test_a_run_that_cannot_make_the_homes_tmp_names_it(env, home, tmp_path):
    (home / "tmp").write_text("the user's\n")
    foo = package(tmp_path, "foo")
    for args in (["install", "--tarball", str(foo)], ["uninstall", "foo"]):
        r = run(args, env)
        assert r.returncode == 1
        assert r.stderr.decode() == f"Error: File exists (os error 17): {home / 'tmp'}\n", args
    assert (home / "tmp").read_text() == "the user's\n"
