"""Offline sources end to end through `install --from-offline`: folders
that are no offline source, their config file, a tarball checked against
its version line like a download, and versions resolved from the local
index without any network."""

import json
import os
import shutil
import subprocess

import pytest

from conftest import TOLVANE, run
from offline_fixtures import IndexPackage, write_offline_source
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package

CONTEXT = "Error: Failed to prepare registry from offline source\n\nCaused by:\n    "


def tarball(folder, package, version):
    command = package[len("tolvane-"):]
    return build_package(folder / f"{package}-{version}.tar.gz", package, version,
                         files={f"bin/{package}": PayloadFile(f"#!/bin/sh\necho {command} {version}\n".encode(), 0o755)},
                         description=f"The {command} command")


@pytest.fixture
def source(tmp_path):
    """An offline source with tolvane-hello 1.0.0 and 1.1.0 and a yanked 2.0.0."""
    tarballs = tmp_path / "tarballs"
    packages = [IndexPackage.from_tarball(tarball(tarballs, "tolvane-hello", v)) for v in ("1.0.0", "1.1.0")]
    packages.append(IndexPackage.from_tarball(tarball(tarballs, "tolvane-hello", "2.0.0"), yanked=True))
    return write_offline_source(tmp_path / "offline", packages)


def test_installs_the_newest_version_and_runs_it(env, source):
    r = run(["install", "--from-offline", str(source), "hello"], env)
    assert r.returncode == 0, r.stderr
    assert run(["hello"], env).stdout == b"hello 1.1.0\n"
    assert run(["list"], env).stdout.decode().splitlines()[1].split() == ["hello", "1.1.0", "The", "hello",
                                                                          "command"]


def test_a_tarball_that_differs_from_its_version_line_is_not_installed(env, home, source):
    target = source / "package-repository" / f"tolvane-hello-{CURRENT_PLATFORM}-1.1.0.tar.gz"
    # The same package and version with other bytes.
    build_package(target, "tolvane-hello", "1.1.0",
                  files={"bin/tolvane-hello": PayloadFile(b"#!/bin/sh\necho swapped\n", 0o755)})
    r = run(["install", "--from-offline", str(source), "hello"], env)
    assert r.returncode == 1
    assert (f"Checksum of downloaded package 'tolvane-hello-{CURRENT_PLATFORM}' does not match index checksum"
            in r.stderr.decode())
    assert not (home / "bin" / "tolvane-hello").exists()


def test_a_tarball_missing_from_the_source_is_an_io_error_naming_it(env, home, source):
    # As after `prepare-offline`, which keeps only the newest tarball.
    missing = source / "package-repository" / f"tolvane-hello-{CURRENT_PLATFORM}-1.0.0.tar.gz"
    missing.unlink()
    r = run(["install", "--from-offline", str(source), "hello=1.0.0"], env)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert "0: Generic I/O error\n" in err, err
    # Read where it lies: no copy of it, nor the run's folder, is named.
    assert f"1: Failed to read {missing}\n" in err, err
    assert f"{home}/tmp" not in err, err
    assert "2: No such file or directory (os error 2)\n" in err, err
    assert not (home / "bin" / "tolvane-hello").exists()


# Mounts a tmpfs of 64 KiB on $FULL in a mount namespace of its own, runs
# the command there and lists what it left on the tmpfs into $LEFT.
FULL_DISK = """
mount -t tmpfs -o size=64k tmpfs "$FULL" || exit 99
"$@"
status=$?
ls -A "$FULL" >"$LEFT"
exit $status
"""


def test_a_full_disk_says_so_and_names_the_file(env, home, tmp_path):
    big = build_package(tmp_path / "big.tar.gz", "tolvane-big", "1.0.0",
                        files={"bin/tolvane-big": PayloadFile(os.urandom(300_000), 0o755)})
    source = write_offline_source(tmp_path / "offline", [IndexPackage.from_tarball(big)])
    (home / "tmp").mkdir()
    # Root mounts in a namespace of its own; anyone else as the root of a
    # user namespace.
    if shutil.which("unshare") is None:
        pytest.skip("unshare (util-linux) is not installed")
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    left = tmp_path / "left"
    r = subprocess.run([*unshare, "sh", "-c", FULL_DISK, "sh", str(TOLVANE), "install", "--from-offline", str(source),
                        "big"], env=dict(env, FULL=str(home / "tmp"), LEFT=str(left)), capture_output=True, timeout=60)
    if r.returncode == 99 or not left.exists():
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr.decode()}")
    err = r.stderr.decode()
    assert r.returncode == 1, err
    # The tarball is unpacked as it is read: the file being written is named
    # as the tarball names it, the run's folder it went to being gone.
    assert err == ("Error: Failed to install tolvane-big\n\nCaused by:\n"
                   "    0: Could not unpack package tarball\n"
                   f"    1: failed to unpack `tolvane-big-{CURRENT_PLATFORM}-1.0.0/data/bin/tolvane-big`\n"
                   "    2: No space left on device (os error 28)\n"), err
    assert left.read_text() == ""
    assert not (home / "bin" / "tolvane-big").exists()


