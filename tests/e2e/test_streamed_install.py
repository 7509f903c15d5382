"""An install or upgrade by name unpacks the tarball while it downloads and
trusts nothing of it before the whole tarball's checksum matched: whatever
goes wrong on the way (a tarball that is not the index's, a payload file
that is not the list's, a body cut short, a hostile archive) changes nothing
installed and leaves nothing behind in the home."""

import hashlib
import itertools
import json
import os
import re
import resource
import shutil
import subprocess
import threading
import time

import pytest

from conftest import TOLVANE, run
from hostile_tarballs import endless_zero_entry
from index_fixtures import serve_tree
from index_server import HeldBody, StreamedBody
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package
from package_index_tree import PackageIndexTree, command_script
from test_install_tarball import small_fs  # noqa: F401  (fixture)
from test_package_commands import offline, server, source, tree  # noqa: F401  (fixtures)
from test_store_integrity import kill_at_every_rename_then_rerun, leftovers, payload

# The package's files are named from its root folder on: the run's folder
# in the home's tmp that it was unpacked in is gone.
ROOT = rf"tolvane-foo-{CURRENT_PLATFORM}-2\.0\.0"
OUTSIDE_NAME = "outside.txt"


def index_line(tree, version, checksum):
    """Rewrites the version line of tolvane-foo `version` with `checksum`."""
    path = tree.platform_dir / "tolvane-foo"
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    for line in lines:
        if line["vers"] == version:
            line["cksum"] = checksum
    path.write_text("".join(json.dumps(line) + "\n" for line in lines))


def cut_tarball(tree, keep_checksum):
    """Cuts the 2.0.0 tarball in half; the index line keeps the whole
    tarball's checksum or takes the half's."""
    tarball = tree.tarball_path("tolvane-foo", "2.0.0")
    data = tarball.read_bytes()[:tarball.stat().st_size // 2]
    tarball.write_bytes(data)
    if not keep_checksum:
        index_line(tree, "2.0.0", hashlib.sha256(data).hexdigest())


def served_short(tree, server):
    """The server declares more bytes than it sends, then closes."""
    tarball = tree.tarball_path("tolvane-foo", "2.0.0")
    path = f"/artifactory/package-repository/{tarball.name}"
    server.server.lengths[path] = tarball.stat().st_size + 5000


def served_without_end_after(tree, server):
    """The server sends the tarball, then random bytes without end."""
    tarball = tree.tarball_path("tolvane-foo", "2.0.0")
    data = tarball.read_bytes()
    path = f"/artifactory/package-repository/{tarball.name}"
    noise = StreamedBody(lambda: itertools.chain([data], iter(lambda: os.urandom(1 << 16), None)))
    server.server.handlers.append(("GET", path, noise))


CHECKSUM_FAILURE = rf"Checksum of downloaded package 'tolvane-foo-{CURRENT_PLATFORM}' does not match index checksum"

# (id, what tolvane-foo 2.0.0 is and how it is served, the cause lines).
CASES = [
    ("not the index's tarball", dict(checksum="0" * 64), None, [CHECKSUM_FAILURE]),
    # The index's checksum is checked first, whatever the tarball holds.
    ("hostile and not the index's", dict(checksum="0" * 64, breakages={"symlink_escape"}), None,
     [CHECKSUM_FAILURE]),
    ("payload file not the list's", dict(breakages={"tampered"}), None,
     [rf"Files in package file list failed checksum check: {ROOT}/data/bin/tolvane-foo"]),
    ("cut short by the server", {}, served_short,
     [rf"0: HTTP Download Error I/O Error: receiving tolvane-foo-{CURRENT_PLATFORM}-2\.0\.0\.tar\.gz",
      r"1: .+: transfer closed with 5000 bytes remaining to read"]),
    ("truncated, checksum of the whole", {}, lambda tree, server: cut_tarball(tree, True), [CHECKSUM_FAILURE]),
    ("truncated, checksum of the half", {}, lambda tree, server: cut_tarball(tree, False),
     [r"0: Could not unpack package tarball", rf"1: failed to unpack `{ROOT}/data/share/tolvane-foo/data`",
      r"2: truncated gzip input"]),
    ("link out of the folder", dict(breakages={"symlink_escape"}), None,
     [r"0: Could not unpack package tarball", rf"1: trying to unpack outside of destination path: {ROOT}/data/escape/{OUTSIDE_NAME}"]),
    ("hard link to an outside file", dict(breakages={"hardlink_outside"}), None,
     [r"0: Could not unpack package tarball", rf"1: failed to unpack `{ROOT}/data/hardlink`",
      r"2: No such file or directory \(os error 2\)"]),
    ("list names an outside file", dict(breakages={"outside_absolute"}), None,
     [r"Package tarball is invalid: File list names a file outside the package: /.*/" + OUTSIDE_NAME]),
    # Read on no further than the gzip trailer, with room to spare.
    ("random bytes without end after it", {}, served_without_end_after,
     [rf"The download of tolvane-foo-{CURRENT_PLATFORM}-2\.0\.0 goes on past the end of its tarball"]),
]


def home_files(home):
    """Every file of the home but its logs, with its content."""
    out = {}
    for dirpath, _, filenames in os.walk(home):
        for n in filenames:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, home)
            if not rel.startswith("logs"):
                out[rel] = open(p, "rb").read() if not os.path.islink(p) else os.readlink(p)
    return out


