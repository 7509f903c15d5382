"""Permission bits and times of an install: whatever the archive says,
nothing it puts in the home is writable by group or other, and every file
carries the time of its install; a file copied into place because the
home's tmp is on another file system arrives whole, even when the kernel's
copy gives up part way; and the unpack keeps its own folders usable, so
that a plain user installs a package whose folder entries deny their
owner."""

import hashlib
import os
import pathlib
import random
import shutil
import stat
import tempfile
import time

import pytest

from conftest import BUILD, run
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package

ROOT = f"tolvane-foo-{CURRENT_PLATFORM}-1.0.0"
SCRIPT = b"#!/bin/sh\necho foo\n"


def modes(home, *tops):
    """The permission bits of every file and folder below each top folder of
    the home (the top folders included), by path relative to the home."""
    out = {}
    for top in tops:
        for dirpath, dirnames, filenames in os.walk(home / top):
            for p in [pathlib.Path(dirpath)] + [pathlib.Path(dirpath) / n for n in dirnames + filenames]:
                out[str(p.relative_to(home))] = stat.S_IMODE(p.lstat().st_mode)
    return out


@pytest.fixture
def other_file_system(home):
    """The home's tmp on another file system than the home: every file is
    copied into place instead of moved."""
    shm = pathlib.Path("/dev/shm")
    if not shm.is_dir() or shm.stat().st_dev == home.stat().st_dev:
        pytest.skip("needs /dev/shm on another file system than the home")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tolvane-modes-", dir=shm))
    (home / "tmp").symlink_to(tmp)
    yield
    shutil.rmtree(tmp)


@pytest.mark.parametrize("placed", ["moved", "copied"])
def test_nothing_installed_is_writable_by_group_or_other(home, env, tmp_path, request, placed):
    if placed == "copied":
        request.getfixturevalue("other_file_system")
    tarball = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0",
                            files={"bin/tolvane-foo": PayloadFile(SCRIPT, 0o777),
                                   "share/tolvane-foo/doc/a": PayloadFile(b"a", 0o666),
                                   "lib/tolvane-foo/b": PayloadFile(b"b", 0o620)},
                            folder_modes={d: 0o777 for d in ("", "bin", "share", "share/tolvane-foo",
                                                             "share/tolvane-foo/doc", "lib", "lib/tolvane-foo")})
    # A umask that takes nothing away: the modes are the install's own.
    started = time.time()
    r = run(["install", "--tarball", str(tarball)], env, preexec_fn=lambda: os.umask(0))
    assert r.returncode == 0, r.stderr
    got = modes(home, "bin", "share", "lib", "installed")
    assert {p: oct(m) for p, m in got.items() if m & 0o022} == {}
    assert {p: oct(got[p]) for p in ("bin/tolvane-foo", "share/tolvane-foo/doc/a", "lib/tolvane-foo/b")} == {
        "bin/tolvane-foo": "0o755", "share/tolvane-foo/doc/a": "0o644", "lib/tolvane-foo/b": "0o600"}
    assert got["bin"] == got["share/tolvane-foo/doc"] == got[f"installed/tolvane-foo-{CURRENT_PLATFORM}"] == 0o755
    # The archive's times (2023) are not the home's.
    payload = ("bin/tolvane-foo", "share/tolvane-foo/doc/a", "lib/tolvane-foo/b",
               f"installed/tolvane-foo-{CURRENT_PLATFORM}/manifest.json")
    assert {p: (home / p).lstat().st_mtime for p in payload if (home / p).lstat().st_mtime < started - 1} == {}
    assert run(["foo"], env).stdout == b"foo\n"


REFUSE_COPY_RANGE = BUILD / "tests" / "librefuse-copy-range.so"
MIB = 1 << 20


