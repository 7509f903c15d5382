"""The command line: help screens, usage errors and the JSON description.

Golden files live in tests/e2e/golden; run with TOLVANE_UPDATE_GOLDEN=1 to
rewrite them after a deliberate change.
"""

import fcntl
import json
import os
import pathlib
import pty
import re
import struct
import subprocess
import termios

import pytest

from conftest import TOLVANE, drain_pty, run

GOLDEN = pathlib.Path(__file__).resolve().parent / "golden"

COMMANDS = ["help", "install", "upgrade", "uninstall", "prepare-offline", "search", "list", "self-upgrade",
            "config"]

SCREENS = [([], "top")] + [([c], c) for c in COMMANDS] + [
    (["config", "modifier"], "config-modifier"),
    (["config", "package-index", "add"], "config-package-index-add"),
]


def check_golden(name, data):
    path = GOLDEN / name
    if os.environ.get("TOLVANE_UPDATE_GOLDEN"):
        path.write_bytes(data)
    assert data.decode() == path.read_text()


@pytest.mark.parametrize("flag,kind", [("-h", "short"), ("--help", "long")])
@pytest.mark.parametrize("words,name", SCREENS, ids=[n for _, n in SCREENS])
def test_help_screens(env, words, name, flag, kind):
    p = run([*words, flag], env)
    assert p.returncode == 0
    assert p.stderr == b""
    check_golden(f"help-{name}-{kind}.txt", p.stdout)