@pytest.mark.parametrize("before", [None, "1.0.0"], ids=["first install", "upgrade"])
@pytest.mark.parametrize("what,package,serve,causes", CASES, ids=[c[0] for c in CASES])
def test_a_streamed_install_that_fails_changes_nothing(env, home, tree, server, tmp_path, before, what, package,
                                                       serve, causes):
    if before:
        tree.add("tolvane-foo", before, files={"bin/tolvane-foo": command_script("foo", before),
                                              "share/tolvane-foo/data": PayloadFile(os.urandom(100_000))})
        assert run(["install", "foo", *server.args], env).returncode == 0
    was = home_files(home)
    outside = tmp_path / OUTSIDE_NAME
    outside.write_bytes(b"outside\n")
    tree.add("tolvane-foo", "2.0.0", outside=outside,
             files={"bin/tolvane-foo": command_script("foo", "2.0.0"),
                    "share/tolvane-foo/data": PayloadFile(os.urandom(300_000))}, **package)
    if serve:
        serve(tree, server)

    args = ["upgrade", *server.args] if before else ["install", "foo", *server.args]
    r = run(args, env)
    assert r.returncode == 1, r.stderr
    verb = "upgrade" if before else "install"
    head = re.escape(f"Error: Failed to {verb} tolvane-foo\n\nCaused by:\n")
    err = r.stderr.decode()
    assert re.fullmatch(head + "".join(f"    {c}\n" for c in causes), err), err

    assert home_files(home) == was
    assert leftovers(home) == []
    assert outside.read_bytes() == b"outside\n"
    if before:
        assert run(["foo"], env).stdout == b"foo 1.0.0\n"


def test_an_upgrade_by_name_killed_at_every_rename_is_completed_by_running_it_again(env, certs, tmp_path):
    # The tarball streams from the server into the unpack folder; every file
    # is moved to its staged name and then renamed into place.
    v1 = payload("1.0.0", ["lib/tolvane-foo/a", "lib/tolvane-foo/b", "share/tolvane-foo/old"])
    v2 = payload("2.0.0", ["lib/tolvane-foo/a", "lib/tolvane-foo/c", "share/tolvane-foo/new"])
    template = tmp_path / "template"
    template.mkdir()
    source = PackageIndexTree(tmp_path / "source")
    served = serve_tree(source, certs, env, template)
    try:
        source.add("tolvane-foo", "1.0.0", files=v1)
        e = dict(env, TOLVANE_HOME=str(template))
        assert run(["install", "foo", "--package-index-name", "local"], e).returncode == 0
        source.add("tolvane-foo", "2.0.0", files=v2)
        renames = kill_at_every_rename_then_rerun(template, ["upgrade", "--package-index-name", "local"], env,
                                                  tmp_path, {"foo": {"1.0.0": v1, "2.0.0": v2}})
    finally:
        served.stop()
    # No tarball was written: the first rename is the package's pending
    # list; then every file (the manifest too) is moved to its staged name
    # before the first is renamed into place, and the list follows them.
    names = [os.path.basename(to) for _, to in renames]
    staged = len(v2) + 1
    assert names[0] == "files.pending", names
    assert all(n.startswith(".tolvane-staged-") for n in names[1:1 + staged]), names
    assert names[1 + staged:1 + 2 * staged + 1][-1] == "files", names


