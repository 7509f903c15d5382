"""The Artifactory package index against the local HTTPS server: version
resolution, summaries, listings, downloads with progress and checksum, the
index's config.json, and names from the index that cannot name files."""

import hashlib
import json
import signal
import subprocess
import time

import pytest

from conftest import default_signals
from index_fixtures import write_core_config
from index_server import Forced, HeldBody, write_config
from registry_helpers import (PLATFORM, PROBE, entry, index_args, probe, publish, require_probe, write_platform_index,
                              write_version_file)

NAME = f"tolvane-a-{PLATFORM}"


def find(server, env, req, package="tolvane-a"):
    return probe([*index_args(server), "find", package, req], env)


# ---- resolution ----

@pytest.mark.parametrize("req,chosen", [
    ("*", "3.0.0+build.10"),
    ("^1.0.0", "1.1.0"),
    ("=1.0.0", "1.0.0"),
    ("~1.0", "1.0.0"),
    ("=2.0.0-beta.2", "2.0.0-beta.2"),
    (">=2.0.0-beta.1, <3", "2.0.0-beta.2"),
    ("=3.0.0", "3.0.0+build.10"),
])
def test_the_highest_matching_version_that_is_not_yanked_is_chosen(index_server, index_root, index_env, req, chosen):
    write_version_file(index_root, PLATFORM, "tolvane-a", [
        entry(NAME, "1.0.0"), entry(NAME, "1.1.0"), entry(NAME, "1.2.0", yanked=True),
        entry(NAME, "2.0.0-beta.1"), entry(NAME, "2.0.0-beta.2"), entry(NAME, "2.0.0-beta.3", yanked=True),
        entry(NAME, "3.0.0+build.10"), entry(NAME, "3.0.0+build.2"),
    ])
    r = find(index_server, index_env, req)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1] == f"{NAME}-{chosen}"


def test_of_equal_versions_the_later_line_wins(index_server, index_root, index_env):
    write_version_file(index_root, PLATFORM, "tolvane-a", [entry(NAME, "1.0.0", cksum="1" * 64),
                                                           entry(NAME, "1.0.0", cksum="2" * 64)])
    assert find(index_server, index_env, "*").stdout.split()[2] == "2" * 64


def test_version_files_with_blank_lines_extra_keys_and_no_final_newline(index_server, index_root, index_env):
    folder = index_root / PLATFORM
    folder.mkdir()
    (folder / "tolvane-a").write_text(json.dumps(dict(entry(NAME, "1.0.0"), deps=[])) + "\n\n"
                                      + json.dumps(entry(NAME, "1.0.1")))
    assert find(index_server, index_env, "*").stdout.split()[1] == "1.0.1"


@pytest.mark.parametrize("lines,message,cause", [
    ([entry(NAME, "1.0.0", yanked=True)], "Package index file error",
     "Unable to find version matching '^2' in the package index file"),
    (['{"name": "x", "vers": "1.0.0", "cksum": "c"}'], "Generic error from underlying registry backend",
     "missing field `yanked` at line 1 column 44"),
    (['{"name": "x", "vers": "1.0", "cksum": "c", "yanked": false}'], "Generic error from underlying registry backend",
     None),
])
def test_unusable_version_files(index_server, index_root, index_env, lines, message, cause):
    write_version_file(index_root, PLATFORM, "tolvane-a", lines)
    r = find(index_server, index_env, "^2")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: {message}\n\nCaused by:\n")
    if cause:
        assert f"    {cause}\n" in r.stderr


def test_a_missing_package_is_not_found_but_a_missing_summary_is_a_request_error(index_server, index_env):
    r = find(index_server, index_env, "*")
    assert r.stderr == "Error: Package not found in registry\nKind: PackageNotFoundInRegistry\n"
    r = probe([*index_args(index_server), "latest", PLATFORM, "a"], index_env)
    assert "Status code: 404 Not Found\n\nFile not found\n" in r.stderr and "Kind: RequestError" in r.stderr


