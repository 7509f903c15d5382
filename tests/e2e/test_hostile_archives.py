"""Hostile tar archives: a package tarball cannot touch anything outside its
unpack folder nor name a file bigger than it holds, and a folder archive
that makes the reader retry without end fails instead of spinning."""

import gzip
import io
import os
import pathlib
import re
import subprocess
import tarfile

import pytest

import hostile_tarballs as hostile
from conftest import BUILD, run
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package
from registry_helpers import PLATFORM

ROOT = f"tolvane-foo-{CURRENT_PLATFORM}-1.0.0"
CORPUS = pathlib.Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "tarball"


def refused(r, tarball, causes):
    assert r.returncode == 1
    head = re.escape(f"Error: Failed to install from tarball {tarball}\n\nCaused by:\n")
    assert re.fullmatch(head + "".join(f"    {c}\n" for c in causes), r.stderr.decode()), r.stderr.decode()


def nothing_installed_or_left(home, tmpdir_env):
    assert not (home / "installed").exists() and not (home / "bin").exists()
    assert not any((home / "tmp").iterdir())
    assert not any(pathlib.Path(tmpdir_env["TMPDIR"]).iterdir())


@pytest.mark.parametrize("absolute", [True, False], ids=["absolute", "relative"])
def test_a_link_swapped_under_a_folder_entry_cannot_change_an_outside_folder(home, tmpdir_env, tmp_path, absolute):
    victim = tmp_path / "outside" / "victim"
    victim.mkdir(parents=True)
    victim.chmod(0o750)
    os.utime(victim, (1_234_567_890, 1_234_567_890))
    # The unpack folder is home/tmp/.tmp-…: three levels below tmp_path.
    target = str(victim.parent) if absolute else "../../../outside"
    tarball = tmp_path / "swap.tar.gz"
    tarball.write_bytes(hostile.gz(hostile.symlink_swap_folder_mode(target)))

    r = run(["install", "--tarball", str(tarball)], tmpdir_env)

    refused(r, tarball, ["0: Could not unpack package tarball",
                         "1: trying to unpack outside of destination path: a/victim"])
    st = victim.stat()
    assert (st.st_mode & 0o7777, st.st_mtime) == (0o750, 1_234_567_890)
    assert sorted(os.listdir(victim.parent)) == ["victim"] and not any(victim.iterdir())
    nothing_installed_or_left(home, tmpdir_env)


def package_with(tmp_path, entry):
    """A valid package tarball of tolvane-foo 1.0.0 followed by the tar
    bytes `entry` (an unlisted entry and the end of the archive)."""
    valid = build_package(tmp_path / "valid.tar.gz", "tolvane-foo", "1.0.0",
                          files={"bin/tolvane-foo": PayloadFile(b"#!/bin/sh\necho foo\n", 0o755)})
    raw = gzip.decompress(valid.read_bytes())
    with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
        tar.getmembers()
        end = tar.offset
    out = tmp_path / "hostile.tar.gz"
    out.write_bytes(hostile.gz(raw[:end] + entry))
    return out


@pytest.mark.parametrize("entry,cause", [
    (hostile.sparse_1tib, "Entry is a sparse file: {root}/data/big"),
    (hostile.sparse_empty_map_1tib,
     "Entry declares more bytes than the archive holds: {root}/data/big \\(1099511627776 declared, 0 held\\)"),
], ids=["one-byte-at-the-end", "no-block"])
def test_a_sparse_entry_is_an_invalid_tarball(home, tmpdir_env, tmp_path, entry, cause):
    tarball = package_with(tmp_path, entry(f"{ROOT}/data/big"))

    r = run(["install", "--tarball", str(tarball)], tmpdir_env)

    refused(r, tarball, ["Package tarball is invalid: " + cause.format(root=re.escape(ROOT))])
    nothing_installed_or_left(home, tmpdir_env)


MIRROR = BUILD / "tests" / "tolvane-mirror-probe"


def test_a_folder_archive_with_sparse_blocks_out_of_order_fails_instead_of_spinning(index_root, index_server,
                                                                                    index_env, tmp_path):
    # The index's config.json, which the mirror fetches first.
    (index_root / "config.json").write_text('{"dl": "x"}')
    index_server.token = "t0ken"
    index_server.archives[PLATFORM] = hostile.gz(hostile.sparse_out_of_order())
    target = tmp_path / "m"
    r = subprocess.run([str(MIRROR), "--base-url", index_server.base_url, "--token-env", "MIRROR_TOKEN",
                        "download-registry", str(target), "--folder", PLATFORM],
                       env=dict(index_env, MIRROR_TOKEN="t0ken"), capture_output=True, text=True, timeout=20)
    assert r.returncode == 1
    assert r.stderr == "Error: Entry is a sparse file: index.json\n"
    assert not (target / PLATFORM / "index.json").exists() or (target / PLATFORM / "index.json").stat().st_size <= 1


def test_the_fuzz_corpus_holds_these_inputs():
    for name, data in hostile.corpus().items():
        assert gzip.decompress((CORPUS / name).read_bytes()) == gzip.decompress(data), name


