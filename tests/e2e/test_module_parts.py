"""A built-in command maps only the libraries it uses: the package module's
network, archive, digest, keychain and YAML libraries are opened on first
use, so a command that needs none of them maps none of their large
dependencies."""

import re
import resource
import shutil

import pytest

from conftest import MODULE_DIR, TOLVANE, module_libraries, run
from package_fixtures import PayloadFile, build_package

# What each module library brings along, by the file names the dynamic
# loader reports.
NET = ("libcurl", "libssl", "libgnutls", "libkrb5", "libldap", "libssh", "librtmp", "libp11-kit")
ARCHIVE = ("libarchive", "libxml2", "libicuuc")
DIGEST = ("libcrypto",)
KEYCHAIN = ("libdbus-1", "libsystemd", "libgcrypt")
YAML = ("libyaml-cpp",)
HEAVY = NET + ARCHIVE + DIGEST + KEYCHAIN + YAML


def mapped(r):
    """Base names of the shared objects the run's dynamic loader opened."""
    return {path.decode().rsplit("/", 1)[-1] for path in re.findall(rb"file=(\S+)\s+\[0\]", r.stderr)}


def maps_any(names, libraries):
    """The names among `names` of the given libraries (libcurl: libcurl.so.4, libcurl-gnutls.so.4)."""
    return sorted(n for n in names if n.startswith(tuple(lib + "." for lib in libraries) +
                                                   tuple(lib + "-" for lib in libraries)))


def traced(env):
    return dict(env, LD_DEBUG="files")


@pytest.mark.parametrize("args", [
    ["list"],
    ["uninstall", "nosuch"],
    ["config", "modifier", "add", "m", "--package-index-name", "idx"],
    ["config", "modifier", "remove", "nosuch"],
])
def test_commands_that_need_no_large_library_map_none(env, args):
    r = run(args, traced(env))
    names = mapped(r)
    assert any(n.startswith("libtolvane-package-") for n in names), r.stderr[-2000:]
    assert maps_any(names, HEAVY) == []
    assert not any(n.startswith(("libtolvane-net-", "libtolvane-archive-", "libtolvane-digest-",
                                 "libtolvane-keychain-", "libtolvane-yaml-")) for n in names)


def test_install_from_a_tarball_maps_only_archives_and_digests(env, tmp_path):
    tarball = build_package(tmp_path / "foo.tar.gz", "tolvane-foo", "1.0.0",
                            files={"bin/tolvane-foo": PayloadFile(b"#!/bin/sh\necho foo\n", 0o755)})
    r = run(["install", "--tarball", str(tarball)], traced(env))
    assert r.returncode == 0, r.stderr[-2000:]
    names = mapped(r)
    assert {n.split("-")[1] for n in names if n.startswith("libtolvane-")} == {"package", "archive", "digest"}
    assert maps_any(names, ("libarchive",) + DIGEST)
    assert maps_any(names, NET + KEYCHAIN + YAML) == []


def test_a_yaml_listing_opens_the_yaml_library_alone(env):
    r = run(["config", "modifier", "list"], traced(env))
    assert r.returncode == 0, r.stderr[-2000:]
    names = mapped(r)
    assert {n.split("-")[1] for n in names if n.startswith("libtolvane-")} == {"package", "yaml"}
    assert maps_any(names, YAML)
    assert maps_any(names, NET + ARCHIVE + DIGEST + KEYCHAIN) == []


def test_an_install_set_in_yaml_without_the_yaml_library_says_the_library_failed(env, tmp_path):
    # A core copied without its YAML library: the loader's error, not a
    # parse error of a document that is fine.
    core = tmp_path / "core"
    (core / "bin").mkdir(parents=True)
    shutil.copy2(TOLVANE, core / "bin" / "tolvane")
    shutil.copytree(MODULE_DIR, core / "lib" / "tolvane")
    (core / "lib" / "tolvane" / module_libraries()["yaml"]).unlink()
    install_set = tmp_path / "set.yaml"
    install_set.write_text("hello: '*'\n")
    r = run(["install", "--set", str(install_set)], env, binary=core / "bin" / "tolvane")
    assert r.returncode == 1, r.stderr
    err = r.stderr.decode()
    assert "Failed to load" in err and module_libraries()["yaml"] in err, err
    assert "as YAML" not in err, err


def test_a_module_that_cannot_be_mapped_for_want_of_memory_says_so(env):
    # Address-space limits from 2 MiB up until a run gets through: below
    # that, the package module or a library it needs fails to map.
    failures = []
    for kib in range(2048, 64 << 10, 512):
        def limited(kib=kib):
            resource.setrlimit(resource.RLIMIT_AS, (kib << 10, kib << 10))
        r = run(["list"], env, preexec_fn=limited)
        if r.returncode == 0:
            break
        err = r.stderr.decode(errors="replace")
        if "Failed to load the package module" in err:
            failures.append((kib, err))
    assert failures, "no limit made the package module fail to load"
    for kib, err in failures:
        assert (f"There was not enough memory to load it: the address space of this process is limited to {kib} KiB "
                "(ulimit -v)\n") in err, err
        assert "reinstall" not in err, err