def test_a_server_error_for_a_version_file_carries_the_body(index_server, index_env):
    index_server.forced[f"/artifactory/{PLATFORM}/tolvane-a"] = Forced(500, "Boom", b"backend exploded")
    r = find(index_server, index_env, "*")
    assert "Status code: 500 Internal Server Error\n\nbackend exploded\n" in r.stderr


def test_paths_and_names_are_encoded_as_single_segments(index_server, index_root, index_env):
    r = probe([*index_args(index_server, segments=["a b", "c/d"]), "find", "x y/z", "*"], index_env)
    assert r.returncode == 1
    assert index_server.requests[0].path == f"/artifactory/a%20b/c%2Fd/{PLATFORM}/x%20y%2Fz"


@pytest.mark.parametrize("base,segments,api,parts,expected", [
    ("https://h/artifactory", ["a", "b"], "storage", [PLATFORM], f"https://h/artifactory/api/storage/a/b/{PLATFORM}"),
    ("https://h/p?k=v", [], "none", ["config.json"], "https://h/p/config.json?k=v"),
    ("https://h/a/", [], "none", ["x"], "https://h/a//x"),
    ("https://h/", [], "none", ["x"], "https://h/x"),
    ("https://h", [".", ".."], "archive", ["..", "f"], "https://h/api/archive/download/f"),
    ("https://h/p", ["%2e%2e"], "none", ["?#\\"], "https://h/p/%252e%252e/%3F%23%5C"),
])
def test_index_addresses(index_env, base, segments, api, parts, expected):
    args = ["--base-url", base]
    for s in segments:
        args += ["--segment", s]
    r = probe([*args, "url", api, *parts], index_env)
    assert r.stdout == expected + "\n", r.stderr


def test_a_base_url_that_cannot_carry_a_path(index_env):
    r = probe(["--base-url", "mailto:someone@example.com", "url", "none", "x"], index_env)
    assert r.stderr == "Error: Invalid base url: mailto:someone@example.com\nKind: InvalidBaseUrl\n"


# ---- summaries and listings ----

def test_latest_versions_answers_exactly_the_names_asked_for(index_server, index_root, index_env):
    write_platform_index(index_root, PLATFORM, {"b": "1.2.3", "c": "0.1.0"})
    r = probe([*index_args(index_server), "latest", PLATFORM, "a", "b"], index_env)
    assert r.stdout == "a -\nb 1.2.3\n"
    assert len(index_server.requests) == 1


def test_a_summary_with_a_bad_version_is_a_json_error(index_server, index_root, index_env):
    write_platform_index(index_root, PLATFORM, {"b": "1.2"})
    r = probe([*index_args(index_server), "latest", PLATFORM, "b"], index_env)
    assert r.stderr.startswith("Error: JSON Error ") and "Kind: JsonError" in r.stderr


def test_listing_keeps_files_only(index_server, index_env):
    children = [{"uri": "/index.json", "folder": False}, {"uri": "/tolvane-x", "folder": False},
                {"uri": "/sub", "folder": True}, {"uri": "y", "folder": False}, {"uri": "/..", "folder": False},
                {"uri": "/", "folder": False}, {"uri": "/a/b", "folder": False}, {"uri": "/tolvane-w", "folder": False}]
    index_server.forced[f"/artifactory/api/storage/{PLATFORM}"] = Forced(200, "", json.dumps({"children": children}).encode())
    r = probe([*index_args(index_server), "list", PLATFORM], index_env)
    assert r.stdout == "tolvane-x\ntolvane-w\n", r.stderr


def test_listing_of_the_running_platform_from_the_storage_service(index_server, index_root, index_env):
    publish(index_root, index_server, "tolvane-b", {"1.0.0": b"b"})
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    write_platform_index(index_root, PLATFORM, {"tolvane-a": "1.0.0"})
    r = probe([*index_args(index_server), "list"], index_env)
    assert r.stdout == "tolvane-a\ntolvane-b\n"


# ---- downloads ----

@pytest.fixture
def dest(tmp_path):
    d = tmp_path / "dest"
    d.mkdir()
    return d


def download(server, env, dest, *extra, req="*"):
    return probe([*index_args(server), "download", "tolvane-a", req, str(dest), *extra], env)


