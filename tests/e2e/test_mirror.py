"""Mirroring an Artifactory package index (download_registry, sync_to,
upload_to_registry, copy_package_cache_to) against the local HTTPS index
server, through the mirror probe."""

import gzip
import hashlib
import io
import json
import os
import subprocess
import tarfile

import pytest

from conftest import BUILD
from index_server import Forced, write_config, write_platform_index, write_version_file

PROBE = BUILD / "tests" / "tolvane-mirror-probe"
PLATFORM = "x86_64-unknown-linux-gnu"
TOKEN = "mirror-t0ken"


def probe(server, env, *args, token=False, segments=()):
    index = ["--base-url", server.base_url]
    for s in segments:
        index += ["--segment", s]
    if token:
        index += ["--token-env", "MIRROR_TOKEN"]
    env = {**env, "MIRROR_TOKEN": TOKEN}
    return subprocess.run([str(PROBE), *index, *args], env=env, capture_output=True, timeout=120)


def entry(name, vers, cksum="0" * 64, yanked=False):
    return {"name": name, "vers": vers, "cksum": cksum, "yanked": yanked}


@pytest.fixture
def index(index_root, index_server):
    """An index at /artifactory/a/b with two packages for the running platform."""
    root = index_root / "a" / "b"
    write_config(root, index_server.base_url + "/files/{crate}-{version}.tar.gz")
    write_platform_index(root, PLATFORM, {"tolvane-x": "1.0.0", "tolvane-y": "2.0.0"})
    write_version_file(root, PLATFORM, "tolvane-x", [entry("tolvane-x", "1.0.0")])
    write_version_file(root, PLATFORM, "tolvane-y", [entry("tolvane-y", "2.0.0")])
    return root


