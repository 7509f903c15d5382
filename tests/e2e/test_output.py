"""The output side end to end, through the test driver: JSON protocol bytes,
skip-overhead rules, concurrent writers, a closed standard output, and the
progress display in a real pseudo-terminal."""

import fcntl
import json
import os
import pty
import re
import shlex
import shutil
import struct
import subprocess
import termios
import time

import pytest

from conftest import BUILD, drain_pty

DRIVER = BUILD / "tests" / "tolvane-output-driver"

KINDS_COMPACT = (
    '{"type":"task_begin","data":{"task":{"id":"2f0c9a4e7b1d4c3a9e8f7a6b5c4d3e2f","description":"Uninstall packages","name":"uninstall_packages","data":null}}}\n'
    '{"type":"task_progress","data":{"task":{"id":"2f0c9a4e7b1d4c3a9e8f7a6b5c4d3e2f","description":"Uninstall packages","name":"uninstall_packages","data":null},"progress":{"progressPercentage":100}}}\n'
    '{"type":"task_end","data":{"task":{"id":"2f0c9a4e7b1d4c3a9e8f7a6b5c4d3e2f","description":"Uninstall packages","name":"uninstall_packages","data":null},"message":null,"result":"success","error":null}}\n'
    '{"type":"info","data":{"commands":[]}}\n'
    '{"type":"log","data":{"level":"INFO","message":"Unpacking","timestamp":"2026-01-15T09:30:00.123Z"}}\n'
    '{"type":"batch_begin","data":{"batch":{"id":"7","data":null}}}\n'
    '{"type":"batch_end","data":{"batch":{"id":"7","data":null},"message":null,"result":"fail","error":{"code":3,"description":"Failed to uninstall"}}}\n'
)


def clean_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    env.update(extra)
    return env


def drive(*args, env=None, **kw):
    argv = [str(DRIVER), *args]
    return subprocess.run(argv, env=env or clean_env(), capture_output=True, timeout=60, **kw)


def pretty_of(compact_lines):
    """The pretty form of each compact line, from an independent writer."""
    return "".join(
        json.dumps(json.loads(line), indent=2, ensure_ascii=False) + "\n" for line in compact_lines.splitlines()
    )


def test_seven_kinds_exact_bytes():
    r = drive("--json", "kinds")
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.decode() == KINDS_COMPACT
    r = drive("--json-pretty", "kinds")
    assert r.stdout.decode() == pretty_of(KINDS_COMPACT)
    assert '"data": {\n      "commands": []\n    }' not in r.stdout.decode()  # info data is not nested deeper
    assert '  "data": {\n    "commands": []\n  }\n}\n' in r.stdout.decode()


@pytest.mark.parametrize(
    "flags,expected",
    [
        (["--json", "--skip-overhead"], '{"commands":[]}\n'),
        (["--json-pretty", "--skip-overhead"], '{\n  "commands": []\n}\n'),
    ],
)
def test_skip_overhead_prints_only_info_data(flags, expected):
    r = drive(*flags, "kinds")
    assert r.returncode == 0
    assert r.stdout.decode() == expected


def test_skip_overhead_tasks_print_nothing_at_all():
    r = drive("--json", "--skip-overhead", "begin", "n", "D", "progress", "10", "x", "complete")
    assert r.returncode == 0 and r.stdout == b"" and r.stderr == b""


@pytest.mark.parametrize(
    "flags,expected",
    [
        ([], b"abc\n"),
        (["--skip-overhead"], b"abc\n"),
        (["--json"], b'{"type":"info","data":"abc"}\n'),
        (["--json-pretty"], b'{\n  "type": "info",\n  "data": "abc"\n}\n'),
        (["--json", "--skip-overhead"], b'"abc"\n'),
        (["--json-pretty", "--skip-overhead"], b'"abc"\n'),
    ],
)
def test_write_text_in_each_mode(flags, expected):
    r = drive(*flags, "text", "abc")
    assert r.returncode == 0
    assert r.stdout == expected


