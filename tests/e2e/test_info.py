"""The informational options end to end: version, changelog, quick guide,
licences, bill of materials and their order."""

import gzip
import json
import os
import re
import subprocess

import pytest

from conftest import ROOT, TOLVANE, run

TEXTS = ROOT / "src" / "info" / "text"
CHANGELOG = (TEXTS / "changelog.md").read_bytes()
QUICK_GUIDE = (TEXTS / "quick_guide.md").read_bytes()
HELP_ERROR = b"Error: --text and --path currently supported only for installable tolvane commands\n"


@pytest.fixture
def share(home):
    folder = home / "share" / "tolvane-core"
    folder.mkdir(parents=True)
    return folder


def test_version_text(env):
    r = run(["--version"], env)
    assert r.returncode == 0
    lines = r.stdout.decode().split("\n")
    assert len(lines) == 8 and lines[6:] == ["", ""]
    head = re.fullmatch(r"tolvane 8\.2\.0 \(([0-9a-f]{7}) 2026-04-21\)", lines[0])
    assert head
    assert re.fullmatch(r"commit-hash: [0-9a-f]{40}", lines[1]) and lines[1][13:20] == head.group(1)
    assert lines[2] == "commit-date: 2026-04-21"
    assert lines[3] == "host: x86_64-unknown-linux-gnu"
    assert lines[4] == "build-timestamp: 2026-04-21T14:10:36.571810011Z"
    assert lines[5] == "classification: tol-external"
    assert run(["-V"], env).stdout == r.stdout


@pytest.mark.parametrize("flags", [["--json"], ["--json", "--skip-overhead"], ["--json-pretty"]])
def test_version_record(env, flags):
    r = run(["--version", *flags], env)
    assert r.returncode == 0
    if flags == ["--json-pretty"]:
        message = json.loads(r.stdout)
        assert r.stdout.startswith(b'{\n  "type": "info",\n  "data": {\n    "build_timestamp": ')
    else:
        assert r.stdout.count(b"\n") == 1
        message = json.loads(r.stdout)
    record = message if "--skip-overhead" in flags else message["data"]
    if "--skip-overhead" not in flags:
        assert message["type"] == "info"
    assert list(record) == ["build_timestamp", "classification", "commit_date", "commit_hash", "dependencies",
                            "host", "name", "version"]
    assert record["dependencies"] is None
    assert record["classification"] == "tol-external"
    assert (record["name"], record["version"]) == ("tolvane", "8.2.0")
    assert (record["commit_date"], record["build_timestamp"]) == ("2026-04-21", "2026-04-21T14:10:36.571810011Z")


@pytest.mark.parametrize("flags", [[], ["--json"], ["--json-pretty", "--skip-overhead"]])
def test_changelog_is_plain_text_in_every_mode(env, flags):
    newest = run(["--changelog", *flags], env)
    assert newest.returncode == 0
    assert newest.stdout.startswith(b"## 2026-04-20: Version 8.2.0\n")
    assert newest.stdout.endswith(b"\n\n")
    assert b"# Tolvane core module changelog" not in newest.stdout
    assert b"## 2026-02-10" not in newest.stdout
    full = run(["--changelog-full", *flags], env)
    assert (full.returncode, full.stdout) == (0, CHANGELOG + b"\n")


def test_changelog_ends_the_run_before_a_subcommand(env):
    r = run(["--changelog", "list"], env)
    assert r.returncode == 0
    assert r.stdout.startswith(b"## 2026-04-20: Version 8.2.0\n")


@pytest.mark.parametrize("args", [["help"], ["--help-extended"], ["help", "--json"], ["--json-pretty", "--help-extended"]])
def test_quick_guide(env, args):
    r = run(args, env)
    assert (r.returncode, r.stdout, r.stderr) == (0, QUICK_GUIDE, b"")


@pytest.mark.parametrize("flags", [["--text"], ["--path"], ["--text", "--path"]])
def test_help_text_and_path_are_refused(env, flags):
    r = run(["help", *flags], env)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", HELP_ERROR)


def test_version_comes_before_the_quick_guide(env):
    assert run(["--version", "help"], env).stdout.startswith(b"tolvane 8.2.0 (")