def help_on_terminal(args, env, cols):
    """The help as written to standard output on a pseudo-terminal `cols`
    columns wide, in lines."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, cols, 0, 0))
    # No output processing: the lines arrive as the program wrote them.
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    p = subprocess.Popen([str(TOLVANE), *args], stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE,
                         env=env)
    os.close(slave)
    out = drain_pty(master)
    p.wait(timeout=30)
    assert p.returncode == 0, p.stderr.read()
    return out.decode().splitlines()


@pytest.mark.parametrize("cols", [40, 80, 200])
@pytest.mark.parametrize("args", [["--help"], ["-h"], ["install", "-h"], ["config", "package-index", "add", "--help"]],
                         ids=["top-long", "top-short", "install-short", "add-long"])
def test_help_is_wrapped_at_words_to_the_terminal_width(env, cols, args):
    lines = help_on_terminal(args, env, cols)
    # Nothing lost, nothing split: the same words in the same order as the
    # help written to a pipe.
    assert " ".join(lines).split() == run(args, env).stdout.decode().split()
    for line in lines:
        # Only an option's names or a single word, which are never broken,
        # may be wider.
        names_alone = re.fullmatch(r" +[-<\[]\S*(?: \S+)?", line)
        assert len(line) <= cols or names_alone or len(line.split()) == 1, line
    if cols == 200:
        # The width is the terminal's: texts longer than 80 columns that fit
        # stay whole.
        assert max(len(line) for line in lines) > 80


# At 60 columns: a line that starts a help text and the next one, which
# continues it under the text's column.
CONTINUED = [
    (["--help"], "          Skip all message overhead when in JSON output",
     "          mode, outputting only the data part of \"info\""),
    (["--help"], "          - file:   Log to file. Logs are written to file in",
     "                    {USER_HOME}/.tolvane/logs or"),
    (["-h"], "  prepare-offline  Prepare local package and resource",
     "                   repositories for offline installs of"),
    (["-h"], "    tolvane [+MODIFIER] [OPTIONS] [SUBCOMMAND]", ""),
    (["install", "-h"], "  [COMMANDS]...  List of commands to install for tolvane",
     "                 (format: name[=version])"),
    (["install", "-h"], "      --skip-overhead  Skip all message overhead when in",
     "                       JSON output mode, outputting only the"),
]


@pytest.mark.parametrize("args,first,second", CONTINUED)
def test_help_continues_under_its_column(env, args, first, second):
    lines = help_on_terminal(args, env, 60)
    at = lines.index(first)
    assert lines[at + 1] == second, lines


def test_top_level_help_layout(env):
    out = run(["-h"], env).stdout.decode().splitlines()
    assert out[0] == "tolvane "
    assert out[3] == "    tolvane [+MODIFIER] [OPTIONS] [SUBCOMMAND]"
    options = [line.split()[0] for line in out if line.startswith("  ") and line.strip().startswith("-")]
    assert options[-2:] == ["--detect-proxy", "-h,"]
    assert "--json-args" not in "\n".join(out)
    commands = out[out.index("Built-in tolvane commands (see installed commands with `list`):") + 1:]
    assert commands[0].split()[0] == "help"


def test_help_is_the_same_whatever_the_program_name(env, tmp_path):
    renamed = tmp_path / "other-name"
    renamed.symlink_to(TOLVANE)
    assert run(["-h"], env, binary=renamed).stdout == run(["-h"], env).stdout


@pytest.mark.parametrize("words,first_line", [
    (["--json", "--json-pretty", "list"], "error: the argument '--json' cannot be used with '--json-pretty'"),
    (["--changelog", "--changelog-full"], "error: the argument '--changelog' cannot be used with '--changelog-full'"),
    (["list", "--version"], "error: unexpected argument '--version' found"),
    (["--log-level", "loud"], "error: invalid value 'loud' for '--log-level <LOG_LEVEL>'"),
    (["--log-output", "File"], "error: invalid value 'File' for '--log-output <LOG_OUTPUT>'"),
    (["install"], "error: the following required arguments were not provided:"),
    (["install", "widget", "--set", "set.json"],
     "error: the argument '[COMMANDS]...' cannot be used with '--set <install-set>'"),
    (["install", "widget=latest"],
     "error: invalid value 'widget=latest' for '[COMMANDS]...': "
     "unexpected character 'l' while parsing major version number"),
    (["self-upgrade", "--to-version", "8.1"],
     "error: invalid value '8.1' for '--to-version <TO_VERSION>': "
     "unexpected end of input while parsing minor version number"),
    (["search", "a", "b"], "error: unexpected argument 'b' found"),
    (["help", "install"], "error: unexpected argument 'install' found"),
    (["config", "help"], "error: unrecognized subcommand 'help'"),
    (["config", "modifier", "list", "x"], "error: unexpected argument 'x' found"),
    (["config", "package-index", "add", "n", "https://h/i", "--keychain-entry-name", "k",
      "--environment-variable-name", "e"],
     "error: the argument '--keychain-entry-name <NAME>' cannot be used with '--environment-variable-name <NAME>'"),
    (["config", "package-index", "add", "n", "http://a b"], "error: invalid value 'http://a b' for '<URL>': "
                                                          "invalid uri character"),
])
def test_usage_errors(env, words, first_line):
    p = run(words, env)
    assert p.returncode == 2
    assert p.stdout == b""
    err = p.stderr.decode()
    assert err.splitlines()[0] == first_line
    assert err.endswith("\n\nFor more information, try '--help'.\n")


def test_usage_error_text(env):
    p = run(["uninstall"], env)
    assert p.stderr.decode() == (
        "error: the following required arguments were not provided:\n"
        "  <COMMANDS>...\n"
        "\n"
        "Usage: tolvane uninstall <COMMANDS>...\n"
        "\n"
        "For more information, try '--help'.\n")


@pytest.mark.parametrize("words,golden", [
    (["config"], "help-config-short.txt"),
    (["config", "modifier"], "help-config-modifier-short.txt"),
    (["config", "package-index"], None),
])
def test_bare_config_groups_show_help_as_a_usage_error(env, words, golden):
    p = run(words, env)
    assert p.returncode == 2
    assert p.stdout == b""
    assert p.stderr.decode().startswith("Subcommands to interact with")
    if golden:
        assert p.stderr.decode() == (GOLDEN / golden).read_text()


def test_invalid_log_level_variable_fails_every_run_but_help(env):
    env["TOLVANE_LOG"] = "loud"
    assert run(["list"], env).returncode == 2
    assert run([], env).returncode == 2
    p = run(["-h"], env)
    assert p.returncode == 0
    assert "[env: TOLVANE_LOG=loud]" in p.stdout.decode()
    assert run(["list", "--help"], env).returncode == 0


def test_json_args(env):
    p = run(["--json-args"], env)
    assert p.returncode == 0
    assert p.stderr == b""
    check_golden("json-args.json", p.stdout)
    doc = json.loads(p.stdout)
    assert doc["arguments"][0] == {"name": "modifier", "values": [{"optional": {"possible": []}}]}


def test_json_args_wins_and_ignores_output_mode(env):
    plain = run(["--json-args"], env).stdout
    assert run(["--json", "--version", "--json-args"], env).stdout == plain
    assert run(["--json-pretty", "--json-args", "--detect-proxy"], env).stdout == plain


def test_json_args_to_a_closed_pipe_is_an_internal_error(env):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        p = subprocess.run([str(TOLVANE), "--json-args"], env=env, stdout=write_end, stderr=subprocess.PIPE,
                           timeout=60)
    finally:
        os.close(write_end)
    assert p.returncode == 101
    assert p.stderr.decode().startswith("failed printing to stdout: ")


def write_config(home, text):
    path = home / "config" / "tolvane-core" / "config.json"
    path.parent.mkdir(parents=True)
    path.write_text(text)


def modifier_values(env):
    p = run(["--json-args"], env)
    assert p.returncode == 0
    assert p.stderr == b""
    return json.loads(p.stdout)["arguments"][0]


def test_json_args_lists_configured_modifiers_in_name_order(env, home):
    write_config(home, json.dumps({
        "modifiers": {"b": {"package_index_name": "x"}, "a": {"package_index_name": "y"}},
        "package_indexes": {},
    }))
    assert modifier_values(env) == {"name": "modifier", "values": [{"optional": {"possible": ["+a", "+b"]}}]}


def test_json_args_ignores_a_broken_configuration(env, home):
    write_config(home, "{ not json")
    assert modifier_values(env) == {"name": "modifier", "values": [{"optional": {"possible": []}}]}
