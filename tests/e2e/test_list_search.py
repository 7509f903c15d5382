"""`list` and `search` end to end: the commands installed in a fresh home
(with `install --tarball`), executables on PATH, and a package index served
by the local HTTPS server. Tables, counts, JSON records, status words, the
core update notice, and failures of the index that must end the command
instead of showing an empty result."""

import json
import os

import pytest

from conftest import run
from index_fixtures import write_core_config
from index_server import Forced
from offline_fixtures import IndexPackage, write_index_tree
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package

SEGMENTS = ["tolvane", "index"]
CORE_CONFIG_NAME = "test"


def script(text):
    return PayloadFile(f"#!/bin/sh\n{text}\n".encode(), 0o755)


def make_tarball(folder, package, version, description=None, commands=None):
    """A package whose payload is one executable per command (default: the
    command the package is named after)."""
    commands = commands or [package[len("tolvane-"):] if package != "tolvane" else "core"]
    files = {}
    for c in commands:
        files["bin/tolvane" if c == "core" else f"bin/tolvane-{c}"] = script(f"echo {c}")
    return build_package(folder / f"{package}-{version}.tar.gz", package, version, files=files,
                         description=description)


@pytest.fixture
def install(env, tmp_path):
    """Installs a package into the test's home with `install --tarball`."""
    def do(package, version, description=None, commands=None):
        tarball = make_tarball(tmp_path / "tarballs", package, version, description, commands)
        r = run(["install", "--tarball", str(tarball)], env)
        assert r.returncode == 0, r.stderr
    return do


@pytest.fixture
def index(index_root, index_server, index_env, home):
    """Writes the served index's packages (package name -> versions) and
    configures it as the index named "test"."""
    def do(packages, yanked=()):
        entries = [IndexPackage(name, v, CURRENT_PLATFORM) for name, versions in packages.items() for v in versions]
        entries += [IndexPackage(name, v, CURRENT_PLATFORM, yanked=True) for name, v in yanked]
        write_index_tree(index_root.joinpath(*SEGMENTS), entries)
    write_core_config(home, {CORE_CONFIG_NAME: (index_server.base_url, SEGMENTS)})
    return do


def tv(args, env):
    """Runs the binary against the index named "test"."""
    return run(args + ["--package-index-name", CORE_CONFIG_NAME], env)


def lines_are_json(stdout):
    """Every line of standard output is one JSON message; returns them."""
    messages = [json.loads(line) for line in stdout.decode().splitlines()]
    assert all(set(m) == {"type", "data"} for m in messages)
    return messages


def info_data(stdout):
    messages = lines_are_json(stdout)
    assert [m["type"] for m in messages] == ["info"]
    return messages[0]["data"]


def version_path(index_server, package):
    return "/artifactory/" + "/".join(SEGMENTS + [CURRENT_PLATFORM, package])


# ---- list ----

def test_list_with_nothing_installed_is_only_the_count_line(env):
    r = run(["list"], env)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Found 0 installed command(s)\n", b"")
    r = run(["--json", "list"], env)
    assert r.stdout == b'{"type":"info","data":{"commands":[]}}\n'