def test_records_keep_their_order_except_in_skip_overhead():
    record = '{"configs":[{"name":"n","config":{"z":1,"a":2}}]}'
    assert drive("--json", "record", record).stdout == (record + "\n").encode()
    r = drive("--json", "--skip-overhead", "record", record, "info", "null", "info", '{"b":{"y":1,"x":2},"a":[]}')
    assert r.stdout == b'{"configs":[{"config":{"a":2,"z":1},"name":"n"}]}\nnull\n{"a":[],"b":{"x":2,"y":1}}\n'


def test_string_escapes_stay_on_one_line():
    text = 'a"b\\c/d\te\nf\x01\x7fé'
    r = drive("--json", "text", text)
    assert r.stdout == ('{"type":"info","data":"a\\"b\\\\c/d\\te\\nf\\u0001\x7fé"}\n').encode()


def test_invalid_utf8_becomes_replacement_character():
    r = drive("--json", "begin", b"n\xff", b"Bad \xc3 text", "text", b"x\xfey", "complete")
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.decode("utf-8").splitlines()]
    assert lines[0]["data"]["task"]["description"] == "Bad \ufffd text"
    assert lines[0]["data"]["task"]["name"] == "n\ufffd"
    assert lines[1] == {"type": "info", "data": "x\ufffdy"}


def test_task_messages_in_json_mode():
    r = drive(
        "--json",
        "begin", "install_packages", "Install packages",
        "progress", "50", "Downloading",
        "update", '{"state":"s","step":2}',
        "finish", "",
        "begin", "b", "B", "complete",
        "begin", "c", "C", "finish", "all done",
    )
    assert r.returncode == 0 and r.stderr == b""
    msgs = [json.loads(line) for line in r.stdout.decode().splitlines()]
    assert [m["type"] for m in msgs] == ["task_begin", "task_progress", "task_progress", "task_end"] + [
        "task_begin", "task_end"] * 2
    task = msgs[0]["data"]["task"]
    assert list(task) == ["id", "description", "name", "data"]
    assert re.fullmatch(r"[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}", task["id"])
    assert task["name"] == "install_packages" and task["description"] == "Install packages"
    assert msgs[1]["data"]["progress"] == {"progressPercentage": 50, "description": "Downloading"}
    assert msgs[2]["data"]["progress"] == {"step": 2, "state": "s"}
    assert msgs[3]["data"] == {"task": task, "message": None, "result": "success", "error": None}
    assert msgs[5]["data"]["message"] is None  # complete_task in the JSON modes
    assert msgs[7]["data"]["message"] == "all done"
    assert msgs[4]["data"]["task"]["id"] != task["id"]


def test_unfinished_task_writes_nothing_more_in_json_mode():
    r = drive("--json", "begin", "n", "D", "drop")
    assert [json.loads(line)["type"] for line in r.stdout.decode().splitlines()] == ["task_begin"]
    assert r.stderr == b""


def test_concurrent_writers_never_interleave():
    r = drive("--json", "flood", "8", "1000")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().split("\n")
    assert lines[-1] == ""
    seen = {t: -1 for t in range(8)}
    for line in lines[:-1]:
        msg = json.loads(line)
        data = msg["data"]
        assert msg["type"] == "info"
        assert data["seq"] == seen[data["thread"]] + 1
        seen[data["thread"]] = data["seq"]
    assert all(v == 999 for v in seen.values())


@pytest.mark.parametrize("flags", [["--json"], ["--json-pretty"]])
def test_closed_stdout_is_an_internal_error(flags):
    rfd, wfd = os.pipe()
    os.close(rfd)
    try:
        r = subprocess.run(
            [str(DRIVER), *flags, "text", "abc"], stdout=wfd, stderr=subprocess.PIPE, env=clean_env(), timeout=60
        )
    finally:
        os.close(wfd)
    assert r.returncode == 101
    assert r.stderr.decode().startswith("Failed to serialize and write object to stream: ")
    assert "Broken pipe" in r.stderr.decode()


def test_module_digest_through_dlopen(tmp_path):
    f = tmp_path / "abc"
    f.write_bytes(b"abc")
    r = drive("sha256", str(f))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
    r = drive("sha256", str(tmp_path / "missing"))
    assert r.returncode == 1
    assert b"No such file or directory" in r.stderr