# ---- what a tarball may cost before its checksum is known ----

BOMB_SIZE = 256 << 20
# The unpack writes at most 16 times the compressed bytes it received, plus
# 32 MiB, before the checksum is known: for the bomb's some 260 KB, well
# below this.
BEFORE_CHECKSUM = 48 << 20


@pytest.fixture(scope="session")
def bomb(tmp_path_factory):
    """The tarball of tolvane-foo 2.0.0 whose payload holds BOMB_SIZE zero
    bytes."""
    folder = tmp_path_factory.mktemp("bomb")
    zeros = folder / "zeros"
    with open(zeros, "wb") as f:
        f.truncate(BOMB_SIZE)
    return build_package(folder / "bomb.tar.gz", "tolvane-foo", "2.0.0",
                         files={"bin/tolvane-foo": command_script("foo", "2.0.0"),
                                "share/tolvane-foo/zeros": PayloadFile(source=zeros)})


def limit_file_size():
    """In the child: a file that grows past BEFORE_CHECKSUM ends it (SIGXFSZ)."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (BEFORE_CHECKSUM, BEFORE_CHECKSUM))


def unpacked_so_far(home):
    """The bytes of the files in the home's tmp, the rest kept compressed
    aside."""
    return sum(p.stat().st_size for p in (home / "tmp").rglob("*") if p.is_file() and p.suffix != ".rest")


@pytest.mark.parametrize("before", [None, "1.0.0"], ids=["first install", "upgrade"])
def test_a_bomb_that_is_not_the_index_s_tarball_writes_little_before_its_checksum(env, home, tree, source, bomb,
                                                                                 before):
    if before:
        tree.add("tolvane-foo", before)
        assert run(["install", "foo", *source.args], env).returncode == 0
    was = home_files(home)
    tree.add("tolvane-foo", "2.0.0", built=bomb, checksum="0" * 64)

    args = ["upgrade", *source.args] if before else ["install", "foo", *source.args]
    # Unpacked whole before its checksum, the payload would outgrow the
    # limit and the run would die of it.
    r = run(args, env, preexec_fn=limit_file_size)
    assert r.returncode == 1, r
    verb = "upgrade" if before else "install"
    assert r.stderr.decode() == (f"Error: Failed to {verb} tolvane-foo\n\nCaused by:\n"
                                 f"    Checksum of downloaded package 'tolvane-foo-{CURRENT_PLATFORM}' does not "
                                 "match index checksum\n")
    assert home_files(home) == was
    assert leftovers(home) == []
    if before:
        assert run(["foo"], env).stdout == b"foo 1.0.0\n"


def test_a_bomb_that_is_the_index_s_tarball_waits_compressed_for_its_checksum_then_installs(env, home, tree, server,
                                                                                           bomb):
    tree.add("tolvane-foo", "2.0.0", built=bomb)
    tarball = tree.tarball_path("tolvane-foo", "2.0.0")
    data = tarball.read_bytes()
    # All but its last bytes: the checksum cannot be known before release.
    held = HeldBody(data, len(data) - 1000)
    server.server.handlers.append(("GET", f"/artifactory/package-repository/{tarball.name}", held))
    p = subprocess.Popen([str(TOLVANE), "install", "foo", *server.args], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    try:
        assert held.sent.wait(30)
        # The unpack reached its bound and stopped: the rest is kept
        # compressed while it arrives.
        deadline = time.monotonic() + 30
        while not list((home / "tmp").glob(f"tolvane-foo-*/{tarball.name}.rest")):
            assert time.monotonic() < deadline and p.poll() is None
            time.sleep(0.01)
        assert unpacked_so_far(home) <= BEFORE_CHECKSUM
    finally:
        held.released.set()
    _, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert (home / "share" / "tolvane-foo" / "zeros").stat().st_size == BOMB_SIZE
    assert run(["foo"], env).stdout == b"foo 2.0.0\n"
    assert leftovers(home) == []


def test_a_bomb_that_is_the_index_s_tarball_installs_from_an_offline_source(env, home, tree, offline, bomb):
    tree.add("tolvane-foo", "2.0.0", built=bomb)
    r = run(["--log-level", "debug", "install", "foo", *offline.args], env)
    assert r.returncode == 0, r.stderr
    # It went the way of a bomb: the rest waited compressed for its checksum.
    log = (home / "logs" / "tolvane.log").read_text()
    assert re.search(r"the rest is kept compressed in \S+/tolvane-foo-[0-9]+-[A-Za-z0-9]{6}/"
                     + re.escape(tree.tarball_path("tolvane-foo", "2.0.0").name) + r"\.rest until it is checked", log)
    assert (home / "share" / "tolvane-foo" / "zeros").stat().st_size == BOMB_SIZE
    assert leftovers(home) == []


# ---- a failed unpack stops the download ----

ZEROS_PATH = f"tolvane-foo-{CURRENT_PLATFORM}-2.0.0/data/share/tolvane-foo/zeros"
DOWNLOAD_FOLDER = r"/[^ ]*/home/tmp/tolvane-foo-[0-9]+-[A-Za-z0-9]{6}"


class StreamedZeros:
    """Writes an entry of zeros without end into a FIFO until its reader has
    gone; `sent` counts the bytes it took."""

    def __init__(self, fifo):
        self.fifo = fifo
        self.sent = 0

    def __call__(self):
        try:
            with open(self.fifo, "wb") as f:
                for piece in endless_zero_entry(ZEROS_PATH):
                    f.write(piece)
                    self.sent += len(piece)
        except BrokenPipeError:
            pass


@pytest.mark.parametrize("size,entry,causes", [
    # The unpack fills the disk.
    ("16m", "server", [r"0: Could not unpack package tarball",
                       rf"1: failed to unpack `{ZEROS_PATH}`",
                       r"2: No space left on device \(os error 28\)"]),
    # The unpack stops at its bound; the rest, kept compressed, fills it.
    ("48m", "server", [r"0: Could not unpack package tarball",
                       rf"1: failed to write `{DOWNLOAD_FOLDER}/tolvane-foo-{CURRENT_PLATFORM}-2\.0\.0\.tar\.gz\.rest`",
                       r"2: No space left on device \(os error 28\)"]),
    # The user's own file: no checksum to wait for, and no more is read.
    ("16m", "tarball", [r"0: Could not unpack package tarball",
                        rf"1: failed to unpack `{ZEROS_PATH}`",
                        r"2: No space left on device \(os error 28\)"]),
], ids=["unpack fills it", "kept rest fills it", "tarball"])
@pytest.mark.parametrize("before", [None, "1.0.0"], ids=["first install", "upgrade"])
def test_an_entry_of_zeros_without_end_into_a_small_home_ends_naming_the_full_disk(small_fs, env, tree, server,
                                                                                 tmp_path, size, entry, causes,
                                                                                 before):
    point = small_fs(f"size={size}")
    home = point / "home"
    shutil.copytree(env["TOLVANE_HOME"], home)  # the served index's configuration
    env = dict(env, TOLVANE_HOME=str(home))
    if before:
        tree.add("tolvane-foo", before)
        assert run(["install", "foo", *server.args], env).returncode == 0
    was = home_files(home)
    used = shutil.disk_usage(point).used

    if entry == "server":
        tree.add("tolvane-foo", "2.0.0")
        path = f"/artifactory/package-repository/{tree.tarball_path('tolvane-foo', '2.0.0').name}"
        zeros = StreamedBody(lambda: endless_zero_entry(ZEROS_PATH))
        server.server.handlers.append(("GET", path, zeros))
        args = ["upgrade", *server.args] if before else ["install", "foo", *server.args]
        head = f"Failed to {'upgrade' if before else 'install'} tolvane-foo"
    else:
        fifo = tmp_path / "zeros.tar.gz"
        os.mkfifo(fifo)
        zeros = StreamedZeros(fifo)
        threading.Thread(target=zeros, daemon=True).start()
        args = ["install", "--tarball", str(fifo)]
        head = f"Failed to install from tarball {fifo}"
    r = run(args, env)

    assert r.returncode == 1, r.stderr
    err = r.stderr.decode()
    assert re.fullmatch(re.escape(f"Error: {head}\n\nCaused by:\n") + "".join(f"    {c}\n" for c in causes), err), err
    # The reading stopped soon after the disk filled, not at the stream's end.
    assert zeros.sent < 64 << 20, zeros.sent
    # The disk is free again, and nothing installed changed.
    assert leftovers(home) == []
    assert shutil.disk_usage(point).used <= used + (1 << 20)
    assert home_files(home) == was
    if before:
        assert run(["foo"], env).stdout == b"foo 1.0.0\n"
