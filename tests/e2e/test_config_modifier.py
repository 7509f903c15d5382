"""`config modifier add|remove|list` against the real configuration file."""

import fcntl
import json
import os
import subprocess
import time

import pytest

from conftest import TOLVANE, run, run_at_once


def config_path(home):
    return home / "config" / "tolvane-core" / "config.json"


def ok(args, env):
    r = run(args, env)
    assert r.returncode == 0, r.stderr
    return r


def test_add_creates_the_file_with_one_modifier(env, home):
    r = ok(["config", "modifier", "add", "x", "--package-index-name", "idx"], env)
    assert r.stdout == b"" and r.stderr == b""
    assert config_path(home).read_text() == (
        '{\n  "modifiers": {\n    "x": {\n      "package_index_name": "idx"\n    }\n  },\n  "package_indexes": {}\n}'
    )


def test_add_existing_name_fails_and_keeps_the_file(env, home):
    ok(["config", "modifier", "add", "x", "--package-index-name", "idx"], env)
    before = config_path(home).read_bytes()
    r = run(["config", "modifier", "add", "x", "--package-index-name", "idx"], env)
    assert r.returncode == 1
    assert r.stderr.decode() == (
        f"Error: A modifier already exists with name 'x' in {config_path(home)}. "
        "Please remove it first if you want to use this name.\n"
    )
    assert config_path(home).read_bytes() == before


def test_remove_keeps_package_indexes_and_leaves_empty_map(env, home):
    path = config_path(home)
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps({
        "modifiers": {"x": {"package_index_name": "idx"}},
        "package_indexes": {"idx": {"type": "artifactory", "version": "1", "base_url": "https://a.example/", "path_segments": []}},
    }))
    before = json.loads(path.read_text())["package_indexes"]
    ok(["config", "modifier", "remove", "x"], env)
    after = json.loads(path.read_text())
    assert after["modifiers"] == {}
    assert after["package_indexes"].keys() == before.keys()


@pytest.mark.parametrize("with_file", [False, True])
def test_remove_missing_name(env, home, with_file):
    if with_file:
        ok(["config", "modifier", "add", "y", "--package-index-name", "idx"], env)
    before = config_path(home).read_bytes() if with_file else None
    r = run(["config", "modifier", "remove", "x"], env)
    assert r.returncode == 1
    assert r.stderr.decode() == f"Error: No modifier found with name 'x' in {config_path(home)}\n"
    assert (config_path(home).read_bytes() if with_file else None) == before
    assert config_path(home).exists() == with_file


# Each edit reads the file, changes its copy and renames it into place: run
# at the same time, every one must land (none may replace another's copy).
@pytest.mark.parametrize("edit", ["add", "resolve", "add_and_remove"])
def test_edits_at_the_same_time_all_land(env, home, edit):
    names = [f"m{i:02d}" for i in range(20)]
    if edit == "add_and_remove":
        for name in names[:10]:
            ok(["config", "modifier", "add", name, "--package-index-name", "idx"], env)
    commands = []
    for i, name in enumerate(names):
        if edit == "resolve":  # a modifier missing from the file is written from the environment
            commands.append((["+" + name, "--version"], {"TOLVANE_PACKAGE_INDEX_NAME": "idx"}))
        elif edit == "add_and_remove" and i < 10:
            commands.append((["config", "modifier", "remove", name], {}))
        else:
            commands.append((["config", "modifier", "add", name, "--package-index-name", "idx"], {}))
    for status, stderr in run_at_once(commands, env):
        assert status == 0, stderr
    expected = names[10:] if edit == "add_and_remove" else names
    assert sorted(json.loads(config_path(home).read_text())["modifiers"]) == expected


def read_until(stream, marker, seconds=30):
    """What `stream` gives until `marker` appears (or `seconds` pass)."""
    os.set_blocking(stream.fileno(), False)
    data = b""
    deadline = time.monotonic() + seconds
    while marker not in data and time.monotonic() < deadline:
        data += stream.read() or b""
        time.sleep(0.05)
    return data