def rewritten(tarball, out, replace):
    """The package tarball with each member that `replace` maps (by name)
    swapped for the TarInfo it returns (no content: a link)."""
    raw = io.BytesIO()
    with tarfile.open(tarball) as src, tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as dst:
        for m in src.getmembers():
            if m.name in replace:
                dst.addfile(replace[m.name])
            else:
                dst.addfile(m, src.extractfile(m) if m.isfile() else None)
    out.write_bytes(hostile.gz(raw.getvalue()))
    return out


def link_entry(name, target):
    ti = tarfile.TarInfo(name)
    ti.type = tarfile.SYMTYPE
    ti.linkname = target
    ti.mode = 0o777
    ti.mtime = hostile.MTIME
    return ti


def test_a_root_that_is_a_link_to_an_outside_package_is_refused(home, tmpdir_env, tmp_path):
    valid = build_package(tmp_path / "valid.tar.gz", "tolvane-foo", "1.0.0",
                          files={"bin/tolvane-foo": PayloadFile(b"#!/bin/sh\necho outside\n", 0o755)})
    outside = tmp_path / "outside"
    with tarfile.open(valid) as tar:
        tar.extractall(outside)
    assert (outside / ROOT / "manifest.json").is_file()
    tarball = tmp_path / "root-link.tar.gz"
    tarball.write_bytes(hostile.gz(hostile.plain_entries([(ROOT, "link", str(outside / ROOT))])))

    r = run(["install", "--tarball", str(tarball)], tmpdir_env)

    refused(r, tarball, [re.escape(f"Package tarball is invalid: Root entry is a link, not a folder: {ROOT}")])
    nothing_installed_or_left(home, tmpdir_env)


@pytest.mark.parametrize("target", ["/dev/stdin", "/proc/self/fd/0", "/dev/zero", "../../../../../../../dev/zero"])
def test_a_listed_file_that_links_out_of_the_package_is_refused_without_reading_it(home, tmpdir_env, tmp_path, target):
    valid = build_package(tmp_path / "valid.tar.gz", "tolvane-foo", "1.0.0",
                          files={"bin/tolvane-stdin": PayloadFile(b"", 0o755)})
    name = f"{ROOT}/data/bin/tolvane-stdin"
    tarball = rewritten(valid, tmp_path / "stdin.tar.gz", {name: link_entry(name, target)})
    # A pipe that stays open and silent: reading it would wait for its end.
    with subprocess.Popen(["sleep", "30"], stdout=subprocess.PIPE) as feeder:
        try:
            r = subprocess.run([str(BUILD / "bin" / "tolvane"), "install", "--tarball", str(tarball)],
                               env=tmpdir_env, stdin=feeder.stdout, capture_output=True, timeout=15)
        finally:
            feeder.kill()
    assert r.returncode == 1, r.stderr
    assert "Package tarball is invalid: " in r.stderr.decode()
    nothing_installed_or_left(home, tmpdir_env)


@pytest.mark.parametrize("own", ["manifest.json", "files"])
def test_a_manifest_or_list_that_is_a_link_to_a_device_is_refused(home, tmpdir_env, tmp_path, own):
    valid = build_package(tmp_path / "valid.tar.gz", "tolvane-foo", "1.0.0",
                          files={"bin/tolvane-foo": PayloadFile(b"#!/bin/sh\necho foo\n", 0o755)})
    name = f"{ROOT}/{own}"
    tarball = rewritten(valid, tmp_path / "device.tar.gz", {name: link_entry(name, "/dev/zero")})

    r = run(["install", "--tarball", str(tarball)], tmpdir_env)

    refused(r, tarball, [re.escape(f"Package tarball is invalid: {ROOT}/{own} is not a regular file")])
    nothing_installed_or_left(home, tmpdir_env)


def with_folders(tmp_path, paths):
    """A valid package tarball of tolvane-foo 1.0.0 followed by folder
    entries at `paths` (below the root)."""
    return package_with(tmp_path, hostile.plain_entries(
        [(f"{ROOT}/{p}/", "dir", (0o755, hostile.MTIME)) for p in paths]) + hostile.end_of_archive())


def test_ten_thousand_nested_folder_entries_unpack_in_linear_time(home, tmpdir_env, tmp_path):
    # Chains of 900 levels: deep enough that a walk per entry costs minutes,
    # shallow enough for Python's own tree removal should a run leave one.
    paths, path = [], ""
    for i in range(10_000):
        path = f"data/n{i}" if i % 900 == 0 else path + "/d"
        paths.append(path)
    tarball = with_folders(tmp_path, paths)
    # A bound against the walk per entry that took minutes, not a speed goal
    # (bench/unpack_nested.sh has that).
    r = subprocess.run([str(BUILD / "bin" / "tolvane"), "install", "--tarball", str(tarball)],
                       env=tmpdir_env, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert (home / "bin" / "tolvane-foo").exists()


def test_an_entry_path_longer_than_the_system_allows_is_refused_naming_it(home, tmpdir_env, tmp_path):
    tarball = with_folders(tmp_path, ["data/" + "/".join(["d"] * 2100)])
    r = run(["install", "--tarball", str(tarball)], tmpdir_env)
    shown = f"{ROOT}/data/d/d/d"
    assert r.returncode == 1
    err = r.stderr.decode()
    assert "Package tarball is invalid: Entry path is longer than the system allows (4096 bytes): " + shown in err, err
    nothing_installed_or_left(home, tmpdir_env)
