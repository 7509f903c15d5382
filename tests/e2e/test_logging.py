"""Logging of a run: the log file, its start-up line, levels, outputs and rotation."""

import json
import os
import pty
import re
import shutil
import subprocess

import pytest

from conftest import TOLVANE, drain_pty, run
from test_launcher import install_command

LINE = re.compile(r"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)\] \[(\d+)\] (TRACE|DEBUG|INFO|WARN|ERROR) - \[([^\]]*)\] (.*)$")
STARTUP = re.compile(r"^tolvane \(version = [^,]+, platform = [^,]+, classification = (?:\(unknown\)|[^)]+)\) invoked with (.*)$")


def log_lines(home, name="tolvane"):
    return (home / "logs" / f"{name}.log").read_text().splitlines()


@pytest.fixture
def widget(home, env, tmp_path):
    install_command(home, "widget")
    env["TV_REPORT"] = str(tmp_path / "report")


def test_startup_event_is_the_first_line_of_the_run(home, env, widget):
    assert run(["widget", "list", "--all"], env).returncode == 0
    lines = log_lines(home)
    m = LINE.match(lines[0])
    assert m, lines[0]
    assert m.group(3, 4) == ("INFO", "tolvane_common::logger")
    s = STARTUP.match(m.group(5))
    assert s and s.group(1) == "widget list --all "


def test_runs_append_to_the_same_file(home, env, widget):
    for _ in range(2):
        assert run(["widget"], env).returncode == 0
    lines = log_lines(home)
    assert len(lines) == 2 and all(STARTUP.match(LINE.match(l).group(5)) for l in lines)


def test_launcher_exit_keeps_every_line_logged_before_it(home, env, widget):
    env["TV_MODE"] = "exit 2"
    assert run(["--log-level", "debug", "widget"], env).returncode == 2
    lines = log_lines(home)
    debug = [LINE.match(l) for l in lines if LINE.match(l).group(3) == "DEBUG"]
    assert any(m.group(4) == "tolvane" and m.group(5) == (
        f"Setting environment variable TOLVANE_EXEC_PATH to {os.path.realpath(TOLVANE)} for subcommand `widget`")
        for m in debug), lines


@pytest.mark.parametrize("options, lines_expected", [
    ([], 1),
    (["--log-level", "off"], 0),
    (["--log-level", "warn"], 0),
    (["--log-level", "TRACE"], 2),
])
def test_level_decides_what_reaches_the_file(home, env, widget, options, lines_expected):
    assert run([*options, "widget"], env).returncode == 0
    # The file is created and opened even when nothing passes the level.
    assert len(log_lines(home)) == lines_expected


def test_stdout_output_alone_writes_no_file_and_shows_lines_on_stderr(home, env, widget):
    r = run(["--log-output", "stdout", "widget"], env)
    assert r.returncode == 0
    assert not (home / "logs").exists()
    assert r.stdout == b""
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1 and STARTUP.match(LINE.match(lines[0]).group(5))