def test_list_shows_installed_commands_and_commands_on_path_once(env, home, install, tmp_path):
    install("tolvane-widget", "2.1.0", "Widget tool")
    install("tolvane-painter", "10.4.1", "Paints")
    manual = tmp_path / "on-path"
    manual.mkdir()
    for name in ("tolvane-manual", "tolvane-widget"):
        (manual / name).write_text("#!/bin/sh\n")
        (manual / name).chmod(0o755)
    (manual / "tolvane").write_text("")  # the core itself names no command
    env["PATH"] = f"{manual}:{env['PATH']}"

    r = run(["list"], env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (
        "Command  Version  Description\n"
        "manual" + " " * 12 + "\n"
        "painter  10.4.1   Paints\n"
        "widget   2.1.0    Widget tool\n"
        "\n"
        "Found 3 installed command(s)\n")

    data = info_data(run(["--json", "list"], env).stdout)
    assert data == {"commands": [
        {"command": "manual", "description": None, "installed_version": None},
        {"command": "painter", "description": "Paints", "installed_version": "10.4.1"},
        {"command": "widget", "description": "Widget tool", "installed_version": "2.1.0"},
    ]}


def test_a_second_command_of_a_package_shows_under_its_first(env, install):
    install("tolvane-a", "1.0.0", "Pair", commands=["a", "b"])
    r = run(["list"], env)
    assert r.stdout.decode() == (
        "Command  Version  Description\n"
        "a        1.0.0    Pair\n"
        "   b" + " " * 14 + "\n"
        "\n"
        "Found 1 installed command(s)\n")
    data = info_data(run(["--json", "list"], env).stdout)
    assert data["commands"] == [{"associated_commands": ["b"], "command": "a", "description": "Pair",
                                 "installed_version": "1.0.0"}]


@pytest.mark.parametrize("filter_text, listed", [("dev", ["device", "devtool"]), ("Dev", []), ("", ["device", "devtool", "other"])])
def test_list_filter_is_a_case_sensitive_substring(env, install, filter_text, listed):
    for c in ("device", "devtool", "other"):
        install(f"tolvane-{c}", "1.0.0")
    data = info_data(run(["--json", "list", filter_text], env).stdout)
    assert [c["command"] for c in data["commands"]] == listed


def test_list_outdated_shows_only_installed_commands_with_a_newer_release(env, index_env, install, index, tmp_path):
    install("tolvane-current", "1.0.0")
    install("tolvane-newer", "1.0.0", "Newer")
    install("tolvane-beta", "2.0.0-beta.1")
    install("tolvane-rc", "1.0.0")
    install("tolvane-unknown", "1.0.0")
    install("tolvane-yanked", "1.0.0")
    manual = tmp_path / "on-path"
    manual.mkdir()
    (manual / "tolvane-manual").write_text("")
    index_env["PATH"] = f"{manual}:{index_env['PATH']}"
    # A pre-release is never offered (as `upgrade` would not install it), nor
    # a yanked version.
    index({"tolvane-current": ["1.0.0"], "tolvane-newer": ["1.0.0", "1.1.0", "1.2.0-rc.1"],
           "tolvane-beta": ["2.0.0"], "tolvane-rc": ["1.1.0-rc.1"], "tolvane-manual": ["9.0.0"]},
          yanked=[("tolvane-yanked", "2.0.0")])

    r = tv(["list", "--outdated"], index_env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (
        "Command  Version       Latest  Description\n"
        "beta     2.0.0-beta.1  2.0.0   \n"
        "newer    1.0.0         1.1.0   Newer\n"
        "\n"
        "Found 2 upgradeable command(s)\n")

    data = info_data(tv(["--json", "list", "--outdated", "e"], index_env).stdout)
    assert data == {"commands": [
        {"available_version": "2.0.0", "command": "beta", "description": None, "installed_version": "2.0.0-beta.1"},
        {"available_version": "1.1.0", "command": "newer", "description": "Newer", "installed_version": "1.0.0"}]}


def test_list_outdated_with_nothing_newer(index_env, install, index):
    install("tolvane-current", "1.0.0")
    index({"tolvane-current": ["1.0.0"]})
    r = tv(["list", "--outdated"], index_env)
    assert (r.returncode, r.stdout) == (0, b"Found 0 upgradeable command(s)\n")


def test_list_outdated_with_an_unknown_index_name_prints_nothing(env, install):
    install("tolvane-current", "1.0.0")
    r = run(["list", "--outdated", "--package-index-name", "nowhere"], env)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode().startswith("Error: ")


def test_list_without_outdated_never_contacts_the_index(env, install, index, index_server):
    install("tolvane-current", "1.0.0")
    index({"tolvane-current": ["2.0.0"]})
    assert tv(["list"], env).returncode == 0
    assert index_server.requests == []


@pytest.mark.parametrize("breakage, message", [
    ("status_500", "HTTP request to 'https://127.0.0.1:{port}/artifactory/tolvane/index/{platform}/tolvane-current' "
                   "was unsuccessful. Status code: 500 Internal Server Error"),
    ("unparseable", "Generic error from underlying registry backend"),
    ("untrusted", "HTTP Error "),
])
@pytest.mark.parametrize("json_mode", [False, True])
def test_list_outdated_ends_with_the_error_of_a_failing_index(index_env, install, index, index_server, index_root,
                                                              breakage, message, json_mode):
    install("tolvane-current", "1.0.0")
    index({"tolvane-current": ["2.0.0"]})
    if breakage == "status_500":
        index_server.forced[version_path(index_server, "tolvane-current")] = Forced(500, body=b"broken")
    elif breakage == "unparseable":
        index_root.joinpath(*SEGMENTS, CURRENT_PLATFORM, "tolvane-current").write_text("{not json\n")
    else:
        index_env["SSL_CERT_FILE"] = "/dev/null"
    r = tv((["--json"] if json_mode else []) + ["list", "--outdated"], index_env)
    assert r.returncode == 1
    assert r.stdout == b""
    err = r.stderr.decode()
    assert err.startswith("Error: " + message.format(port=index_server.port, platform=CURRENT_PLATFORM)), err


# ---- search ----

INDEX = {
    "tolvane": ["8.2.0"],
    "tolvane-alpha": ["1.3.0"],
    "tolvane-beta": ["1.0.0"],
    "tolvane-gamma": ["0.1.0"],
    "tolvane-newer": ["1.9.0"],
    "other-thing": ["1.0.0"],
}


@pytest.fixture
def searchable(install, index):
    install("tolvane-alpha", "1.2.0")
    install("tolvane-beta", "1.0.0")
    install("tolvane-newer", "2.0.0")
    install("tolvane-local", "1.0.0")  # installed, unknown to the index

    def do(core="8.2.0"):
        packages = dict(INDEX)
        packages["tolvane"] = [core]
        index(packages)
    return do


def test_search_lists_the_index_with_status_words(index_env, searchable):
    searchable()
    r = tv(["search"], index_env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (
        "Command  Installed  Latest  Status\n"
        "alpha    1.2.0      1.3.0   Upgradeable\n"
        "beta     1.0.0      1.0.0   Installed\n"
        "core                8.2.0   Not installed\n"
        "gamma               0.1.0   Not installed\n"
        "newer    2.0.0      1.9.0   Installed\n"
        "\n"
        "Found 5 installable command(s)\n")


def test_search_filter_and_the_core_notice(index_env, searchable):
    searchable(core="8.2.1")
    notice = "\nA new version of tolvane{} is available. Please run: tolvane self-upgrade\n"
    r = tv(["search", "a"], index_env)
    assert r.stdout.decode() == (
        "Command  Installed  Latest  Status\n"
        "alpha    1.2.0      1.3.0   Upgradeable\n"
        "beta     1.0.0      1.0.0   Installed\n"
        "gamma               0.1.0   Not installed\n"
        "\n"
        "Found 3 installable command(s)\n" + notice.format(""))
    r = tv(["search", "core"], index_env)
    assert r.stdout.decode() == (
        "Command  Installed  Latest  Status\n"
        "core                8.2.1   Not installed\n"
        "\n"
        "Found 1 installable command(s)\n" + notice.format(" (core)"))
    r = tv(["search", "nothing-matches"], index_env)
    assert r.stdout.decode() == "Found 0 installable command(s)\n" + notice.format("")


@pytest.mark.parametrize("core, notice", [("8.2.0", False), ("8.2.0+abc", True), ("8.1.0", False)])
def test_search_notice_only_for_a_newer_core(index_env, searchable, core, notice):
    searchable(core=core)
    out = tv(["search", "beta"], index_env).stdout.decode()
    assert ("A new version of tolvane" in out) == notice


def test_search_in_json_modes_has_records_and_no_notice(index_env, searchable):
    searchable(core="9.0.0")
    data = info_data(tv(["--json", "search", "a"], index_env).stdout)
    assert data == {"commands": [
        {"available_version": "1.3.0", "command": "alpha", "description": None, "installed_version": "1.2.0"},
        {"available_version": "1.0.0", "command": "beta", "description": None, "installed_version": "1.0.0"},
        {"available_version": "0.1.0", "command": "gamma", "description": None, "installed_version": None},
    ]}
    data = info_data(tv(["--json", "search", "core"], index_env).stdout)
    assert data == {"commands": [
        {"available_version": "9.0.0", "command": "core", "description": None, "installed_version": None}]}
    r = tv(["--json-pretty", "search"], index_env)
    assert json.loads(r.stdout)["type"] == "info"
    assert b"A new version" not in r.stdout


def test_search_gives_no_row_for_a_package_missing_from_the_summary(index_env, searchable, index_root):
    searchable()
    summary = index_root.joinpath(*SEGMENTS, CURRENT_PLATFORM, "index.json")
    body = json.loads(summary.read_text())
    del body["packages"]["tolvane-gamma"]
    summary.write_text(json.dumps(body))
    data = info_data(tv(["--json", "search", "gamma"], index_env).stdout)
    assert data == {"commands": []}


@pytest.mark.parametrize("breakage, first_line", [
    ("listing_500", "Error: Failed to get list of all packages in the package index"),
    ("summary_missing", "Error: HTTP request to 'https://127.0.0.1:{port}/artifactory/tolvane/index/{platform}/"
                        "index.json' was unsuccessful. Status code: 404 Not Found"),
    ("summary_broken", "Error: JSON Error "),
    ("summary_500", "Error: HTTP request to 'https://127.0.0.1:{port}/artifactory/tolvane/index/{platform}/"
                    "index.json' was unsuccessful. Status code: 500 Internal Server Error"),
])
@pytest.mark.parametrize("json_mode", [False, True])
def test_search_ends_with_the_error_of_a_failing_index(index_env, searchable, index_server, index_root, breakage,
                                                       first_line, json_mode):
    searchable()
    summary = index_root.joinpath(*SEGMENTS, CURRENT_PLATFORM, "index.json")
    base = "/artifactory/" + "/".join(SEGMENTS + [CURRENT_PLATFORM])
    if breakage == "listing_500":
        index_server.forced["/artifactory/api/storage/" + "/".join(SEGMENTS + [CURRENT_PLATFORM])] = Forced(500)
    elif breakage == "summary_missing":
        summary.unlink()
    elif breakage == "summary_broken":
        summary.write_text('{"packages": {"tolvane-alpha": {"latest_version": "one"}}}')
    else:
        index_server.forced[base + "/index.json"] = Forced(500, body=b"down")
    r = tv((["--json"] if json_mode else []) + ["search"], index_env)
    assert r.returncode == 1
    assert r.stdout == b""
    err = r.stderr.decode()
    assert err.startswith(first_line.format(port=index_server.port, platform=CURRENT_PLATFORM)), err


def test_json_lines_with_log_messages_on_stdout(index_env, searchable):
    searchable(core="9.0.0")
    for args in (["search"], ["list"], ["list", "--outdated"]):
        r = tv(["--json", "--log-level", "trace", "--log-output", "stdout"] + args, index_env)
        assert r.returncode == 0, r.stderr
        kinds = {m["type"] for m in lines_are_json(r.stdout)}
        assert "info" in kinds