def tree(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def tar_gz(members):
    """A gzip-compressed tar archive of (name, bytes) members, names as given."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return gzip.compress(raw.getvalue())


def archive_path(platform=PLATFORM):
    return f"/artifactory/api/archive/download/a/b/{platform}"


@pytest.mark.parametrize("token", [False, True])
def test_sync_to_copies_the_running_platform_byte_for_byte(index_env, index, index_server, tmp_path, token):
    (index / "x86_64-pc-windows-msvc").mkdir()
    (index / "x86_64-pc-windows-msvc" / "tolvane-w").write_text("other platform")
    if token:
        index_server.token = TOKEN
    target = tmp_path / "new" / "mirror"
    r = probe(index_server, index_env, "sync-to", str(target), token=token, segments=("a", "b"))
    assert r.returncode == 0, r.stderr
    assert tree(target) == {k: v for k, v in tree(index).items() if not k.startswith("x86_64-pc-windows")}
    paths = index_server.paths()
    if token:
        assert f"{archive_path()}?archiveType=tar.gz" in paths
        assert all(req.header("Authorization") == f"Bearer {TOKEN}" for req in index_server.requests)
    else:
        assert f"/artifactory/api/storage/a/b/{PLATFORM}" in paths
        assert all(req.header("Authorization") is None for req in index_server.requests)


@pytest.mark.parametrize("token", [False, True])
def test_names_keep_only_their_version_files_and_index_json(index_env, index, index_server, tmp_path, token):
    if token:
        index_server.token = TOKEN
    target = tmp_path / "mirror"
    r = probe(index_server, index_env, "download-registry", str(target), "--folder", PLATFORM,
              "--name", "tolvane-x", token=token, segments=("a", "b"))
    assert r.returncode == 0, r.stderr
    assert sorted(tree(target)) == ["config.json", f"{PLATFORM}/index.json", f"{PLATFORM}/tolvane-x"]


def test_sync_to_refuses_a_folder_that_is_not_empty(index_env, index, index_server, tmp_path):
    target = tmp_path / "mirror"
    target.mkdir()
    assert probe(index_server, index_env, "sync-to", str(target), segments=("a", "b")).returncode == 0
    (tmp_path / "hidden").mkdir()
    (tmp_path / "hidden" / ".x").write_text("")
    for folder in (target, tmp_path / "hidden"):
        r = probe(index_server, index_env, "sync-to", str(folder), segments=("a", "b"))
        assert (r.returncode, r.stderr.decode()) == (1, f"Error: Target folder is not empty: {folder}\n")


def test_missing_folder_archive_leaves_an_empty_folder(index_env, index, index_server, tmp_path):
    index_server.token = TOKEN
    target = tmp_path / "mirror"
    r = probe(index_server, index_env, "download-registry", str(target), "--folder", "aarch64-unknown-linux-gnu",
              token=True, segments=("a", "b"))
    assert r.returncode == 0, r.stderr
    assert (target / "aarch64-unknown-linux-gnu").is_dir()
    assert list((target / "aarch64-unknown-linux-gnu").iterdir()) == []
    # The same folder missing from a listing is an error.
    index_server.token = None
    r = probe(index_server, index_env, "download-registry", str(tmp_path / "m2"), "--folder",
              "aarch64-unknown-linux-gnu", segments=("a", "b"))
    assert r.returncode == 1
    assert "404 Not Found" in r.stderr.decode()


HOSTILE = ["../evil", "..", ".", "sub/evil", "/abs/evil", "nul\0evil"]


@pytest.mark.parametrize("name", HOSTILE)
def test_listing_names_never_leave_the_target(index_env, index, index_server, tmp_path, name):
    listing = {"children": [{"uri": "/index.json", "folder": False}, {"uri": "/" + name, "folder": False}]}
    index_server.forced[f"/artifactory/api/storage/a/b/{PLATFORM}"] = Forced(200, body=json.dumps(listing).encode())
    target = tmp_path / "deep" / "mirror"
    r = probe(index_server, index_env, "sync-to", str(target), segments=("a", "b"))
    assert r.returncode == 1
    assert "Invalid name" in r.stderr.decode()
    assert not any(p.name == "evil" for p in tmp_path.rglob("*"))
    assert not any(req.path.endswith("evil") for req in index_server.requests)


@pytest.mark.parametrize("name", [n for n in HOSTILE if "\0" not in n] + ["./x"])
def test_archive_names_never_leave_the_target(index_env, index, index_server, tmp_path, name):
    index_server.token = TOKEN
    body = tar_gz([("index.json", b"{}"), (name, b"evil")])
    index_server.forced[archive_path()] = Forced(200, body=body)
    target = tmp_path / "deep" / "mirror"
    r = probe(index_server, index_env, "sync-to", str(target), token=True, segments=("a", "b"))
    assert r.returncode == 1, r.stderr
    assert "Invalid name" in r.stderr.decode()
    assert not any(p.name == "evil" for p in tmp_path.rglob("*"))
    assert not (tmp_path / "abs").exists()


def test_archive_entry_name_that_is_not_utf8(index_env, index, index_server, tmp_path):
    index_server.token = TOKEN
    index_server.forced[archive_path()] = Forced(200, body=tar_gz([("bad\udcff", b"x")]))
    r = probe(index_server, index_env, "sync-to", str(tmp_path / "m"), token=True, segments=("a", "b"))
    assert (r.returncode, r.stderr.decode()) == (1, "Error: Failed to convert tar entry name to utf8\n")


def test_broken_archive_is_an_error(index_env, index, index_server, tmp_path):
    index_server.token = TOKEN
    whole = tar_gz([("index.json", os.urandom(50000))])
    index_server.forced[archive_path()] = Forced(200, body=whole[:len(whole) // 2])
    r = probe(index_server, index_env, "sync-to", str(tmp_path / "m"), token=True, segments=("a", "b"))
    assert r.returncode == 1
    assert r.stderr.startswith(b"Error: ")


# ---- uploads ----

@pytest.fixture
def local_tree(tmp_path):
    source = tmp_path / "source"
    write_config(source, "https://elsewhere/{crate}")
    (source / "init.json").write_text('{"token_required": false}')
    write_platform_index(source, PLATFORM, {"tolvane-x": "1.0.0"})
    write_version_file(source, PLATFORM, "tolvane-x", [entry("tolvane-x", "1.0.0"), entry("tolvane-x", "1.1.0")])
    return source


def upload(server, env, source, *options):
    return probe(server, env, "upload", str(source), "--platform", PLATFORM, "--package", "tolvane-x",
                 "--package", "tolvane-gone", *options, segments=("a", "b"))


def test_upload_sends_the_tree_with_put(index_env, index, index_server, local_tree):
    write_version_file(index, PLATFORM, "tolvane-x", [entry("tolvane-x", "1.0.0", yanked=True)])
    r = upload(index_server, index_env, local_tree, "--upload-config", "--upload-init")
    assert r.returncode == 0, r.stderr
    base = index_server.base_url + "/a/b"
    assert r.stdout.decode() == (
        f"Uploading {local_tree}/{PLATFORM}/index.json\n       to {base}/{PLATFORM}/index.json\n"
        f"Uploading {local_tree}/{PLATFORM}/tolvane-x\n       to {base}/{PLATFORM}/tolvane-x\n\n"
        f"{local_tree}/{PLATFORM}/tolvane-gone does not exist to upload\n"
        f"Uploading {local_tree}/config.json\n       to {base}/config.json\n\n"
        f"Uploading {local_tree}/init.json\n       to {base}/init.json\n\n")
    for rel in (f"{PLATFORM}/index.json", f"{PLATFORM}/tolvane-x", "config.json", "init.json"):
        assert (index / rel).read_bytes() == (local_tree / rel).read_bytes()


def test_upload_refuses_to_drop_a_version_unless_forced(index_env, index, index_server, local_tree):
    write_version_file(index, PLATFORM, "tolvane-x", [entry("tolvane-x", "0.9.0", cksum="ab" * 32)])
    before = (index / PLATFORM / "tolvane-x").read_bytes()
    r = upload(index_server, index_env, local_tree)
    assert r.returncode == 1
    assert r.stderr.decode() == (
        "Error: The package index file which is going to be uploaded is missing versions that are in the "
        "artifactory package index file so this is a destructive change. Use 'force' option to disable this check\n"
        "\nCaused by:\n    Missing entry: IndexEntry { name_and_platform: \"tolvane-x\", version: Version { major: 0, "
        f"minor: 9, patch: 0 }}, checksum: \"{'ab' * 32}\", yanked: false }}\n")
    assert (index / PLATFORM / "tolvane-x").read_bytes() == before
    assert not any(req.method == "PUT" for req in index_server.requests)
    r = upload(index_server, index_env, local_tree, "--force")
    assert r.returncode == 0, r.stderr
    assert (index / PLATFORM / "tolvane-x").read_bytes() == (local_tree / PLATFORM / "tolvane-x").read_bytes()


def test_dry_run_still_sends_the_config(index_env, index, index_server, local_tree):
    r = upload(index_server, index_env, local_tree, "--dry-run", "--upload-config")
    assert r.returncode == 0, r.stderr
    puts = [req.path for req in index_server.requests if req.method == "PUT"]
    assert puts == ["/artifactory/a/b/config.json"]


def test_failed_put_names_the_address(index_env, index, index_server, local_tree):
    index_server.forced[f"/artifactory/a/b/{PLATFORM}/index.json"] = Forced(500, body=b"disk full")
    r = upload(index_server, index_env, local_tree, "--force")
    assert r.returncode == 1
    text = r.stderr.decode()
    assert text.startswith(f"Error: Failed to upload file to {index_server.base_url}/a/b/{PLATFORM}/index.json\n")
    assert "disk full" in text


# ---- the package cache ----

def test_copy_package_cache(index_env, index_server, tmp_path):
    name = probe(index_server, index_env, "cache-folder-name", segments=("a", "b")).stdout.decode().strip()
    assert name.startswith("127.0.0.1-")
    cache = tmp_path / "cache-home" / "registry" / "cache" / name
    (cache / "sub").mkdir(parents=True)
    (cache / "x-1.0.0.crate").write_bytes(b"one")
    (cache / "sub" / "y").write_bytes(b"two")
    target = tmp_path / "target"
    target.mkdir()
    (target / "x-1.0.0.crate").write_bytes(b"old")
    r = probe(index_server, index_env, "copy-cache", str(tmp_path / "cache-home"), str(target), segments=("a", "b"))
    assert r.returncode == 0, r.stderr
    assert tree(target) == {"x-1.0.0.crate": b"one", "sub/y": b"two"}

    r = probe(index_server, index_env, "copy-cache", str(tmp_path / "nowhere"), str(target), segments=("a", "b"))
    assert r.returncode == 1
    assert r.stderr.decode().startswith(
        f"Error: Failed to copy package cache from {tmp_path}/nowhere/registry/cache/{name} to {target}\n")


# ---- memory ----

LIMIT_KIB = 128 * 1024


def file_sha256(path):
    h = hashlib.sha256()
    with path.open("rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def limited(args, env):
    """Runs a program with its address space limited to LIMIT_KIB."""
    return subprocess.run(["sh", "-c", f'ulimit -v {LIMIT_KIB} && exec "$@"', "limited", *args], env=env,
                          capture_output=True, timeout=600)


def test_large_folder_archive_within_a_memory_limit(index_env, index, index_server, tmp_path):
    # Twice the whole address space allowed: a body held in memory could not fit.
    size = 2 * LIMIT_KIB * 1024
    big = index / PLATFORM / "tolvane-big"
    with big.open("wb") as f:
        for _ in range(size >> 20):
            f.write(os.urandom(1 << 20))
    index_server.token = TOKEN
    target = tmp_path / "mirror"
    args = [str(PROBE), "--base-url", index_server.base_url, "--segment", "a", "--segment", "b",
            "--token-env", "MIRROR_TOKEN", "sync-to", str(target)]
    r = limited(args, {**index_env, "MIRROR_TOKEN": TOKEN})
    assert r.returncode == 0, r.stderr
    assert file_sha256(target / PLATFORM / "tolvane-big") == file_sha256(big)
