"""An install or upgrade by name unpacks the tarball while it downloads and
trusts nothing of it before the whole tarball's checksum matched: whatever
goes wrong on the way (a tarball that is not the index's, a payload file
that is not the list's, a body cut short, a hostile archive) changes nothing
installed and leaves nothing behind in the home."""

import hashlib
import json
import os
import re

import pytest

from conftest import run
from index_fixtures import serve_tree
from package_fixtures import CURRENT_PLATFORM, PayloadFile
from package_index_tree import PackageIndexTree, command_script
from test_package_commands import server, tree  # noqa: F401  (fixtures)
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
     [r"0: HTTP Download Error I/O Error: ", r"1: .+: transfer closed with 5000 bytes remaining to read"]),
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
