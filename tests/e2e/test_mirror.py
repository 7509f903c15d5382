"""Mirroring an Artifactory package index into a folder, uploading a local
index tree back, and copying the index's package cache, against the local
HTTPS index server (driven through the mirroring probe)."""

import io
import json
import os
import subprocess
import tarfile

import pytest

from conftest import BUILD
from index_server import Forced
from registry_helpers import PLATFORM, entry, publish, write_platform_index, write_version_file

MIRROR = BUILD / "tests" / "tolvane-mirror-probe"
TOKEN = "s3cr3t-mirror-token"


def mirror(server, args, env, token=False, segments=()):
    if not MIRROR.exists():
        pytest.fail("the mirroring probe is not built")
    index = ["--base-url", server.base_url]
    for s in segments:
        index += ["--segment", s]
    if token:
        index += ["--token-env", "MIRROR_TOKEN"]
        env = dict(env, MIRROR_TOKEN=TOKEN)
    return subprocess.run([str(MIRROR), *index, *args], env=env, capture_output=True, text=True, timeout=120)


def tree(folder):
    """{relative path: bytes} of every file below `folder`."""
    out = {}
    for dirpath, _, files in os.walk(folder):
        for f in files:
            p = os.path.join(dirpath, f)
            out[os.path.relpath(p, folder)] = open(p, "rb").read()
    return out


