"""A user name and password written into a package index's base URL are
sent to the server but never shown: not in output lines, JSON messages,
error reports, upload lines or log lines, whatever failed. The configuration
file keeps the URL as the user wrote it."""

import base64
import json
import subprocess

import pytest

from conftest import BUILD, run
from index_fixtures import write_core_config
from index_server import Forced
from offline_fixtures import IndexPackage, write_index_tree
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package
from registry_helpers import entry, write_platform_index, write_version_file

USER = "mirror-user"
PASSWORD = "pw-Zq81xTv"
SEGMENTS = ["tolvane", "index"]
MIRROR = BUILD / "tests" / "tolvane-mirror-probe"


def with_credentials(url):
    assert url.startswith("https://")
    return f"https://{USER}:{PASSWORD}@" + url[len("https://"):]


def redacted(url):
    return "https://***@" + url[len("https://"):]


def logged_text(home):
    logs = home / "logs"
    return "".join(p.read_text(errors="replace") for p in logs.iterdir()) if logs.exists() else ""


def assert_hidden(*texts):
    for text in texts:
        if isinstance(text, bytes):
            text = text.decode(errors="replace")
        assert PASSWORD not in text, text
        assert f"{USER}:" not in text, text


def assert_sent_with_credentials(server):
    """The credentials still reach the server (as Basic authorization)."""
    expected = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    assert server.requests and all(r.header("Authorization") == expected for r in server.requests)


@pytest.fixture
def configured(home, index_server, index_root, tmp_path):
    """The served index with one package, configured as "test" with the
    credentials in its base URL; returns the configuration file."""
    base = with_credentials(index_server.base_url)
    tarball = build_package(tmp_path / "t" / "tolvane-widget.tar.gz", "tolvane-widget", "1.0.0",
                            files={"bin/tolvane-widget": PayloadFile(b"#!/bin/sh\n", 0o755)})
    package = IndexPackage("tolvane-widget", "1.0.0", CURRENT_PLATFORM, tarball)
    template = base + "/" + "/".join(SEGMENTS) + "/files/{crate}-{version}.tar.gz"
    tree = write_index_tree(index_root.joinpath(*SEGMENTS), [package],
                            config={"type": "artifactory", "versions": {"1": {"download_url": template}}})
    (tree / "files").mkdir()
    (tree / "files" / package.file_name).write_bytes(tarball.read_bytes())
    return write_core_config(home, {"test": (base, SEGMENTS)})


def index_path(*rest):
    return "/artifactory/" + "/".join([*SEGMENTS, *rest])


# Each failing request: the command that makes it and the path it asks for.
FAILURES = {
    "version file": (["install", "widget"], index_path(CURRENT_PLATFORM, "tolvane-widget")),
    "index configuration": (["install", "widget"], index_path("config.json")),
    "tarball": (["install", "widget"], index_path("files", f"tolvane-widget-{CURRENT_PLATFORM}-1.0.0.tar.gz")),
    "listing": (["search"], "/artifactory/api/storage/" + "/".join([*SEGMENTS, CURRENT_PLATFORM])),
    "summary": (["search"], index_path(CURRENT_PLATFORM, "index.json")),
    "outdated": (["list", "--outdated"], index_path(CURRENT_PLATFORM, "tolvane-widget")),
}


@pytest.mark.parametrize("mode", [[], ["--json"]], ids=["text", "json"])
@pytest.mark.parametrize("failing", list(FAILURES))
def test_a_failing_request_never_shows_the_password(home, env, index_env, index_server, configured, tmp_path,
                                                    failing, mode):
    command, path = FAILURES[failing]
    if failing == "outdated":
        # `list --outdated` asks only about installed commands.
        assert run(["install", "widget", "--package-index-name", "test"], index_env).returncode == 0
        index_server.reset_log()
    index_server.forced[path] = Forced(500, body=b"backend down")
    before = configured.read_bytes()

    r = run([*mode, "--log-level", "trace", *command, "--package-index-name", "test"], index_env)
    assert r.returncode == 1, r.stdout
    shown = redacted(index_server.base_url) + path[len("/artifactory"):]
    assert shown in r.stderr.decode(), r.stderr
    assert "backend down" in r.stderr.decode()
    assert_hidden(r.stdout, r.stderr, logged_text(home))
    # The log file names the requests, redacted as well.
    assert redacted(index_server.base_url) in logged_text(home)
    if mode:
        for line in r.stdout.decode().splitlines():
            assert_hidden(json.dumps(json.loads(line)))
    assert configured.read_bytes() == before
    assert with_credentials(index_server.base_url) in configured.read_text()
    assert_sent_with_credentials(index_server)


