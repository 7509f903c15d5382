"""Installed commands run through the core: arguments, environment, exit
statuses, missing commands and SIGTERM forwarding."""

import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from conftest import TOLVANE, run

REPORT_COMMAND = pathlib.Path(__file__).parent / "data" / "report-command.sh"
NOT_FOUND = (
    "Error: tolvane command `{0}` not found. See `tolvane list` for full list of installed commands, "
    "`tolvane search` for installable commands, and `tolvane install` for installation of new commands.\n"
    "\nCaused by:\n    Subcommand tolvane-{0} not found\n"
)


def install_command(home, name, mode=0o755):
    """Puts the reporting test command into the home bin folder as tolvane-NAME."""
    bin_dir = home / "bin"
    bin_dir.mkdir(exist_ok=True)
    target = bin_dir / f"tolvane-{name}"
    shutil.copyfile(REPORT_COMMAND, target)
    target.chmod(mode)
    return target


@pytest.fixture
def widget(home, env, tmp_path):
    """An installed command `widget` whose report lands in tmp_path/report."""
    install_command(home, "widget")
    env["TV_REPORT"] = str(tmp_path / "report")
    return tmp_path / "report"


def read_report(path):
    args, values = [], {}
    for line in path.read_text().splitlines():
        key, _, value = line.partition("=")
        if key == "arg":
            args.append(value)
        else:
            values[key] = value
    return args, values


def test_global_options_are_reemitted_before_the_command_arguments(env, widget):
    r = run(["--json", "--log-level", "DEBUG", "--log-output", "stdout", "--log-output", "file",
             "widget", "list", "--all"], env)
    assert r.returncode == 0, r.stderr
    args, values = read_report(widget)
    assert args == ["--json", "--log-level", "debug", "--log-output", "stdout", "--log-output", "file",
                    "list", "--all"]
    assert values["argv0"].endswith("/bin/tolvane-widget")


def test_options_after_the_command_name_are_passed_once_in_place(env, widget):
    r = run(["widget", "--json", "x", "--log-level", "trace"], env)
    assert r.returncode == 0, r.stderr
    assert read_report(widget)[0] == ["--json", "x", "--log-level", "trace"]
    assert r.stdout == b""


def test_log_level_from_the_environment_is_reemitted(env, widget):
    env["TOLVANE_LOG"] = "Warn"
    assert run(["widget"], env).returncode == 0
    assert read_report(widget)[0] == ["--log-level", "warn"]


@pytest.mark.parametrize("inherited, expected", [
    (None, "{lib}"),
    ("", "{lib}"),
    ("a::b", "{lib}:a::b"),
    ("/opt/x:", "{lib}:/opt/x:"),
])
def test_library_folder_goes_in_front_of_ld_library_path(home, env, widget, inherited, expected):
    if inherited is not None:
        env["LD_LIBRARY_PATH"] = inherited
    assert run(["widget"], env).returncode == 0
    _, values = read_report(widget)
    assert values["ld_library_path"] == expected.format(lib=home / "lib" / "tolvane-widget")


def test_core_command_gets_the_core_library_folder(home, env, tmp_path):
    install_command(home, "core")
    env["TV_REPORT"] = str(tmp_path / "report")
    assert run(["core"], env).returncode == 0
    _, values = read_report(tmp_path / "report")
    assert values["ld_library_path"] == str(home / "lib" / "tolvane")


def test_exec_path_and_default_signal_dispositions(env, widget):
    assert run(["widget"], env).returncode == 0
    _, values = read_report(widget)
    assert values["exec_path"] == os.path.realpath(TOLVANE)
    # The core ignores SIGPIPE for itself; the command gets the default back.
    assert int(values["sig_ign"], 16) & (1 << (signal.SIGPIPE - 1)) == 0
    assert int(values["sig_blk"], 16) == 0