LICENSES = {
    "base": {"name": "Tolvane", "text": "Copyright Ostrel."},
    "ostrel": [{"name": "alpha", "text": "Alpha terms.", "versions": ["1.0", "2.0"]}],
    "third-party": [{"name": "zlib", "text": "zlib terms.", "identifier": "Zlib"}],
    "unknown": True,
}


def test_license_text(env, share):
    (share / "licenses.json").write_text(json.dumps(LICENSES, indent=2))
    r = run(["--license"], env)
    assert r.returncode == 0
    text = r.stdout.decode()
    major = "\n\n" + "=" * 72 + "\n\n"
    assert text.startswith("Copyright Ostrel." + major + "\n")
    assert "\n\n\nalpha (1.0, 2.0)\n================\n\nAlpha terms." + major in text
    assert text.endswith("only the selected license is included here.\n\nzlib\n====\n\nzlib terms.\n")


def test_license_json(env, share):
    (share / "licenses.json").write_text(json.dumps(LICENSES))
    r = run(["--license", "--json"], env)
    assert r.returncode == 0
    assert r.stdout.count(b"\n") == 1
    data = json.loads(r.stdout)["data"]
    assert list(data) == ["base", "ostrel", "third-party"]
    assert data["base"] == {"identifier": None, "name": "Tolvane", "text": "Copyright Ostrel.", "versions": None}
    assert b'{"identifier":"Zlib","name":"zlib","text":"zlib terms.","versions":null}' in r.stdout


@pytest.mark.parametrize("content, cause", [
    (None, "No such file or directory (os error 2)"),
    (b"{\"base\": \"\xff\"}", "stream did not contain valid UTF-8"),
])
def test_license_file_unreadable(env, share, content, cause):
    path = share / "licenses.json"
    if content is not None:
        path.write_bytes(content)
    r = run(["--license"], env)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == f"Error: Failed to read license from {path}\n\nCaused by:\n    {cause}\n"


def test_license_file_without_third_party(env, share):
    (share / "licenses.json").write_text('{"base": {"name": "b", "text": "t"}, "ostrel": []}')
    r = run(["--license"], env)
    assert r.returncode == 1
    assert r.stderr == b"Error: missing field `third-party` at line 1 column 50\n"


def test_sbom(env, share):
    (share / "sbom.gzip").write_bytes(gzip.compress(b'{\n  "version": 1,\n  "bomFormat": "CycloneDX",\n  "components": []\n}\n'))
    r = run(["--x-sbom"], env)
    assert (r.returncode, r.stdout) == (0, b'{"bomFormat":"CycloneDX","components":[],"version":1}\n')
    j = run(["--x-sbom", "--json"], env)
    assert json.loads(j.stdout) == {"type": "info", "data": '{"bomFormat":"CycloneDX","components":[],"version":1}'}


@pytest.mark.parametrize("content, message, cause", [
    (None, "Failed to open SBOM gzip file", "No such file or directory (os error 2)"),
    (b'{"plain": "json"}', "Failed to read compressed SBOM JSON", "invalid gzip header"),
    (gzip.compress(b'{"a": 1} x'), "Failed to read compressed SBOM JSON", "trailing characters at line 1 column 10"),
])
def test_sbom_failures(env, share, content, message, cause):
    if content is not None:
        (share / "sbom.gzip").write_bytes(content)
    r = run(["--x-sbom"], env)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == f"Error: {message}\n\nCaused by:\n    {cause}\n"


def test_json_args_comes_first(env):
    r = run(["--version", "--json-args", "--json"], env)
    assert r.returncode == 0
    description = json.loads(r.stdout)
    assert list(description) == ["flags", "arguments", "subcommands", "allow_external_subcommands"]
    assert description["arguments"][0]["name"] == "modifier"


def test_json_args_skips_proxy_detection(env, tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    marker = tmp_path / "proxy-ran"
    proxy = tools / "proxy"
    proxy.write_text(f"#!/bin/sh\ntouch {marker}\necho direct://\n")
    proxy.chmod(0o755)
    env = dict(env, PATH=f"{tools}:{env['PATH']}")
    r = run(["--json-args", "--detect-proxy"], env)
    assert r.returncode == 0
    assert not marker.exists()


def test_closed_stdout_is_an_internal_error(env):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = subprocess.run([str(TOLVANE), "--version"], env=env, stdout=write_end, stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(write_end)
    assert r.returncode == 101
    assert r.stderr.startswith(b"failed printing to stdout: ")