@pytest.mark.parametrize("request_, message", [
    ("nothing", "Package not found in registry"),
    ("hello=2.0.0", "Unable to find version matching '=2.0.0' in the package index file"),
])
def test_unknown_packages_and_versions(env, source, request_, message):
    r = run(["install", "--from-offline", str(source), request_], env)
    assert r.returncode == 1
    assert message in r.stderr.decode()


# The folder is named absolute, "." steps dropped; "plain" and "a/b" exist.
@pytest.mark.parametrize("folder, message", [
    ("no/such/folder", "Directory does not exist: {cwd}/no/such/folder"),
    ("./no/such/folder", "Directory does not exist: {cwd}/no/such/folder"),
    ("plain", "Directory is not an offline source: {cwd}/plain"),
    ("./plain", "Directory is not an offline source: {cwd}/plain"),
    ("a/./b", "Directory is not an offline source: {cwd}/a/b"),
])
def test_a_folder_that_is_no_offline_source_is_named_absolute(env, tmp_path, folder, message):
    (tmp_path / "plain").mkdir()
    (tmp_path / "a" / "b").mkdir(parents=True)
    r = run(["install", "--from-offline", folder, "hello"], env, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == CONTEXT + message.format(cwd=tmp_path) + "\n"


@pytest.mark.parametrize("config, expected", [
    (None, "No config file found in 'src'. This might be an offline source generated from a legacy git based "
           "registry. Legacy git based registries are no longer supported. Please recreate the offline source.\n"),
    ("{broken", "Unable to load the config from the offline registry\n    2: Failed to parse the config.json file\n"),
    (json.dumps({"dl": "https://example.invalid/{crate}"}), "Unable to determine the type of offline registry\n"),
])
def test_the_config_file_of_the_source(env, tmp_path, config, expected):
    index = tmp_path / "src" / "package-index"
    index.mkdir(parents=True)
    if config is not None:
        (index / "config.json").write_text(config)
    r = run(["install", "--from-offline", "src", "hello"], env, cwd=tmp_path)
    assert r.returncode == 1
    err = r.stderr.decode()
    if "\n    2: " in expected:
        # Numbered causes: the context's cause, then the config file's.
        first, second = expected.split("\n    2: ")
        assert err.startswith("Error: Failed to prepare registry from offline source\n\nCaused by:\n"
                              f"    0: {first}\n    1: {second.rstrip()}"), err
    else:
        assert err == CONTEXT + expected


def replace_with(path, kind):
    path.unlink()
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")


@pytest.mark.parametrize("kind", ["fifo", "zero"])
@pytest.mark.parametrize("which", ["version file", "config.json", "tarball"])
def test_a_source_file_that_is_no_regular_file_is_refused_at_once(env, home, source, which, kind):
    path = {
        "version file": source / "package-index" / CURRENT_PLATFORM / "tolvane-hello",
        "config.json": source / "package-index" / "config.json",
        "tarball": source / "package-repository" / f"tolvane-hello-{CURRENT_PLATFORM}-1.1.0.tar.gz",
    }[which]
    replace_with(path, kind)
    # Bounded: a FIFO opened for reading waits for a writer, /dev/zero never ends.
    r = run(["install", "--from-offline", str(source), "hello"], env)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert "terminate" not in err and "bad_alloc" not in err
    assert "not a regular file" in err, err
    if which != "tarball":
        assert str(path) in err, err
    assert not (home / "bin" / "tolvane-hello").exists()


def test_a_version_file_over_the_limit_is_refused_naming_it(env, home, source):
    path = source / "package-index" / CURRENT_PLATFORM / "tolvane-hello"
    with open(path, "a") as f:
        f.write("\n" * (10 * 1024 * 1024 + 1))
    r = run(["install", "--from-offline", str(source), "hello"], env)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert f"{path} is larger than 10485760 bytes" in err, err