def test_a_download_reports_progress_and_lands_under_its_name(index_server, index_root, index_env, dest):
    data = bytes(range(256)) * 4000
    publish(index_root, index_server, "tolvane-a", {"2.7.0": data})
    r = download(index_server, index_env, dest, "--progress")
    assert r.returncode == 0, r.stderr
    target = dest / f"{NAME}-2.7.0.tar.gz"
    assert r.stdout == f"{target}\n"
    assert target.read_bytes() == data
    assert sorted(p.name for p in dest.iterdir()) == [target.name]
    reports = [int(line.split()[1]) for line in r.stderr.splitlines()]
    assert reports == sorted(set(reports)) and reports[-1] == 100 and 0 not in reports
    assert len(reports) <= 100


def test_a_download_without_length_reports_nothing(index_server, index_root, index_env, dest):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"z" * 50000})
    index_server.lengths[f"/artifactory/files/{NAME}-1.0.0.tar.gz"] = None
    r = download(index_server, index_env, dest, "--progress")
    assert r.returncode == 0 and r.stderr == ""
    assert (dest / f"{NAME}-1.0.0.tar.gz").stat().st_size == 50000


@pytest.mark.parametrize("checksum", ["upper", "wrong"])
def test_a_checksum_mismatch_leaves_no_file(index_server, index_root, index_env, dest, checksum):
    data = b"tarball bytes"
    digest = hashlib.sha256(data).hexdigest()
    publish(index_root, index_server, "tolvane-a", {"1.0.0": data})
    cksum = digest.upper() if checksum == "upper" else hashlib.sha256(b"other").hexdigest()
    write_version_file(index_root, PLATFORM, "tolvane-a", [entry(NAME, "1.0.0", cksum=cksum)])
    r = download(index_server, index_env, dest)
    assert r.returncode == 1
    assert r.stderr == (f"Error: Checksum of downloaded package '{NAME}' does not match index checksum\n"
                        "Kind: PackageChecksumFailure\n")
    assert list(dest.iterdir()) == []


def test_a_truncated_download_leaves_no_file(index_server, index_root, index_env, dest):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"q" * 1000})
    index_server.lengths[f"/artifactory/files/{NAME}-1.0.0.tar.gz"] = 5000
    r = download(index_server, index_env, dest, "--progress")
    assert r.returncode == 1
    # Asked for again from where it stopped, three times in a row without
    # a byte more: the first cut is the error.
    assert (f"Error: HTTP Download Error I/O Error: receiving {NAME}-1.0.0.tar.gz\n\nCaused by:\n"
            f"    {index_server.base_url}/files/{NAME}-1.0.0.tar.gz: "
            "transfer closed with 4000 bytes remaining to read\nKind: HttpDownloadError\n") in r.stderr
    tarball_requests = [req for req in index_server.requests if req.path.endswith(".tar.gz")]
    assert [req.header("Range") for req in tarball_requests] == [None] + ["bytes=1000-"] * 3
    assert list(dest.iterdir()) == []


def test_a_missing_tarball_is_a_request_error(index_server, index_root, index_env, dest):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"x"})
    (index_root / "files" / f"{NAME}-1.0.0.tar.gz").unlink()
    r = download(index_server, index_env, dest)
    assert "Status code: 404 Not Found" in r.stderr and "Kind: RequestError" in r.stderr


def test_a_download_replaces_a_file_of_the_same_name(index_server, index_root, index_env, dest):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"new"})
    (dest / f"{NAME}-1.0.0.tar.gz").write_bytes(b"old old old")
    assert download(index_server, index_env, dest).returncode == 0
    assert (dest / f"{NAME}-1.0.0.tar.gz").read_bytes() == b"new"


@pytest.mark.parametrize("name", ["../evil", "a/b", "..", "."])
def test_an_index_name_that_cannot_name_a_file_is_refused(index_server, index_root, index_env, dest, name):
    write_config(index_root, index_server.base_url + "/files/x.tar.gz")
    (index_root / "files").mkdir()
    (index_root / "files" / "x.tar.gz").write_bytes(b"x")
    write_version_file(index_root, PLATFORM, "tolvane-a", [entry(name, "1.0.0", b"x")])
    r = download(index_server, index_env, dest)
    assert r.returncode == 1 and "Kind: UnexpectedError" in r.stderr
    assert "in the package index" in r.stderr
    assert list(dest.iterdir()) == [] and not list(dest.parent.glob("*.tar.gz"))