def test_a_copy_the_kernel_refuses_part_way_is_finished_at_the_offset_reached(home, env, tmp_path,
                                                                               other_file_system):
    if not REFUSE_COPY_RANGE.exists():
        pytest.fail(f"{REFUSE_COPY_RANGE} is built with the tests: build the tree with TOLVANE_BUILD_TESTS")
    # Every MiB differs from the others, so a shifted copy cannot match.
    payload = random.Random(42).randbytes(8 * MIB)
    tarball = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0", compresslevel=1,
                            files={"bin/tolvane-foo": PayloadFile(SCRIPT, 0o755),
                                   "share/tolvane-foo/big": PayloadFile(payload, 0o644)})
    log = tmp_path / "copies"
    r = run(["install", "--tarball", str(tarball)],
            dict(env, LD_PRELOAD=str(REFUSE_COPY_RANGE), TOLVANE_TEST_COPY_RANGE_LIMIT=str(MIB),
                 TOLVANE_TEST_COPY_RANGE_LOG=str(log)))
    assert r.returncode == 0, r.stderr
    # The kernel copied the first MiB of the big file and then refused.
    calls = log.read_text().splitlines()
    assert f"copied 0 {MIB}" in calls and f"refused {MIB}" in calls, calls
    installed = home / "share" / "tolvane-foo" / "big"
    assert installed.stat().st_size == len(payload)
    assert hashlib.sha256(installed.read_bytes()).hexdigest() == hashlib.sha256(payload).hexdigest()
    assert run(["foo"], env).stdout == b"foo\n"


# ---- a plain user ----

NOBODY = 65534


@pytest.fixture
def user(tmp_path):
    """A plain user's environment: its own home folder, and the keyword
    arguments that run a program as that user. As root, that is `nobody`
    in a folder it owns outside the test's (root's own) folders."""
    if os.geteuid() != 0:
        yield tmp_path, {}
        return
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tolvane-user-"))
    folder.chmod(0o755)
    os.chown(folder, NOBODY, NOBODY)
    yield folder, {"user": NOBODY, "group": NOBODY, "extra_groups": []}
    shutil.rmtree(folder)


def install_as(user, files, folder_modes=None):
    folder, as_user = user
    home = folder / "home"
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(folder), "TOLVANE_HOME": str(home),
           "LANG": "C.UTF-8"}
    tarball = build_package(folder / "foo.tar.gz", "tolvane-foo", "1.0.0", files=files, folder_modes=folder_modes)
    r = run(["install", "--tarball", str(tarball)], env, **as_user)
    return r, home, env, tarball


@pytest.mark.parametrize("mode", [0o500, 0o000, 0o200], ids=["r-x", "---", "-w-"])
def test_a_plain_user_installs_a_package_whose_folder_entry_denies_its_owner(user, mode):
    r, home, env, _ = install_as(user, {"bin/tolvane-foo": PayloadFile(SCRIPT, 0o755)}, {"bin": mode})
    assert r.returncode == 0, r.stderr
    assert (home / "bin" / "tolvane-foo").read_bytes() == SCRIPT
    assert stat.S_IMODE((home / "bin").stat().st_mode) == 0o755
    assert run(["foo"], env, **user[1]).stdout == b"foo\n"
    # Nothing of the unpack is left behind.
    assert not [p for p in (home / "tmp").iterdir() if p.name.startswith((".tmp-", "tolvane-foo-"))]


def test_a_listed_file_its_owner_cannot_read_is_named_with_the_cause(user):
    r, home, _, tarball = install_as(user, {"bin/tolvane-foo": PayloadFile(SCRIPT, 0o000)})
    assert r.returncode == 1
    assert r.stderr.decode() == (f"Error: Failed to install from tarball {tarball}\n\nCaused by:\n"
                                 "    0: I/O error during file list reading/writing\n"
                                 f"    1: Permission denied (os error 13): {ROOT}/data/bin/tolvane-foo\n")
    assert not (home / "bin").exists()


def test_a_move_a_folder_refuses_names_both_of_its_ends(user):
    folder, as_user = user
    bin_dir = folder / "home" / "bin"
    bin_dir.mkdir(parents=True)
    for made in (bin_dir.parent, bin_dir):
        os.chown(made, as_user.get("user", -1), as_user.get("group", -1))
    bin_dir.chmod(0o555)
    r, home, _, tarball = install_as(user, {"bin/tolvane-foo": PayloadFile(SCRIPT, 0o755)})
    assert r.returncode == 1
    assert r.stderr.decode() == (f"Error: Failed to install from tarball {tarball}\n\nCaused by:\n"
                                 f"    Permission denied (os error 13): moving {ROOT}/data/bin/tolvane-foo to "
                                 f"{home}/bin/tolvane-foo\n")
    assert list(bin_dir.iterdir()) == []
