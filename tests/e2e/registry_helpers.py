"""Helpers of the package index tests: the probe program and index content."""

import hashlib
import subprocess

import pytest

from conftest import BUILD
from index_server import write_config, write_platform_index, write_version_file

PROBE = BUILD / "tests" / "tolvane-registry-probe"
PLATFORM = "x86_64-unknown-linux-gnu"


def require_probe():
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is built with the tests: build the tree with TOLVANE_BUILD_TESTS")


def probe(args, env, timeout=60):
    """Runs the probe; text output."""
    require_probe()
    return subprocess.run([str(PROBE), *args], env=env, capture_output=True, text=True, timeout=timeout)


def index_args(server, token_env=None, segments=()):
    args = ["--base-url", server.base_url]
    for s in segments:
        args += ["--segment", s]
    if token_env:
        args += ["--token-env", token_env]
    return args


def entry(name, vers, data=b"", yanked=False, cksum=None):
    return {"name": name, "vers": vers, "cksum": cksum or hashlib.sha256(data).hexdigest(), "yanked": yanked}


def publish(root, server, package, versions, platform=PLATFORM):
    """Publishes tarball bytes of a package: versions maps a version to its
    bytes; config.json points downloads at the files/ folder."""
    name = f"{package}-{platform}"
    files = root / "files"
    files.mkdir(exist_ok=True)
    for vers, data in versions.items():
        (files / f"{name}-{vers}.tar.gz").write_bytes(data)
    if not (root / "config.json").exists():
        write_config(root, server.base_url + "/files/{crate}-{version}.tar.gz")
    write_version_file(root, platform, package, [entry(name, v, d) for v, d in versions.items()])
    return name


__all__ = ["PROBE", "PLATFORM", "probe", "index_args", "entry", "publish", "write_config", "write_platform_index",
           "write_version_file", "require_probe"]
