"""Text that comes from a package or a package index cannot drive the
terminal: in text mode its control characters (C0, DEL, C1, and so the
escape sequences they start) are shown as U+FFFD, on a terminal and through
a pipe alike; the JSON modes carry the characters unchanged (escaped by
JSON)."""

import fcntl
import json
import os
import pty
import struct
import subprocess
import termios

import pytest

from conftest import TOLVANE, drain_pty, run
from index_fixtures import write_core_config
from index_server import Forced
from offline_fixtures import IndexPackage, write_index_tree
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package

HOSTILE = "\x1b[31mred\x1b[0m \x1b]0;title\x07 \x08\x7f \u009b2J tab\there\r\nnext"
# Each control character of HOSTILE, as UTF-8 bytes.
CONTROLS = [b"\x1b", b"\x07", b"\x08", b"\x7f", "\u009b".encode(), b"\t", b"\r"]
SHOWN = "\ufffd[31mred\ufffd[0m \ufffd]0;title\ufffd \ufffd\ufffd \ufffd2J tab\ufffdhere\ufffd\ufffdnext".encode()
SEGMENTS = ["tolvane", "index"]
REPLACEMENT = "\ufffd".encode()


def script(name):
    return PayloadFile(f"#!/bin/sh\necho {name}\n".encode(), 0o755)


def on_terminal(args, env):
    """Runs the binary with both streams on one pseudo-terminal; returns
    (terminal bytes, status)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 200, 0, 0))
    p = subprocess.Popen([str(TOLVANE), *args], stdin=slave, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    term = drain_pty(master)
    p.wait(timeout=60)
    return term, p.returncode


def without_own_styling(term):
    """The terminal bytes without the program's own bold headers, colours and
    line ends (a terminal turns "\\n" into "\\r\\n")."""
    for own in (b"\x1b[1m", b"\x1b[0m", b"\r\n"):
        term = term.replace(own, b"\n" if own == b"\r\n" else b"")
    return term


def assert_no_controls(data):
    for c in CONTROLS:
        assert c not in data, (c, data)


@pytest.fixture
def installed(env, tmp_path):
    tarball = build_package(tmp_path / "t" / "tolvane-widget.tar.gz", "tolvane-widget", "1.0.0",
                            files={"bin/tolvane-widget": script("widget")}, description=HOSTILE)
    r = run(["install", "--tarball", str(tarball)], env)
    assert r.returncode == 0, r.stderr


def test_list_through_a_pipe_shows_a_description_visibly(env, installed):
    r = run(["list"], env)
    assert r.returncode == 0, r.stderr
    assert_no_controls(r.stdout.replace(b"\n", b""))
    assert b"widget   1.0.0    " + SHOWN + b"\n" in r.stdout


def test_list_on_a_terminal_shows_a_description_visibly(env, installed):
    term, status = on_terminal(["list"], dict(env, TERM="xterm"))
    assert status == 0, term
    shown = without_own_styling(term)
    assert_no_controls(shown.replace(b"\n", b""))
    assert SHOWN in shown


@pytest.mark.parametrize("flag", ["--json", "--json-pretty"])
def test_json_modes_carry_the_description_unchanged(env, installed, flag):
    r = run([flag, "list"], env)
    assert r.returncode == 0, r.stderr
    assert b"\x1b" not in r.stdout  # escaped by JSON
    data = json.loads(r.stdout)["data"]
    assert data["commands"][0]["description"] == HOSTILE


@pytest.fixture
def hostile_index(home, index_root, index_server, tmp_path):
    """An index offering a command whose name holds an escape sequence."""
    name = "tolvane-ev\x1b[2Jil"
    tarball = build_package(tmp_path / "t" / "evil.tar.gz", name, "1.0.0", files={f"bin/{name}": script("x")})
    write_index_tree(index_root.joinpath(*SEGMENTS), [IndexPackage(name, "1.0.0", CURRENT_PLATFORM, tarball)])
    write_core_config(home, {"test": (index_server.base_url, SEGMENTS)})


def test_search_shows_names_from_the_index_visibly(index_env, hostile_index):
    r = run(["search", "--package-index-name", "test"], index_env)
    assert r.returncode == 0, r.stderr
    assert_no_controls(r.stdout.replace(b"\n", b""))
    assert b"ev" + REPLACEMENT + b"[2Jil  " in r.stdout
    term, status = on_terminal(["search", "--package-index-name", "test"], dict(index_env, TERM="xterm"))
    assert status == 0, term
    assert_no_controls(without_own_styling(term).replace(b"\n", b""))
    data = json.loads(run(["--json", "search", "--package-index-name", "test"], index_env).stdout)["data"]
    assert [c["command"] for c in data["commands"]] == ["ev\x1b[2Jil"]


def test_an_error_quoting_a_server_answer_shows_it_visibly(home, index_env, index_root, index_server):
    write_core_config(home, {"test": (index_server.base_url, SEGMENTS)})
    index_server.forced["/artifactory/" + "/".join([*SEGMENTS, CURRENT_PLATFORM, "tolvane-x"])] = Forced(
        500, body=HOSTILE.encode())
    r = run(["install", "x", "--package-index-name", "test"], index_env)
    assert r.returncode == 1
    # The server's bytes are made visible; its line break (CR LF) stays one,
    # indented as the report's lines are.
    assert SHOWN.replace(REPLACEMENT * 2 + b"next", b"\n    next") in r.stderr
    assert_no_controls(r.stderr.replace(b"\n", b""))


def test_an_error_quoting_a_manifest_field_shows_it_visibly(env, tmp_path):
    tarball = build_package(tmp_path / "t" / "bad.tar.gz", "tolvane-bad", "1.0.0",
                            files={"bin/tolvane-bad": script("bad")}, platform="x86_64-\x1b[2J-linux-gnu")
    r = run(["install", "--tarball", str(tarball)], env)
    assert r.returncode == 1
    assert REPLACEMENT + b"[2J" in r.stderr
    assert_no_controls(r.stderr.replace(b"\n", b""))


@pytest.mark.parametrize("args", [
    ["--log-level", "\x1b]0;PWNED\x07\x1b[2J", "list"],
    ["--bogus-\x1b[31m", "list"],
    ["list", "--bogus-\x1b[31m\x9b2J"],
    ["config", "package-index", "add", "x", "https://h.invalid:99999/\x1b[2J\x07"],
], ids=["possible value", "unknown option", "unknown option of a command", "invalid value"])
def test_a_usage_error_shows_an_echoed_value_visibly(env, args):
    r = run(args, env)
    assert r.returncode == 2
    assert r.stderr.startswith(b"error: ")
    assert_no_controls(r.stderr)
    assert REPLACEMENT in r.stderr
