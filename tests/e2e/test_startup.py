"""The top-level flow: modifier resolution, help without a subcommand, the
error print, and what ends a run before any command is acted on."""

import json
import os
import subprocess

import pytest

from conftest import TOLVANE, build_identity, run


def config_file(home):
    return home / "config" / "tolvane-core" / "config.json"


def write_config(home, text):
    path = config_file(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def test_no_subcommand_prints_the_top_level_help(env):
    r = run([], env)
    assert r.returncode == 0
    assert r.stdout == run(["-h"], env).stdout
    assert r.stdout.startswith(b"tolvane \n\nUsage:\n    tolvane [+MODIFIER] [OPTIONS] [SUBCOMMAND]\n")
    assert r.stderr == b""


def test_unknown_modifier_without_configuration(env, home):
    r = run(["+x", "--help"], env)
    assert r.returncode == 1
    path = config_file(home)
    assert r.stderr.decode() == (
        f'Error: Detected the use of modifier "x" but the config file for modifier settings was not found:\n\n'
        f"    {path}\n\n"
        "Please use the 'tolvane config modifier add' command create a config with the desired modifier.\n"
    )
    assert not path.exists()
    # Resolution comes before logging: nothing was logged.
    assert not (home / "logs").exists()


def test_modifier_missing_from_configuration(env, home):
    path = write_config(home, '{"modifiers": {"y": {"package_index_name": "idx"}}}')
    r = run(["+x", "--version"], env)
    assert r.returncode == 1
    assert r.stderr.decode() == f'Error: Unable to find modifier "x" in tolvane-core config: {path}\n'


def test_modifier_created_from_environment_and_saved(env, home):
    env["TOLVANE_PACKAGE_INDEX_NAME"] = "idx"
    r = run(["+x", "--version"], env)
    assert r.returncode == 0, r.stderr
    assert json.loads(config_file(home).read_text()) == {
        "modifiers": {"x": {"package_index_name": "idx"}},
        "package_indexes": {},
    }


def test_empty_modifier_name_is_a_modifier(env, home):
    env["TOLVANE_PACKAGE_INDEX_NAME"] = "idx"
    assert run(["+", "--version"], env).returncode == 0
    assert "" in json.loads(config_file(home).read_text())["modifiers"]


def test_configured_modifier_is_used_and_file_left_alone(env, home):
    path = write_config(home, '{"modifiers":{"x":{"package_index_name":"idx"}}}')
    before = path.read_bytes()
    r = run(["+x", "--version"], env)
    assert r.returncode == 0, r.stderr
    assert path.read_bytes() == before


def test_plus_argument_after_the_first_is_an_ordinary_argument(env, home):
    r = run(["config", "modifier", "remove", "+x"], env)
    assert r.returncode == 1
    assert b"No modifier found with name '+x'" in r.stderr


def test_broken_configuration_is_reported_and_kept(env, home):
    path = write_config(home, '{"modifiers": {"x": 1}}')
    env["TOLVANE_PACKAGE_INDEX_NAME"] = "idx"
    r = run(["+x", "--version"], env)
    assert r.returncode == 1
    assert r.stderr.startswith(b"Error: data did not match any variant of untagged enum ModifierConfig")
    assert path.read_text() == '{"modifiers": {"x": 1}}'


def test_failed_automatic_save_ends_the_run_with_the_write_error(env, home, tmp_path):
    # A link into a folder that does not exist: the file cannot be written.
    path = config_file(home)
    path.parent.mkdir(parents=True)
    path.symlink_to(tmp_path / "missing" / "config.json")
    env["TOLVANE_PACKAGE_INDEX_NAME"] = "idx"
    r = run(["+x", "--version"], env)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == (
        f"Error: Failed to write config to: {path}\n\nCaused by:\n    No such file or directory (os error 2)\n"
    )
    assert path.is_symlink() and not (tmp_path / "missing").exists()


@pytest.mark.parametrize("modifier, expected", [
    ({"git_fetch_with_cli": True}, "true"),
    ({"package_index_url": "https://git.example/index"}, "unset"),
    ({"package_index_name": "idx"}, "unset"),
])
def test_launched_command_sees_git_fetch_flag_of_a_legacy_modifier(env, home, modifier, expected):
    write_config(home, json.dumps({"modifiers": {"x": modifier}}))
    command = home / "bin" / "tolvane-show"
    command.parent.mkdir()
    command.write_text('#!/bin/sh\nprintf "%s|%s\\n" "${TOLVANE_NET_GIT_FETCH_WITH_CLI-unset}" "$*"\n')
    command.chmod(0o755)
    r = run(["+x", "show", "a", "+y"], env)
    assert (r.returncode, r.stdout.decode()) == (0, f"{expected}|a +y\n"), r.stderr


def test_missing_command_prints_one_cause(env):
    r = run(["nosuch"], env)
    assert r.returncode == 1
    assert r.stderr.decode() == (
        "Error: tolvane command `nosuch` not found. See `tolvane list` for full list of installed commands, "
        "`tolvane search` for installable commands, and `tolvane install` for installation of new commands.\n"
        "\nCaused by:\n    Subcommand tolvane-nosuch not found\n"
    )


@pytest.mark.parametrize("value, status", [("", 0), ("1", 0), (None, 1)])
def test_ignore_missing_subcommand(env, value, status):
    if value is not None:
        env["TOLVANE_IGNORE_MISSING_SUBCOMMAND"] = value
    r = run(["nosuch"], env)
    assert r.returncode == status
    if status == 0:
        assert r.stdout == b"" and r.stderr == b""


def test_logging_setup_failure_ends_even_version(env, home, tmp_path):
    not_a_folder = tmp_path / "file"
    not_a_folder.write_text("")
    env["TOLVANE_HOME"] = str(not_a_folder)
    r = run(["--version"], env)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.startswith(b"Error: ")


def test_start_up_event_is_logged(env, home):
    assert run(["--version"], env).returncode == 0
    log = (home / "logs" / "tolvane.log").read_text()
    assert "INFO - [tolvane_common::logger] tolvane (version = " in log
    assert "invoked with --version" in log


def close_fds(*fds):
    def pre():
        for fd in fds:
            os.close(fd)
    return pre


@pytest.mark.parametrize("closed", [(1,), (0, 1), (0, 1, 2)])
def test_version_with_closed_stdout_is_an_internal_error_not_a_log_line(env, home, closed):
    r = subprocess.run([str(TOLVANE), "--json", "--version"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, preexec_fn=close_fds(*closed), timeout=60)
    assert r.returncode == 101
    if 2 not in closed:
        assert r.stderr.startswith(b"Failed to serialize and write object to stream")
    log = (home / "logs" / "tolvane.log").read_text()
    assert '"version"' not in log and "invoked with --json --version" in log


def test_error_report_with_closed_stderr_stays_out_of_the_log(env, home):
    r = subprocess.run([str(TOLVANE), "nosuch"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       preexec_fn=close_fds(2), timeout=60)
    assert (r.returncode, r.stdout) == (1, b"")
    log = (home / "logs" / "tolvane.log").read_text()
    assert "Error:" not in log and "Caused by" not in log
    assert log.endswith("\n") and "invoked with nosuch" in log


def test_executable_copied_without_its_module_says_where_it_looked(env, tmp_path):
    copy = tmp_path / "elsewhere" / "bin" / "tolvane"
    copy.parent.mkdir(parents=True)
    copy.write_bytes(TOLVANE.read_bytes())
    copy.chmod(0o755)
    r = run(["config", "modifier", "list"], env, binary=copy)
    assert r.returncode == 1
    module = tmp_path / "elsewhere" / "lib" / "tolvane" / f"libtolvane-package-{build_identity()}.so"
    assert r.stderr.decode() == (
        f"Error: Failed to load the package module {module}\n\nCaused by:\n"
        f"    No such file: the package module belongs in lib/tolvane beside the folder of the executable {copy}\n"
    )
    # Launching installed commands needs no module.
    assert run(["--version"], env, binary=copy).returncode == 0