# --- The progress display on a terminal ---------------------------------------


def run_on_pty(args, env, cols=100, rows=24):
    """Runs the driver with standard error on a pseudo-terminal and standard
    output on a pipe. Returns (terminal bytes, stdout bytes, status)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    p = subprocess.Popen([str(DRIVER), *args], stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    term = drain_pty(master)
    out = p.stdout.read()
    p.stdout.close()
    p.wait(timeout=30)
    return term, out, p.returncode


BAR_ACTIONS = ["begin", "t", "Task one", "println", "above", "warn", "disk full", "progress", "50", "half",
               "finish", "done", "text", "plain"]


@pytest.mark.parametrize(
    "extra",
    [
        {"NO_COLOR": ""},
        {"NO_COLOR": "1"},
        {"TERM": "dumb"},
        {},  # TERM unset
        {"TERM": b"xterm\xff"},
    ],
    ids=["no-color-empty", "no-color-set", "term-dumb", "term-unset", "term-not-utf8"],
)
def test_hidden_display_draws_nothing(extra):
    env = {k: v for k, v in clean_env().items()}
    env.update(extra)
    term, out, rc = run_on_pty(BAR_ACTIONS + ["mode"], env)
    assert rc == 0
    assert term == b""
    assert out == b"plain\nhidden\n"


def test_hidden_when_stderr_is_no_terminal():
    r = drive(*BAR_ACTIONS, env=clean_env(TERM="xterm"))
    assert r.returncode == 0
    assert r.stderr == b""
    assert r.stdout == b"plain\n"


def test_no_color_that_is_not_utf8_counts_as_absent():
    env = clean_env(TERM="xterm")
    env["NO_COLOR"] = b"\xff"
    term, out, rc = run_on_pty(["mode"], env)
    assert out == b"text\n"


def frames(term):
    """Frames written on the terminal: each redraw starts by moving up."""
    return re.split(rb"\x1b\[\d+A\r\x1b\[J", term)


def test_bars_redraw_below_printed_lines():
    term, out, rc = run_on_pty(BAR_ACTIONS, clean_env(TERM="xterm"))
    assert rc == 0 and out == b"plain\n"
    text = term.decode()
    assert text.startswith("[00:00:00] \x1b[34m------\x1b[0m   0% [Task one] Starting\r\n")
    assert "\x1b[1A\r\x1b[Jabove\r\n[00:00:00] \x1b[34m------\x1b[0m   0% [Task one] Starting\r\n" in text
    # The warning's word is plain: standard output is no terminal.
    assert "\x1b[1A\r\x1b[JWarning: disk full\r\n[00:00:00] " in text
    assert text.endswith("\x1b[1A\r\x1b[J[00:00:00] \x1b[32m######\x1b[0m 100% [Task one] done\r\n")


def test_warning_yellow_when_colours_forced_for_stdout():
    term, _, _ = run_on_pty(["begin", "t", "T", "warn", "disk full"], clean_env(TERM="xterm", CLICOLOR_FORCE="1"))
    assert b"\x1b[33mWarning\x1b[0m: disk full\r\n" in term


def test_ticker_redraws_until_the_task_ends():
    term, _, _ = run_on_pty(
        ["begin", "t", "T", "sleep", "1300", "finish", "done", "sleep", "400"], clean_env(TERM="xterm")
    )
    fs = frames(term)
    # A redraw every 100 ms while running (13 expected; slack for a busy
    # machine); the elapsed time moves on.
    assert len(fs) >= 6
    assert b"[00:00:01]" in term
    # Nothing after the finishing frame, though the program lived on.
    assert re.fullmatch(rb"\[00:00:0[1-3]\] \x1b\[32m######\x1b\[0m 100% \[T\] done\r\n", fs[-1]), fs[-1]


def test_redraws_are_rate_limited():
    start = time.monotonic()
    term, _, _ = run_on_pty(["begin", "t", "T", "spin", "3000", "1000", "finish", "done"], clean_env(TERM="xterm"))
    elapsed = time.monotonic() - start
    # A burst of 20, then 20 a second, plus the forced first and last frames.
    assert len(frames(term)) <= 20 + 20 * elapsed + 2


def test_discarded_task_drawn_full_with_running_colours():
    term, _, _ = run_on_pty(["begin", "t", "T", "progress", "30", "working", "drop"], clean_env(TERM="xterm"))
    assert frames(term)[-1] == b"[00:00:00] \x1b[36m######\x1b[0m 100% [T] working\r\n"


def test_message_cut_at_terminal_width():
    long = "m" * 200
    term, _, _ = run_on_pty(["begin", "t", "T", "progress", "0", long, "finish", long], clean_env(TERM="xterm"),
                            cols=60)
    last = frames(term)[-1].decode()
    visible = re.sub(r"\x1b\[[0-9;]*m", "", last).rstrip("\r\n")
    assert len(visible) == 60
    assert visible.startswith("[00:00:00] ###### 100% [T] mmm")


def run_on_terminal(args, env, cols=100, rows=24):
    """Runs the driver as in a person's shell: standard output and standard
    error on one pseudo-terminal. Returns (terminal bytes, status)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    p = subprocess.Popen([str(DRIVER), *args], stdin=slave, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    term = drain_pty(master)
    p.wait(timeout=30)
    return term, p.returncode


def on_terminals(args, how, cols=100):
    """The terminal bytes of a run: "terminal" with both streams on it,
    "forced" with standard error only and CLICOLOR_FORCE=1, "stderr-only"
    with standard output a pipe."""
    if how == "terminal":
        term, rc = run_on_terminal(args, clean_env(TERM="xterm"), cols=cols)
    else:
        extra = {"CLICOLOR_FORCE": "1"} if how == "forced" else {}
        term, _, rc = run_on_pty(args, clean_env(TERM="xterm", **extra), cols=cols)
    assert rc == 0
    return term


BAR_HEAD = b"[00:00:00] \x1b[34m------\x1b[0m   0% "
GREEN_DOWNLOADING = b"\x1b[32mDownloading\x1b[0m"


@pytest.mark.parametrize(
    "how,verb",
    [("terminal", GREEN_DOWNLOADING), ("forced", GREEN_DOWNLOADING), ("stderr-only", b"Downloading")],
)
def test_verb_green_in_the_bar_and_above_it_where_colours_are_on(how, verb):
    term = on_terminals(["begin", "t", "T", "verb", "0", "Downloading", "tolvane-foo 1.0.0",
                         "verbln", "Uninstalled", "tolvane-bar"], how)
    fs = frames(term)
    assert BAR_HEAD + b"[T] " + verb + b" tolvane-foo 1.0.0\r\n" in fs
    uninstalled = b"\x1b[32mUninstalled\x1b[0m" if verb != b"Downloading" else b"Uninstalled"
    assert uninstalled + b" tolvane-bar\r\n" + BAR_HEAD + b"[T] " + verb + b" tolvane-foo 1.0.0\r\n" in fs
    assert "\ufffd".encode() not in term


@pytest.mark.parametrize(
    "prefix,shown",
    [
        # 33 columns before the message: the cut falls inside the verb, and
        # the line closes the colour the cut left on.
        ("Install", b"\x1b[32mDownloa\x1b[0m"),
        ("T", GREEN_DOWNLOADING + b" t"),
    ],
)
def test_cut_at_forty_columns_never_splits_the_styling(prefix, shown):
    term = on_terminals(["begin", "t", prefix, "verb", "0", "Downloading", "tolvane-big-x86_64-unknown-linux-gnu"],
                        "terminal", cols=40)
    assert BAR_HEAD + b"[" + prefix.encode() + b"] " + shown + b"\r\n" in frames(term)


def test_escape_bytes_of_shown_text_are_replaced():
    term = on_terminals(["begin", "t", "T", "progress", "0", "x\x1b[2Jy",
                         "verb", "0", "Verifying", "evil\x1b[31mname",
                         "println", "a\x1b[2Jb\x07", "verbln", "Uninstalled", "z\x1b]0;title\x07"], "terminal")
    fs = frames(term)
    r = "\ufffd".encode()
    assert BAR_HEAD + b"[T] x" + r + b"[2Jy\r\n" in fs
    assert BAR_HEAD + b"[T] \x1b[32mVerifying\x1b[0m evil" + r + b"[31mname\r\n" in fs
    assert any(f.startswith(b"a" + r + b"[2Jb" + r + b"\r\n") for f in fs), fs
    assert any(f.startswith(b"\x1b[32mUninstalled\x1b[0m z" + r + b"]0;title" + r + b"\r\n") for f in fs), fs
    # Every escape left is the program's own.
    own = re.sub(rb"\x1b\[(\d+A|J|\d+m)", b"", term)
    assert b"\x1b" not in own and b"\x07" not in own


def tmux_screen(tmp_path, driver_args, redirect="2>/dev/tty >/dev/null", cols=100, rows=20):
    """Runs the driver in a tmux window of the given size and returns the
    screen's lines (blank ones dropped, right ends trimmed) once it ended,
    and the text that scrolled off the screen."""
    sock = f"tolvane-test-{os.getpid()}-{tmp_path.name}"
    script = tmp_path / "run.sh"
    args = " ".join(shlex.quote(a) for a in driver_args)
    # No line end after the marker: it would scroll the screen.
    script.write_text(f"#!/bin/sh\n'{DRIVER}' {args} {redirect}\nprintf __END__\nsleep 30\n")
    script.chmod(0o755)
    # A clear of the whole screen would otherwise copy it into the scrollback.
    conf = tmp_path / "tmux.conf"
    conf.write_text("set -g scroll-on-clear off\n")
    tmux = ["tmux", "-L", sock, "-f", str(conf)]
    env = clean_env(TERM="xterm", LANG="C.UTF-8")
    try:
        subprocess.run(tmux + ["new-session", "-d", "-x", str(cols), "-y", str(rows), str(script)], env=env,
                       check=True, timeout=20)
        deadline = time.monotonic() + 20
        screen = ""
        while time.monotonic() < deadline:
            screen = subprocess.run(tmux + ["capture-pane", "-p"], env=env, capture_output=True, text=True).stdout
            if "__END__" in screen:
                break
            time.sleep(0.1)
        size = int(subprocess.run(tmux + ["display", "-p", "#{history_size}"], env=env, capture_output=True,
                                  text=True).stdout.strip() or 0)
        history = ""
        if size:
            history = subprocess.run(tmux + ["capture-pane", "-p", "-S", f"-{size}", "-E", "-1"], env=env,
                                     capture_output=True, text=True).stdout
    finally:
        subprocess.run(tmux + ["kill-server"], env=env, capture_output=True)
    return [line.rstrip() for line in screen.splitlines() if line.strip()], history


needs_tmux = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux not installed")


@needs_tmux
def test_screen_in_tmux(tmp_path):
    """What a person sees: lines above stay, the bars stand below them."""
    lines, _ = tmux_screen(tmp_path, ["begin", "a", "Task one", "println", "first line", "progress", "50", "halfway",
                                      "begin", "b", "Task two", "println", "second line", "warn", "disk full",
                                      "progress", "20", "twenty", "finish", "two done"])
    assert lines[:3] == ["first line", "second line", "Warning: disk full"]
    # Task one was never finished: drawn full with its last message.
    assert re.fullmatch(r"\[00:00:0\d\] ###### 100% \[Task one\] halfway", lines[3]), lines
    assert re.fullmatch(r"\[00:00:0\d\] ###### 100% \[Task two\] two done", lines[4]), lines
    assert lines[5] == "__END__"


@needs_tmux
def test_result_lines_on_the_same_terminal_survive_redraws(tmp_path):
    lines, _ = tmux_screen(tmp_path, ["begin", "a", "A", "complete", "text", "Installed foo 1.0",
                                      "begin", "b", "B", "complete", "text", "Installed bar 2.0"], redirect="")
    assert lines[:2] == ["Installed foo 1.0", "Installed bar 2.0"], lines
    assert re.fullmatch(r"\[00:00:0\d\] ###### 100% \[A\] A", lines[2]), lines
    assert re.fullmatch(r"\[00:00:0\d\] ###### 100% \[B\] B", lines[3]), lines
    assert lines[4] == "__END__"


@needs_tmux
def test_wide_characters_and_tabs_keep_one_row_per_bar(tmp_path):
    wide = "\u4e2d\u6587" * 40
    lines, _ = tmux_screen(tmp_path, ["begin", "a", "\u5b89\u88c5", "println", "above", "progress", "10", wide,
                                      "begin", "b", "B", "progress", "20", "a\tb\t" * 30, "println", "again",
                                      "progress", "30", "\tx" * 40, "finish", wide], cols=60)
    assert lines[:2] == ["above", "again"], lines
    assert lines[2].startswith("[00:00:0") and "[\u5b89\u88c5] \u4e2d\u6587" in lines[2], lines
    assert lines[3].startswith("[00:00:0") and "[B] \u4e2d\u6587" in lines[3], lines
    assert lines[4] == "__END__", lines


@needs_tmux
def test_more_bars_than_rows_leave_no_copies_behind(tmp_path):
    args = []
    for i in range(8):
        args += ["begin", f"t{i}", f"Task {i}", "progress", "50", "working"]
    args += ["println", "note", "finish", "done"]
    lines, history = tmux_screen(tmp_path, args, rows=6)
    # Six rows: the five newest bars, each once, and the cursor's row.
    bars = [line for line in lines if line.startswith("[")]
    assert [re.search(r"\[(Task \d)\]", b).group(1) for b in bars] == [f"Task {i}" for i in range(3, 8)], lines
    assert lines[-1] == "__END__", lines
    # Nothing but the printed line went up into the scrollback.
    assert "note" in history and "Task" not in history, history


TABLE_PLAIN = b"Command  Version\nwidget   2.1.0\ngr\xc3\xb6\xc3\x9fe    10.4.1\n"
TABLE_BOLD = b"\x1b[1mCommand  \x1b[0m\x1b[1mVersion\x1b[0m\nwidget   2.1.0\ngr\xc3\xb6\xc3\x9fe    10.4.1\n"


@pytest.mark.parametrize(
    "mode,extra,expected",
    [
        ("auto", {"TERM": "xterm"}, TABLE_PLAIN),  # standard output is a pipe
        ("auto", {"CLICOLOR_FORCE": "1"}, TABLE_BOLD),
        ("auto", {"CLICOLOR_FORCE": "0", "TERM": "xterm"}, TABLE_PLAIN),
        ("forced", {}, TABLE_BOLD),
        ("plain", {"CLICOLOR_FORCE": "1"}, TABLE_PLAIN),
    ],
)
def test_table_styling_follows_colours_of_stdout(mode, extra, expected):
    r = drive("table", mode, env=clean_env(**extra))
    assert r.stdout == expected


@pytest.mark.parametrize(
    "extra,bold",
    [
        ({"TERM": "xterm"}, True),
        ({"TERM": "xterm", "NO_COLOR": ""}, False),
        ({"TERM": "dumb"}, False),
        ({"TERM": "xterm", "CLICOLOR": "0"}, False),
        ({"TERM": "dumb", "CLICOLOR_FORCE": "yes"}, True),
    ],
)
def test_colours_for_stdout_on_a_terminal(extra, bold):
    master, slave = pty.openpty()
    p = subprocess.Popen([str(DRIVER), "table", "auto"], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                         env=clean_env(**extra))
    os.close(slave)
    out = drain_pty(master)
    p.wait(timeout=30)
    expected = TABLE_BOLD if bold else TABLE_PLAIN
    assert out == expected.replace(b"\n", b"\r\n")


def test_json_mode_draws_no_bar_even_on_a_terminal():
    term, out, rc = run_on_pty(["--json", "begin", "n", "D", "progress", "5", "x", "println", "p", "warn", "w",
                                "sleep", "250", "drop"], clean_env(TERM="xterm"))
    assert rc == 0 and term == b""
    assert [json.loads(line)["type"] for line in out.decode().splitlines()] == ["task_begin", "task_progress"]