def test_a_working_install_and_the_configuration_listing_never_show_it(home, index_env, index_server, configured):
    r = run(["--log-level", "trace", "install", "widget", "--package-index-name", "test"], index_env)
    assert r.returncode == 0, r.stderr
    for args in (["config", "package-index", "list"], ["--json", "config", "package-index", "list"]):
        listing = run(args, index_env)
        assert listing.returncode == 0, listing.stderr
        assert redacted(index_server.base_url) in listing.stdout.decode()
        assert_hidden(listing.stdout, listing.stderr)
    assert_hidden(r.stdout, r.stderr, logged_text(home))
    assert with_credentials(index_server.base_url) in configured.read_text()
    assert_sent_with_credentials(index_server)


def test_adding_an_index_whose_init_file_fails_never_shows_it(home, index_env, index_server):
    index_server.forced["/artifactory/init.json"] = Forced(404)
    url = with_credentials(index_server.base_url) + "/init.json"
    r = run(["--log-level", "trace", "config", "package-index", "add", "mine", url], index_env)
    assert r.returncode == 1
    assert redacted(index_server.base_url) + "/init.json" in r.stderr.decode()
    # The arguments of the run, in its first log line, are redacted too.
    assert redacted(index_server.base_url) + "/init.json" in logged_text(home)
    assert_hidden(r.stdout, r.stderr, logged_text(home))


@pytest.mark.parametrize("args", [
    ["config", "package-index", "add", "x", f"https://{USER}:{PASSWORD}@h.invalid:99999/init.json"],
    [f"+https://{USER}:{PASSWORD}@h.invalid/", "list"],
], ids=["usage error", "modifier"])
def test_an_address_typed_on_the_command_line_is_hidden_in_its_error(home, env, args):
    r = run(["--log-level", "trace", *args], env)
    assert r.returncode != 0
    assert "https://***@h.invalid" in r.stderr.decode()
    assert_hidden(r.stdout, r.stderr, logged_text(home))


def upload(server, local, env, *extra):
    if not MIRROR.exists():
        pytest.fail("the mirroring probe is not built")
    return subprocess.run([str(MIRROR), "--base-url", with_credentials(server.base_url), "upload", str(local),
                           "--platform", CURRENT_PLATFORM, "--package", "tolvane-a", *extra],
                          env=env, capture_output=True, text=True, timeout=120)


@pytest.fixture
def local(tmp_path):
    src = tmp_path / "local"
    (src / CURRENT_PLATFORM).mkdir(parents=True)
    write_version_file(src, CURRENT_PLATFORM, "tolvane-a", [entry("tolvane-a-x", "1.0.0", b"1")])
    write_platform_index(src, CURRENT_PLATFORM, {"tolvane-a": "1.0.0"})
    return src


@pytest.mark.parametrize("failing", [f"{CURRENT_PLATFORM}/tolvane-a", f"{CURRENT_PLATFORM}/index.json"],
                         ids=["version file", "summary"])
def test_upload_lines_and_errors_never_show_it(index_server, index_env, local, failing):
    index_server.forced[f"/artifactory/{failing}"] = Forced(403, body=b"read only")
    r = upload(index_server, local, index_env, "--force")
    assert r.returncode == 1
    assert_hidden(r.stdout, r.stderr)
    assert f"\n       to {redacted(index_server.base_url)}/{CURRENT_PLATFORM}/index.json\n" in r.stdout
    assert f"Failed to upload file to {redacted(index_server.base_url)}/{failing}\n" in r.stderr
    assert "read only" in r.stderr
    assert_sent_with_credentials(index_server)


@pytest.mark.parametrize("url", [
    f"https:/{USER}:{PASSWORD}@127.0.0.1:1/init.json",
    f"https:{USER}:{PASSWORD}@127.0.0.1:1/init.json",
    f"https:\\\\{USER}:{PASSWORD}@127.0.0.1:1/init.json",
], ids=["one slash", "no slash", "backslashes"])
def test_every_form_the_parser_reads_is_hidden_in_the_log_and_the_error(home, env, url):
    r = run(["config", "package-index", "add", "acme", url], env)
    assert r.returncode == 1
    # The start-up line quotes the arguments.
    assert "acme" in logged_text(home)
    assert_hidden(r.stdout, r.stderr, logged_text(home))


@pytest.mark.parametrize("password", ["SE\tCRET-pw-Zq81xTv", "SE CRET-pw-Zq81xTv", "pw-Zq81xTv\n"])
def test_a_password_with_a_blank_is_hidden_in_the_usage_error(home, env, password):
    url = f"https://{USER}:{password}@h.invalid:99999/init.json"
    r = run(["--log-level", "trace", "config", "package-index", "add", "x", url], env)
    assert r.returncode == 2
    assert "invalid value 'https://***@h.invalid:99999/init.json'" in r.stderr.decode()
    for text in (r.stderr.decode(), logged_text(home)):
        assert "CRET" not in text and "Zq81xTv" not in text