def test_signals_ignored_by_the_caller_stay_ignored(env, widget):
    # The core resets only the signals it changed itself: what its own
    # parent set to be ignored (nohup's SIGHUP, a background job's SIGINT)
    # reaches the command unchanged, while SIGPIPE gets its default back.
    def ignore():
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGPIPE):
            signal.signal(sig, signal.SIG_IGN)
    assert run(["widget"], env, preexec_fn=ignore).returncode == 0
    _, values = read_report(widget)
    ignored = int(values["sig_ign"], 16)
    assert ignored & (1 << (signal.SIGHUP - 1)) and ignored & (1 << (signal.SIGINT - 1))
    assert ignored & (1 << (signal.SIGPIPE - 1)) == 0
    assert int(values["sig_blk"], 16) == 0


def test_command_found_along_path_after_home_bin(home, env, tmp_path):
    other = tmp_path / "elsewhere"
    other.mkdir()
    shutil.copyfile(REPORT_COMMAND, other / "tolvane-gadget")
    (other / "tolvane-gadget").chmod(0o755)
    env["PATH"] = f"{other}:{env['PATH']}"
    env["TV_REPORT"] = str(tmp_path / "report")
    assert run(["gadget", "a"], env).returncode == 0
    args, values = read_report(tmp_path / "report")
    assert args == ["a"]
    assert values["argv0"] == str(other / "tolvane-gadget")


@pytest.mark.parametrize("status", [0, 1, 2])
def test_statuses_zero_to_two_are_passed_back_silently(env, widget, status):
    env["TV_MODE"] = f"exit {status}"
    r = run(["widget"], env)
    assert (r.returncode, r.stdout, r.stderr) == (status, b"", b"")


@pytest.mark.parametrize("mode, code", [("exit 3", "Some(3)"), ("exit 255", "Some(255)"), ("signal KILL", "None")])
def test_other_statuses_and_signals_are_errors(home, env, widget, mode, code):
    env["TV_MODE"] = mode
    r = run(["widget"], env)
    assert r.returncode == 1
    path = home / "bin" / "tolvane-widget"
    assert r.stderr.decode() == f"Error: Subprocess {path} failed with unexpected exit code {code}\n"


def test_file_without_execute_permission_fails_to_spawn(home, env):
    install_command(home, "widget", mode=0o644)
    r = run(["widget"], env)
    assert r.returncode == 1
    assert r.stderr.decode() == "Error: Failed to spawn task\n\nCaused by:\n    Permission denied (os error 13)\n"


def test_missing_command_is_an_error(env):
    r = run(["nosuch", "arg"], env)
    assert r.returncode == 1
    assert r.stderr.decode() == NOT_FOUND.format("nosuch")


@pytest.mark.parametrize("value", ["", "1"])
def test_missing_command_can_be_ignored(env, value):
    env["TOLVANE_IGNORE_MISSING_SUBCOMMAND"] = value
    r = run(["nosuch"], env)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


@pytest.mark.parametrize("name", ["../bin/tolvane-widget", ".", ".."])
def test_names_that_point_outside_the_folder_are_not_found(home, env, widget, name):
    r = run([name], env)
    assert r.returncode == 1
    assert r.stderr.decode() == NOT_FOUND.format(name)
    assert not widget.exists()


def test_sigterm_is_forwarded_and_the_core_exits_143(env, widget, tmp_path):
    marker = tmp_path / "marker"
    env["TV_MODE"] = f"trap {marker}"
    core = subprocess.Popen([str(TOLVANE), "widget"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready = pathlib.Path(f"{marker}.ready")
    deadline = time.monotonic() + 10
    while not ready.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert ready.exists(), "the command never started"
    core.send_signal(signal.SIGTERM)
    out, err = core.communicate(timeout=10)
    assert core.returncode == 143
    assert (out, err) == (b"", b"")
    deadline = time.monotonic() + 10
    while not marker.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert marker.read_text() == "got-sigterm\n"


@pytest.mark.parametrize("status", [0, 2])
def test_inherited_ignored_sigchld_does_not_lose_the_status(env, widget, status):
    # With SIGCHLD ignored the kernel reaps children on its own, and waiting
    # for one fails with "No child processes" unless the core resets it.
    env["TV_MODE"] = f"exit {status}"
    r = run(["widget"], env, preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert (r.returncode, r.stderr) == (status, b"")
    _, values = read_report(widget)
    # The command gets the default action back too.
    assert int(values["sig_ign"], 16) & (1 << (signal.SIGCHLD - 1)) == 0