# An edit that finds the configuration's edit lock taken says so after about
# a second, naming the holder, while it still waits; then it lands. A
# command tells it as the store tells its waits (standard error in text
# mode, a "log" message in the JSON modes); a modifier written at start-up,
# before any output exists, on standard error.
@pytest.mark.parametrize("args, extra, told_on", [
    (["config", "modifier", "add", "x", "--package-index-name", "idx"], {}, "stderr"),
    (["--json", "config", "modifier", "add", "x", "--package-index-name", "idx"], {}, "stdout"),
    (["+x", "--version"], {"TOLVANE_PACKAGE_INDEX_NAME": "idx"}, "stderr"),
])
def test_an_edit_waiting_for_the_lock_says_so_and_lands(env, home, args, extra, told_on):
    path = config_path(home)
    path.parent.mkdir(parents=True)
    told = f"Waiting for the configuration's lock, held by process {os.getpid()}".encode()
    with open(f"{path}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        waiter = subprocess.Popen([str(TOLVANE), *args], env={**env, **extra}, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            seen = read_until(getattr(waiter, told_on), told)
            assert told in seen, seen
            assert waiter.poll() is None  # still waiting
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
    out, err = waiter.communicate(timeout=60)
    assert waiter.returncode == 0, err
    if told_on == "stdout":
        messages = [json.loads(line) for line in (seen + out).decode().splitlines()]
        assert [m["type"] for m in messages if "Waiting for" in json.dumps(m)] == ["log"], messages
        assert err == b""
    else:
        assert (seen + err).decode().count("Waiting for") == 1
    assert json.loads(path.read_text())["modifiers"]["x"] == {"package_index_name": "idx"}


def test_messages_show_a_path_that_is_not_utf8_with_replacement_characters(env, tmp_path):
    home = tmp_path / "h\udcffome"
    env = {**env, "TOLVANE_HOME": bytes(home)}
    ok(["config", "modifier", "add", "x", "--package-index-name", "idx"], env)
    shown = str(config_path(tmp_path / "h\ufffdome"))
    r = run(["config", "modifier", "add", "x", "--package-index-name", "idx"], env)
    assert r.stderr.decode() == (f"Error: A modifier already exists with name 'x' in {shown}. "
                                 "Please remove it first if you want to use this name.\n")
    r = run(["config", "modifier", "remove", "y"], env)
    assert r.stderr.decode() == f"Error: No modifier found with name 'y' in {shown}\n"


def test_list_text_and_json_in_name_order(env, home):
    ok(["config", "modifier", "add", "b", "--package-index-name", "idx2"], env)
    ok(["config", "modifier", "add", "a", "--package-index-name", "idx1"], env)
    text = ok(["config", "modifier", "list"], env).stdout.decode()
    assert text == (
        "configs:\n"
        "  - name: a\n    config:\n      package_index_name: idx1\n"
        "  - name: b\n    config:\n      package_index_name: idx2\n"
    )
    line = ok(["--json", "config", "modifier", "list"], env).stdout
    assert line == (
        b'{"type":"info","data":{"configs":[{"config":{"package_index_name":"idx1"},"name":"a"},'
        b'{"config":{"package_index_name":"idx2"},"name":"b"}]}}\n'
    )
    bare = ok(["--json", "--skip-overhead", "config", "modifier", "list"], env).stdout
    assert json.loads(bare)["configs"][0]["name"] == "a"


def test_list_without_file(env):
    assert ok(["config", "modifier", "list"], env).stdout == b"configs: []\n"
    assert ok(["--json", "config", "modifier", "list"], env).stdout == b'{"type":"info","data":{"configs":[]}}\n'


def test_unreadable_file_is_reported_unchanged(env, home):
    path = config_path(home)
    path.parent.mkdir(parents=True)
    path.write_text("{")
    for args in (["list"], ["add", "x", "--package-index-name", "i"], ["remove", "x"]):
        r = run(["config", "modifier", *args], env)
        assert r.returncode == 1
        assert r.stderr.startswith(b"Error: EOF while parsing an object at line 1 column 1"), r.stderr
    assert path.read_text() == "{"


def test_legacy_modifier_listing(env, home):
    path = config_path(home)
    path.parent.mkdir(parents=True)
    path.write_text('{"modifiers":{"old":{"package_index_url":"https://g.example/x","git_fetch_with_cli":true}}}')
    text = ok(["config", "modifier", "list"], env).stdout.decode()
    assert text == (
        "configs:\n  - name: old\n    config:\n"
        "      package_index_url: https://g.example/x\n      git_fetch_with_cli: true\n"
    )


def write_legacy_url(home, url):
    path = config_path(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"modifiers": {"legacy": {"package_index_url": url}, "m": {"package_index_name": "i"}}}))


@pytest.mark.parametrize("url, written", [
    ("https://B\u00dcCHER.example/artifactory", "https://xn--bcher-kva.example/artifactory"),
    ("https://\uff27\uff2f.example\u3002com/x", "https://go.example.com/x"),
    ("https://xn--bcher-kva.example/a", "https://xn--bcher-kva.example/a"),
])
def test_rewrite_keeps_an_international_host(env, home, url, written):
    write_legacy_url(home, url)
    ok(["config", "modifier", "add", "x", "--package-index-name", "idx"], env)
    stored = json.loads(config_path(home).read_text())
    assert stored["modifiers"]["legacy"] == {"package_index_url": written}


@pytest.mark.parametrize("url", ["https://xn--a.example/", "https://a\ufdd0.example/", "https://\u00ad/"])
def test_invalid_international_host_fails_the_load(env, home, url):
    write_legacy_url(home, url)
    before = config_path(home).read_bytes()
    r = run(["config", "modifier", "list"], env)
    assert r.returncode == 1
    assert b"data did not match any variant of untagged enum ModifierConfig" in r.stderr
    assert config_path(home).read_bytes() == before


@pytest.mark.parametrize("url, loads", [("https://Plain.Example/a", False), ("https://b\u00fccher.example/", True)])
def test_only_international_hosts_load_the_module(env, home, url, loads):
    # A modifier run reads the configuration before launching anything; an
    # ASCII host must not pull in the package module or ICU.
    write_legacy_url(home, url)
    env["LD_DEBUG"] = "files"
    r = run(["+m", "--version"], env)
    assert r.returncode == 0, r.stderr
    assert (b"libtolvane-package-" in r.stderr) == loads
    assert (b"libicuuc.so" in r.stderr) == loads