def test_visible_display_shows_log_lines_on_the_terminal(home, env, widget):
    env["TERM"] = "xterm"
    master, slave = pty.openpty()
    p = subprocess.Popen([str(TOLVANE), "--log-output", "stdout", "widget"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    term = drain_pty(master)
    out = p.stdout.read()
    p.stdout.close()
    assert p.wait(timeout=30) == 0
    assert out == b""
    text = term.decode()
    assert re.search(r"\] INFO - \[tolvane_common::logger\] tolvane \(version = .* invoked with --log-output stdout "
                     r"widget \r\n", text), text


def test_both_outputs_with_duplicates(home, env, widget):
    r = run(["--log-output", "file", "--log-output", "file", "--log-output", "stdout", "widget"], env)
    assert r.returncode == 0
    assert len(log_lines(home)) == 1
    assert len(r.stderr.decode().splitlines()) == 1


def test_json_mode_sends_log_messages_on_stdout(home, env, widget):
    r = run(["--json", "--log-output", "stdout", "widget"], env)
    assert r.returncode == 0
    assert r.stderr == b""
    messages = [json.loads(l) for l in r.stdout.decode().splitlines()]
    assert len(messages) == 1
    assert messages[0]["type"] == "log"
    data = messages[0]["data"]
    assert list(data) == ["level", "message", "timestamp"]
    assert data["level"] == "INFO" and STARTUP.match(data["message"])
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", data["timestamp"])


def test_json_skip_overhead_prints_no_log_messages(home, env, widget):
    r = run(["--json", "--skip-overhead", "--log-output", "stdout", "widget"], env)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


@pytest.mark.parametrize("exe_name, log_name", [("tolvane.bin", "tolvane"), ("a.b.c", "a")])
def test_log_file_is_named_after_the_executable(home, env, widget, tmp_path, exe_name, log_name):
    copy_dir = tmp_path / "copy"
    copy_dir.mkdir()
    shutil.copy2(TOLVANE, copy_dir / exe_name)
    assert run(["widget"], env, binary=copy_dir / exe_name).returncode == 0
    assert [p.name for p in (home / "logs").iterdir()] == [f"{log_name}.log"]


def test_file_at_the_limit_is_rotated_before_the_first_line(home, env, widget):
    logs = home / "logs"
    logs.mkdir()
    with open(logs / "tolvane.log", "wb") as f:
        f.truncate(10_485_760)  # sparse
    for n in range(5):
        (logs / f"tolvane.{n}.log").write_text(f"old {n}\n")
    assert run(["widget"], env).returncode == 0
    assert os.path.getsize(logs / "tolvane.0.log") == 10_485_760
    assert [(logs / f"tolvane.{n}.log").read_text() for n in range(1, 5)] == [f"old {n}\n" for n in range(4)]
    assert len(log_lines(home)) == 1


def test_file_below_the_limit_is_appended_to(home, env, widget):
    logs = home / "logs"
    logs.mkdir()
    with open(logs / "tolvane.log", "wb") as f:
        f.truncate(10_485_759)
    assert run(["widget"], env).returncode == 0
    assert not (logs / "tolvane.0.log").exists()
    assert os.path.getsize(logs / "tolvane.log") > 10_485_760


def test_unwritable_log_file_ends_the_run(home, env, widget):
    logs = home / "logs"
    logs.mkdir()
    (logs / "tolvane.log").write_text("")
    (logs / "tolvane.log").chmod(0o444)
    if os.access(logs / "tolvane.log", os.W_OK):
        pytest.skip("running with privileges that ignore file permissions")
    r = run(["widget"], env)
    assert r.returncode == 1
    assert r.stderr.decode() == (
        f"Error: Failed to set up file logger in {logs / 'tolvane.log'}: Permission denied (os error 13)\n")


def test_logs_folder_blocked_by_a_file_ends_the_run(home, env, widget, tmp_path):
    (home / "logs").write_text("not a folder")
    r = run(["widget"], env)
    assert r.returncode == 1
    assert r.stderr.decode() == "Error: File exists (os error 17)\n"
    assert not (tmp_path / "report").exists()


def test_outside_text_in_a_log_line_neither_breaks_it_nor_carries_an_escape(home, env):
    forged = "[2026-01-01T00:00:00.000Z] [1] ERROR - [forged] Caused by: nothing"
    run(["--log-level", "trace", "\x1b[31mcmd\x07", f"x\n{forged}"], env)
    raw = (home / "logs" / "tolvane.log").read_bytes()
    assert b"\x1b" not in raw and b"\x07" not in raw
    lines = raw.decode().splitlines()
    assert all(LINE.match(line) for line in lines), lines
    assert not any("[forged]" in line and line.startswith("[2026-01-01") for line in lines)
    s = STARTUP.match(LINE.match(lines[0]).group(5))
    assert s and s.group(1) == "--log-level trace \\u{1b}[31mcmd\\u{7} x\\n" + forged + " "