@pytest.mark.parametrize("layout", ["multi", "legacy"])
def test_download_templates(index_server, index_root, index_env, dest, layout):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"t"})
    (index_root / "files" / "1.0.0").mkdir()
    (index_root / "files" / "1.0.0" / "tolvane-a-1.0.0").write_bytes(b"t")
    write_config(index_root, index_server.base_url + "/files/{version}/{name}-{version}", layout)
    r = download(index_server, index_env, dest)
    assert r.returncode == 0, r.stderr
    assert index_server.requests[-1].path == "/artifactory/files/1.0.0/tolvane-a-1.0.0"


@pytest.mark.parametrize("config,cause", [
    ({"dl": "https://example.invalid/{crate}"}, "Unexpected registry config type - expected artifactory config"),
    ({"type": "artifactory", "version": "2", "download_url": "x"},
     "data did not match any variant of untagged enum RegistryConfigFile"),
    ({"type": "artifactory", "versions": {"1": {"download_url": "::not a url"}}}, None),
])
def test_an_unusable_index_configuration(index_server, index_root, index_env, dest, config, cause):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"t"})
    (index_root / "config.json").write_text(json.dumps(config))
    r = download(index_server, index_env, dest)
    assert r.returncode == 1
    if cause:
        assert r.stderr.startswith(f"Error: Generic error from underlying registry backend\n\nCaused by:\n    {cause}\n")
    else:
        assert r.stderr.startswith("Error: Unexpected error: Package index config download URL is invalid\n")


def test_two_runs_downloading_into_one_folder_at_once(index_server, index_root, index_env, dest):
    import subprocess
    from registry_helpers import PROBE, require_probe
    require_probe()
    data = bytes(range(256)) * 20000
    publish(index_root, index_server, "tolvane-a", {"1.0.0": data})
    args = [str(PROBE), *index_args(index_server), "download", "tolvane-a", "*", str(dest)]
    runs = [subprocess.Popen(args, env=index_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(4)]
    assert [p.wait(timeout=60) for p in runs] == [0, 0, 0, 0]
    assert [p.name for p in dest.iterdir()] == [f"{NAME}-1.0.0.tar.gz"]
    assert (dest / f"{NAME}-1.0.0.tar.gz").read_bytes() == data
    for p in runs:
        p.stdout.close()
        p.stderr.close()


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGINT])
def test_a_download_killed_mid_body_leaves_only_its_staged_file_which_the_next_download_keeps(
        index_server, index_root, index_env, dest, sig):
    """Whether the writer of a staged file in the folder ended, only the
    caller can tell (by its run's lock): the download leaves it alone."""
    data = b"d" * 300000
    publish(index_root, index_server, "tolvane-a", {"1.0.0": data})
    stall = HeldBody(data, 100000)
    index_server.handlers.append(("GET", "/artifactory/files/", stall))
    require_probe()
    killed = subprocess.Popen([str(PROBE), *index_args(index_server), "download", "tolvane-a", "*", str(dest)],
                              env=index_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_signals)
    try:
        assert stall.sent.wait(30)
        # Part of the body is in the download's file: the signal lands mid-body.
        deadline = time.monotonic() + 30
        while not any(p.stat().st_size > 0 for p in dest.iterdir()):
            assert time.monotonic() < deadline and killed.poll() is None
            time.sleep(0.01)
        killed.send_signal(sig)
        assert killed.wait(30) == -sig
    finally:
        stall.released.set()
    [left] = [p.name for p in dest.iterdir()]
    assert left.startswith(f".tolvane-staged-{killed.pid}-")
    index_server.handlers.clear()
    assert download(index_server, index_env, dest).returncode == 0
    assert sorted(p.name for p in dest.iterdir()) == sorted([left, f"{NAME}-1.0.0.tar.gz"])
    assert (dest / f"{NAME}-1.0.0.tar.gz").read_bytes() == data