def tar_gz(entries):
    """A gzip-compressed tar archive from (name, bytes | None for a folder | ("link", target)) pairs."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT, encoding="utf-8",
                      errors="surrogateescape") as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif isinstance(data, tuple):
                info.type = tarfile.SYMTYPE
                info.linkname = data[1]
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


@pytest.fixture
def index(index_root, index_server):
    """An index with two packages and the summary of the running platform."""
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a1", "1.1.0": b"a2"})
    publish(index_root, index_server, "tolvane-b", {"2.0.0": b"b"})
    write_platform_index(index_root, PLATFORM, {"tolvane-a": "1.1.0", "tolvane-b": "2.0.0"})
    return index_root


@pytest.mark.parametrize("token", [False, True], ids=["files", "archive"])
def test_a_platform_folder_is_copied_byte_for_byte(index, index_server, index_env, tmp_path, token):
    if token:
        index_server.token = TOKEN
    target = tmp_path / "mirror" / "deep"
    r = mirror(index_server, ["download-registry", str(target), "--folder", PLATFORM], index_env, token=token)
    assert r.returncode == 0, r.stderr
    expected = {"config.json": (index / "config.json").read_bytes()}
    for f in (index / PLATFORM).iterdir():
        expected[f"{PLATFORM}/{f.name}"] = f.read_bytes()
    assert tree(target) == expected
    archive_requests = [p for p in index_server.paths() if "/api/archive/download/" in p]
    if token:
        assert archive_requests == [f"/artifactory/api/archive/download/{PLATFORM}?archiveType=tar.gz"]
        assert all(req.header("Authorization") == f"Bearer {TOKEN}" for req in index_server.requests)
    else:
        assert archive_requests == []
        assert f"/artifactory/api/storage/{PLATFORM}" in index_server.paths()
        assert all(req.header("Authorization") is None for req in index_server.requests)


@pytest.mark.parametrize("token", [False, True], ids=["files", "archive"])
def test_with_names_only_those_version_files_and_the_summary_are_copied(index, index_server, index_env, tmp_path,
                                                                        token):
    if token:
        index_server.token = TOKEN
    target = tmp_path / "m"
    r = mirror(index_server, ["download-registry", str(target), "--folder", PLATFORM, "--name", "tolvane-b"],
               index_env, token=token)
    assert r.returncode == 0, r.stderr
    assert sorted(tree(target)) == ["config.json", f"{PLATFORM}/index.json", f"{PLATFORM}/tolvane-b"]
    if not token:
        fetched = [p for p in index_server.paths() if p.startswith(f"/artifactory/{PLATFORM}/")]
        assert sorted(fetched) == [f"/artifactory/{PLATFORM}/index.json", f"/artifactory/{PLATFORM}/tolvane-b"]


def test_listing_names_lose_their_leading_slashes_and_folders_are_left_out(index, index_server, index_env, tmp_path):
    (index / PLATFORM / "nested").mkdir()
    (index / PLATFORM / "nested" / "inner").write_text("below")
    listing = {"children": [{"uri": "/index.json", "folder": False}, {"uri": "//tolvane-a", "folder": False},
                            {"uri": "/nested", "folder": True}]}
    index_server.forced[f"/artifactory/api/storage/{PLATFORM}"] = Forced(200, body=json.dumps(listing).encode())
    target = tmp_path / "m"
    r = mirror(index_server, ["download-registry", str(target), "--folder", PLATFORM], index_env)
    assert r.returncode == 0, r.stderr
    assert sorted(tree(target)) == ["config.json", f"{PLATFORM}/index.json", f"{PLATFORM}/tolvane-a"]
    assert not any("nested" in p for p in index_server.paths() if "/api/storage/" not in p)


def test_a_missing_folder_is_an_error_file_by_file_but_an_empty_folder_from_archives(index, index_server, index_env,
                                                                                    tmp_path):
    r = mirror(index_server, ["download-registry", str(tmp_path / "f"), "--folder", "aarch64-apple-darwin"], index_env)
    assert r.returncode == 1
    assert "Unable to find item" in r.stderr and "404 Not Found" in r.stderr
    index_server.token = TOKEN
    target = tmp_path / "a"
    r = mirror(index_server, ["download-registry", str(target), "--folder", "aarch64-apple-darwin"], index_env,
               token=True)
    assert r.returncode == 0, r.stderr
    assert (target / "aarch64-apple-darwin").is_dir() and not any((target / "aarch64-apple-darwin").iterdir())


@pytest.mark.parametrize("uri", ["/..", "/a/b", "/.", "/", "/x\u0000y"])
def test_listing_names_that_name_no_file_of_the_folder_are_refused(index, index_server, index_env, tmp_path, uri):
    listing = {"children": [{"uri": "/index.json", "folder": False}, {"uri": uri, "folder": False}]}
    index_server.forced[f"/artifactory/api/storage/{PLATFORM}"] = Forced(200, body=json.dumps(listing).encode())
    target = tmp_path / "inner" / "m"
    r = mirror(index_server, ["download-registry", str(target), "--folder", PLATFORM], index_env)
    assert r.returncode == 1
    assert "from the package index: it does not name a file of the folder" in r.stderr
    assert sorted(tree(tmp_path / "inner")) == ["m/config.json", f"m/{PLATFORM}/index.json"]


@pytest.mark.parametrize("name", ["../escaped", "/etc/escaped", "ok/../../escaped", "./../escaped"])
def test_archive_entries_that_leave_the_folder_are_refused(index, index_server, index_env, tmp_path, name):
    index_server.token = TOKEN
    index_server.archives[PLATFORM] = tar_gz([("index.json", b"{}"), (name, b"evil")])
    target = tmp_path / "inner" / "m"
    r = mirror(index_server, ["download-registry", str(target), "--folder", PLATFORM], index_env, token=True)
    assert r.returncode == 1
    assert "Refusing the archive entry" in r.stderr
    assert sorted(tree(tmp_path / "inner")) == ["m/config.json", f"m/{PLATFORM}/index.json"]
    assert not [p for p in tree(tmp_path) if "escaped" in p]


def test_archive_folders_nested_files_and_links_are_left_out(index, index_server, index_env, tmp_path):
    index_server.token = TOKEN
    index_server.archives[PLATFORM] = tar_gz([
        ("./", None), ("./index.json", b"{}"), ("sub/", None), ("sub/tolvane-x", b"nested"),
        ("tolvane-link", ("link", "/etc/passwd")), ("tolvane-a", b"line\n")])
    target = tmp_path / "m"
    r = mirror(index_server, ["download-registry", str(target), "--folder", PLATFORM], index_env, token=True)
    assert r.returncode == 0, r.stderr
    assert tree(target / PLATFORM) == {"index.json": b"{}", "tolvane-a": b"line\n"}
    assert not (target / PLATFORM / "tolvane-link").exists()


def test_an_archive_entry_name_that_is_not_utf8_fails(index, index_server, index_env, tmp_path):
    index_server.token = TOKEN
    index_server.archives[PLATFORM] = tar_gz([("index.json", b"{}"), ("bad-\udcff-name", b"x")])
    r = mirror(index_server, ["download-registry", str(tmp_path / "m"), "--folder", PLATFORM], index_env, token=True)
    assert r.returncode == 1
    assert r.stderr == "Error: Failed to convert tar entry name to utf8\n"


@pytest.mark.parametrize("body", [b"not an archive at all", tar_gz([("index.json", os.urandom(100000))])[:30000]],
                         ids=["garbage", "truncated"])
def test_a_broken_archive_fails(index, index_server, index_env, tmp_path, body):
    index_server.token = TOKEN
    index_server.archives[PLATFORM] = body
    r = mirror(index_server, ["download-registry", str(tmp_path / "m"), "--folder", PLATFORM], index_env, token=True)
    assert r.returncode == 1 and r.stderr.startswith("Error: ")


def test_an_unreachable_configuration_fails_before_anything_is_written(index_server, index_env, tmp_path):
    target = tmp_path / "m"
    r = mirror(index_server, ["download-registry", str(target), "--folder", PLATFORM], index_env)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: Failed to download the package index configuration\n\nCaused by:\n")
    assert not target.exists()


def test_a_symbolic_link_in_the_target_is_not_written_through(index, index_server, index_env, tmp_path):
    target = tmp_path / "m"
    (target / PLATFORM).mkdir(parents=True)
    victim = tmp_path / "victim"
    victim.write_text("keep")
    (target / PLATFORM / "index.json").symlink_to(victim)
    r = mirror(index_server, ["download-registry", str(target), "--folder", PLATFORM], index_env)
    assert r.returncode == 1
    assert victim.read_text() == "keep"


class TestSyncTo:
    def test_an_existing_empty_folder_and_a_missing_one_are_filled(self, index, index_server, index_env, tmp_path):
        for target in (tmp_path / "empty", tmp_path / "missing" / "below"):
            if target.name == "empty":
                target.mkdir()
            r = mirror(index_server, ["sync-to", str(target)], index_env)
            assert r.returncode == 0, r.stderr
            assert (target / PLATFORM / "tolvane-a").read_bytes() == (index / PLATFORM / "tolvane-a").read_bytes()

    @pytest.mark.parametrize("entry_name", [".hidden", "package-index"])
    def test_a_folder_with_any_entry_is_refused(self, index, index_server, index_env, tmp_path, entry_name):
        target = tmp_path / "t"
        target.mkdir()
        (target / entry_name).write_text("")
        r = mirror(index_server, ["sync-to", str(target)], index_env)
        assert r.returncode == 1
        assert r.stderr == f"Error: Target folder is not empty: {target}\n"
        assert index_server.requests == []


class TestUpload:
    @pytest.fixture
    def local(self, tmp_path, index_root):
        """A local index tree with tolvane-a 1.0.0 and 1.1.0."""
        src = tmp_path / "local"
        (src / PLATFORM).mkdir(parents=True)
        (src / "config.json").write_text('{"type": "artifactory"}')
        (src / "init.json").write_text('{"type": "artifactory-init"}')
        write_version_file(src, PLATFORM, "tolvane-a",
                           [entry("tolvane-a-x", "1.0.0", b"1"), entry("tolvane-a-x", "1.1.0", b"2")])
        write_platform_index(src, PLATFORM, {"tolvane-a": "1.1.0"})
        return src

    def upload(self, server, local, env, *extra):
        return mirror(server, ["upload", str(local), "--platform", PLATFORM, "--package", "tolvane-a", *extra], env)

    def test_files_are_put_in_place_and_announced(self, index_server, index_root, index_env, local):
        r = self.upload(index_server, local, index_env, "--config", "--init")
        assert r.returncode == 0, r.stderr
        for rel in ("config.json", "init.json", f"{PLATFORM}/index.json", f"{PLATFORM}/tolvane-a"):
            assert (index_root / rel).read_bytes() == (local / rel).read_bytes()
        base = index_server.base_url
        assert r.stdout == (f"Uploading {local}/{PLATFORM}/index.json\n       to {base}/{PLATFORM}/index.json\n"
                            f"Uploading {local}/{PLATFORM}/tolvane-a\n       to {base}/{PLATFORM}/tolvane-a\n\n"
                            f"Uploading {local}/config.json\n       to {base}/config.json\n\n"
                            f"Uploading {local}/init.json\n       to {base}/init.json\n\n")
        puts = [r.path for r in index_server.requests if r.method == "PUT"]
        assert len(puts) == 4

    def test_a_version_yanked_on_the_server_but_kept_locally_passes(self, index_server, index_root, index_env, local):
        write_version_file(index_root, PLATFORM, "tolvane-a", [entry("tolvane-a-x", "1.0.0", b"1", yanked=True)])
        r = self.upload(index_server, local, index_env)
        assert r.returncode == 0, r.stderr

    @pytest.mark.parametrize("remote", [entry("tolvane-a-x", "0.9.0", b"0"), entry("tolvane-a-x", "1.0.0", b"other"),
                                        entry("tolvane-a-x", "1.0.0+build", b"1")],
                             ids=["missing version", "other checksum", "other build"])
    def test_dropping_a_version_the_server_lists_is_refused_unless_forced(self, index_server, index_root, index_env,
                                                                           local, remote):
        write_version_file(index_root, PLATFORM, "tolvane-a", [remote])
        before = (index_root / PLATFORM / "tolvane-a").read_bytes()
        r = self.upload(index_server, local, index_env)
        assert r.returncode == 1
        assert r.stderr.startswith(
            "Error: The package index file which is going to be uploaded is missing versions that are in the "
            "artifactory package index file so this is a destructive change. Use 'force' option to disable this "
            "check\n\nCaused by:\n    Missing entry: IndexEntry { name_and_platform: \"tolvane-a-x\", version: "
            "Version { major: ")
        assert f'checksum: "{remote["cksum"]}", yanked: false }}' in r.stderr
        assert (index_root / PLATFORM / "tolvane-a").read_bytes() == before
        assert not any(req.method == "PUT" for req in index_server.requests)
        r = self.upload(index_server, local, index_env, "--force")
        assert r.returncode == 0, r.stderr
        assert (index_root / PLATFORM / "tolvane-a").read_bytes() == (local / PLATFORM / "tolvane-a").read_bytes()

    def test_a_dry_run_sends_only_the_configuration(self, index_server, index_root, index_env, local):
        r = self.upload(index_server, local, index_env, "--dry-run", "--config")
        assert r.returncode == 0, r.stderr
        assert "Uploading" in r.stdout
        assert [req.path for req in index_server.requests if req.method == "PUT"] == ["/artifactory/config.json"]

    def test_a_missing_local_file_is_announced_and_skipped(self, index_server, index_root, index_env, local):
        r = mirror(index_server, ["upload", str(local), "--platform", PLATFORM, "--package", "tolvane-zz", "--force"],
                   index_env)
        assert r.returncode == 0, r.stderr
        assert f"{local}/{PLATFORM}/tolvane-zz does not exist to upload\n" in r.stdout

    def test_a_missing_local_file_fails_the_check_when_the_server_has_one(self, index_server, index_root, index_env,
                                                                         local):
        write_version_file(index_root, PLATFORM, "tolvane-zz", [entry("tolvane-zz-x", "1.0.0", b"1")])
        r = mirror(index_server, ["upload", str(local), "--platform", PLATFORM, "--package", "tolvane-zz"], index_env)
        assert r.returncode == 1
        assert r.stderr.startswith(f"Error: Failed to read package index file {local}/{PLATFORM}/tolvane-zz")

    def test_a_server_error_in_the_check_shows_status_and_body(self, index_server, index_env, local):
        index_server.forced[f"/artifactory/{PLATFORM}/tolvane-a"] = Forced(503, body=b"maintenance")
        r = self.upload(index_server, local, index_env)
        assert r.returncode == 1
        assert r.stderr == "Error: HTTP request was unsuccessful. Status code: 503 Service Unavailable\n\nmaintenance\n"

    def test_a_refused_put_names_the_address(self, index_server, index_env, local):
        index_server.forced[f"/artifactory/{PLATFORM}/index.json"] = Forced(403, body=b"read only")
        r = self.upload(index_server, local, index_env, "--force")
        assert r.returncode == 1
        assert r.stderr.startswith(f"Error: Failed to upload file to {index_server.base_url}/{PLATFORM}/index.json\n")
        assert "403 Forbidden" in r.stderr and "read only" in r.stderr


class TestPackageCache:
    def test_the_index_cache_folder_is_copied_with_everything_below_it(self, index_server, index_env, tmp_path):
        cache_home = tmp_path / "cache-home"
        r = mirror(index_server, ["cache-folder", str(cache_home)], index_env, segments=["a", "b"])
        cache = r.stdout.strip()
        # SipHash-1-3 (zero key) of u64le(3) "/artifactory" FF "a" FF "b" FF,
        # computed elsewhere: the name users' existing caches already have.
        assert cache == f"{cache_home}/registry/cache/127.0.0.1-664698327905639534"
        os.makedirs(os.path.join(cache, "x", "y"))
        open(os.path.join(cache, "top.crate"), "wb").write(b"top")
        open(os.path.join(cache, "x", "y", "deep.crate"), "wb").write(b"deep")
        os.chmod(os.path.join(cache, "top.crate"), 0o600)
        target = tmp_path / "out" / "target"
        (target).mkdir(parents=True)
        (target / "top.crate").write_text("old")
        r = mirror(index_server, ["copy-cache", str(cache_home), str(target)], index_env, segments=["a", "b"])
        assert r.returncode == 0, r.stderr
        assert tree(target) == {"top.crate": b"top", "x/y/deep.crate": b"deep"}
        assert (target / "top.crate").stat().st_mode & 0o777 == 0o600

    def test_another_index_path_has_another_cache_folder(self, index_server, index_env, tmp_path):
        folders = {mirror(index_server, ["cache-folder", str(tmp_path)], index_env, segments=s).stdout
                   for s in ([], ["a"], ["a", "b"], ["ab"])}
        assert len(folders) == 4

    def test_a_missing_cache_folder_fails_with_both_paths(self, index_server, index_env, tmp_path):
        r = mirror(index_server, ["copy-cache", str(tmp_path / "none"), str(tmp_path / "t")], index_env)
        assert r.returncode == 1
        assert r.stderr.startswith(f"Error: Failed to copy package cache from {tmp_path}/none/registry/cache/")
        assert f" to {tmp_path}/t\n\nCaused by:\n" in r.stderr
        assert not (tmp_path / "t").exists()

    def test_an_entry_that_is_no_regular_file_fails_the_copy(self, index_server, index_env, tmp_path):
        cache = mirror(index_server, ["cache-folder", str(tmp_path / "c")], index_env).stdout.strip()
        os.makedirs(cache)
        os.symlink("/etc/passwd", os.path.join(cache, "link"))
        r = mirror(index_server, ["copy-cache", str(tmp_path / "c"), str(tmp_path / "t")], index_env)
        assert r.returncode == 1
        assert "link is not a regular file" in r.stderr
        assert not (tmp_path / "t" / "link").exists()
