"""install by name, install sets, upgrade, uninstall and self-upgrade, end to
end against offline sources and the local HTTPS package index."""

import fcntl
import json
import os
import pty
import re
import resource
import struct
import subprocess
import termios

import pytest

from conftest import BUILD, MODULE_DIR, TOLVANE, drain_pty, module_libraries, run
from index_fixtures import serve_tree
from package_fixtures import CURRENT_PLATFORM, PayloadFile, build_package
from package_index_tree import PackageIndexTree, command_script
from rename_points import kill_at_every_rename, resume, start_paused_at, wait_until_waiting_for_lock

CORE_VERSION = "8.2.0"


# --- Fixtures -----------------------------------------------------------------


@pytest.fixture
def tree(tmp_path):
    return PackageIndexTree(tmp_path / "source")


class Source:
    """Where a test's commands come from: the arguments that select it."""

    def __init__(self, args):
        self.args = args


@pytest.fixture
def offline(tree):
    return Source(["--from-offline", str(tree.root)])


@pytest.fixture
def server(tree, certs, env, home):
    """The local HTTPS server serving the tree; the index is configured as
    "local" in the home's core configuration."""
    s = serve_tree(tree, certs, env, home)
    source = Source(["--package-index-name", "local"])
    source.server = s
    yield source
    s.stop()


@pytest.fixture(params=["server", "offline"])
def source(request, tree):
    return request.getfixturevalue(request.param)


def tolvane(env, *args, binary=TOLVANE):
    return run(list(args), env, binary=binary)


def installed_version(home, package):
    manifest = home / "installed" / f"{package}-{CURRENT_PLATFORM}" / "manifest.json"
    if not manifest.exists() or not (manifest.parent / "files").exists():
        return None
    return json.loads(manifest.read_text())["version"]


def runs(env, command):
    """What the installed command prints, or None when it cannot run."""
    r = run([command], env)
    return r.stdout.decode().strip() if r.returncode == 0 else None


def json_lines(stdout):
    """Every line of standard output is one JSON message."""
    text = stdout.decode()
    assert text == "" or text.endswith("\n")
    return [json.loads(line) for line in text.splitlines()]


def descriptions(messages):
    return [(m["data"]["progress"].get("progressPercentage"), m["data"]["progress"].get("description"))
            for m in messages if m["type"] == "task_progress"]


def stderr(r):
    return r.stderr.decode()


def run_on_pty(args, env, cols=200, rows=24):
    """Standard error on a terminal, standard output on a pipe."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    env = dict(env, TERM="xterm")
    p = subprocess.Popen([str(TOLVANE), *args], stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    term = drain_pty(master)
    out = p.stdout.read()
    p.stdout.close()
    p.wait(timeout=60)
    return term.decode(errors="replace"), out.decode(), p.returncode


# --- install by name ----------------------------------------------------------


def test_install_by_name_reports_each_step_and_the_command_runs(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0")
    tree.add("tolvane-foo", "1.1.0")
    r = tolvane(env, "--json", "install", "foo", *source.args)
    assert r.returncode == 0, stderr(r)
    messages = json_lines(r.stdout)
    assert [m["type"] for m in messages][0] == "task_begin"
    assert messages[0]["data"]["task"]["name"] == "install_packages"
    assert messages[-1]["type"] == "task_end"
    assert messages[-1]["data"]["result"] == "success"
    text = f"tolvane-foo-{CURRENT_PLATFORM}-1.1.0"
    steps = descriptions(messages)
    assert steps[0] == (0, "foo")
    assert steps[1] == (0, f"Downloading {text}")
    assert (80, f"Verifying {text}") in steps
    assert (90, f"Installing {text}") in steps
    assert steps[-1] == (100, None)
    assert runs(env, "foo") == "foo 1.1.0"
    assert installed_version(home, "tolvane-foo") == "1.1.0"


@pytest.mark.parametrize(
    "before, args, after",
    [
        (None, ["foo"], "2.0.0"),
        ("1.0.0", ["foo"], "1.0.0"),
        ("1.0.0", ["foo", "--force"], "2.0.0"),
        ("2.0.0", ["foo=1.0.0", "--force"], "1.0.0"),
        ("1.0.0", ["foo=2.0.0"], "1.0.0"),
        (None, ["foo=1.0.0"], "1.0.0"),
    ],
    ids=["not-installed", "installed", "force", "force-older", "newer-without-force", "exact"],
)
def test_install_decision_table(env, home, tree, source, before, args, after):
    tree.add("tolvane-foo", "1.0.0")
    tree.add("tolvane-foo", "2.0.0")
    if before:
        r = tolvane(env, "install", f"foo={before}", *source.args)
        assert r.returncode == 0, stderr(r)
    r = tolvane(env, "install", *args, *source.args)
    assert r.returncode == 0, stderr(r)
    assert installed_version(home, "tolvane-foo") == after
    assert runs(env, "foo") == f"foo {after}"


def test_install_lines_show_above_the_bar(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0")
    assert tolvane(env, "install", "foo", *source.args).returncode == 0
    term, out, rc = run_on_pty(["install", "foo", *source.args], env)
    assert rc == 0
    assert "tolvane-foo already installed - use '--force' to uninstall and reinstall the command" in term
    term, out, rc = run_on_pty(["install", "foo", "--force", *source.args], env)
    assert rc == 0
    assert "tolvane-foo already installed" in term
    assert "Uninstalled tolvane-foo" in term
    # The notice of a newer core is only written when the index holds one.
    assert out == ""


def run_on_terminal(args, env, how, cols=200, rows=24):
    """The terminal's bytes as text and the status: "terminal" puts standard
    output and standard error on one terminal, as in a person's shell;
    "forced" only standard error, with CLICOLOR_FORCE=1."""
    if how == "forced":
        term, _, rc = run_on_pty(args, dict(env, CLICOLOR_FORCE="1"), cols=cols, rows=rows)
        return term, rc
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    p = subprocess.Popen([str(TOLVANE), *args], stdin=slave, stdout=slave, stderr=slave,
                         env=dict(env, TERM="xterm"))
    os.close(slave)
    term = drain_pty(master)
    p.wait(timeout=60)
    return term.decode(errors="replace"), p.returncode


@pytest.mark.parametrize("how", ["terminal", "forced"])
def test_install_on_a_terminal_shows_its_verbs_green(env, home, tree, source, how):
    tree.add("tolvane-foo", "1.0.0")
    text = f"tolvane-foo-{CURRENT_PLATFORM}-1.0.0"
    term, rc = run_on_terminal(["install", "foo", *source.args], env, how)
    assert rc == 0
    frames = re.split(r"\x1b\[\d+A\r\x1b\[J", term)
    verifying = (r"\[00:00:0\d\] \x1b\[36m#####\x1b\[0m\x1b\[34m-\x1b\[0m  80% \[Install packages\] "
                 r"\x1b\[32mVerifying\x1b\[0m " + re.escape(text) + "\r\n")
    assert any(re.fullmatch(verifying, f) for f in frames), frames
    assert "\ufffd" not in term
    term, rc = run_on_terminal(["install", "foo", "--force", *source.args], env, how)
    assert rc == 0
    assert "\x1b[32mUninstalled\x1b[0m tolvane-foo\r\n" in term
    assert "\ufffd" not in term


def test_forced_version_missing_from_the_index_leaves_the_installed_one(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0")
    assert tolvane(env, "install", "foo", *source.args).returncode == 0
    r = tolvane(env, "install", "foo=3.0.0", "--force", *source.args)
    assert r.returncode == 1
    assert stderr(r).startswith("Error: Failed to query for package 'tolvane-foo' on package index\n")
    assert "Unable to find version matching '=3.0.0' in the package index file" in stderr(r)
    assert runs(env, "foo") == "foo 1.0.0"


def test_unknown_package_fails_before_anything_changes(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0")
    r = tolvane(env, "install", "foo", "nope", *source.args)
    assert r.returncode == 1
    assert stderr(r) == (
        "Error: Failed to query for package 'tolvane-nope' on package index\n\nCaused by:\n"
        "    Package not found in registry\n")
    assert installed_version(home, "tolvane-foo") is None
    assert not (home / "bin" / "tolvane-foo").exists()


def test_an_index_the_client_does_not_trust_is_told_once_in_the_causes(env, home, tree, server):
    tree.add("tolvane-foo", "1.0.0")
    r = tolvane(dict(env, SSL_CERT_FILE="/dev/null"), "install", "foo", *server.args)
    assert r.returncode == 1
    # "HTTP Error " and the transport's text, which no further cause repeats.
    assert re.fullmatch(r"Error: Failed to query for package 'tolvane-foo' on package index\n\nCaused by:\n"
                        r"    HTTP Error https://\S+/tolvane-foo: SSL certificate problem: [^\n]+\n", stderr(r)), stderr(r)
    assert installed_version(home, "tolvane-foo") is None


def test_exact_prerelease_installs_from_an_index_of_prereleases_only(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0-rc.1")
    r = tolvane(env, "install", "foo", *source.args)
    assert r.returncode == 1
    assert "Unable to find version matching '*' in the package index file" in stderr(r)
    r = tolvane(env, "install", "foo=1.0.0-rc.1", *source.args)
    assert r.returncode == 0, stderr(r)
    assert installed_version(home, "tolvane-foo") == "1.0.0-rc.1"


def test_core_is_refused_before_anything_happens(env, home, tree):
    r = tolvane(env, "install", "foo", "core", "--from-offline", str(home / "missing"))
    assert r.returncode == 1
    assert stderr(r) == "Error: Cannot use 'install' on 'core' package. Please use 'self-upgrade'.\n"


NOTICE = "\nA new version of tolvane is available. Please run: tolvane self-upgrade\n"


def test_the_core_update_notice_follows_install_and_upgrade_in_text_mode_only(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0")
    tree.add("tolvane", "8.2.1", files={"bin/tolvane-unused": command_script("core", "8.2.1")})
    r = tolvane(env, "install", "foo", *source.args)
    assert (r.returncode, r.stdout.decode()) == (0, NOTICE), stderr(r)
    r = tolvane(env, "upgrade", *source.args)
    assert (r.returncode, r.stdout.decode()) == (0, NOTICE), stderr(r)
    r = tolvane(env, "--json", "install", "foo", "--force", *source.args)
    assert r.returncode == 0
    assert all(m["type"] != "info" for m in json_lines(r.stdout))
    # Never after self-upgrade, uninstall or install of tarballs alone.
    r = tolvane(env, "self-upgrade", *source.args)
    assert (r.returncode, r.stdout) == (0, b""), stderr(r)
    r = tolvane(env, "uninstall", "foo")
    assert (r.returncode, r.stdout) == (0, b""), stderr(r)


def test_the_index_may_not_slip_another_package_in(env, home, tree, source):
    # The tarball behind tolvane-foo's line is the core's.
    tree.add("tolvane-foo", "1.0.0", manifest_name="tolvane", files={"bin/tolvane": command_script("core", "1")})
    r = tolvane(env, "install", "foo", *source.args)
    assert r.returncode == 1
    assert stderr(r) == (
        "Error: Failed to install tolvane-foo\n\nCaused by:\n"
        f"    The package index delivered the package 'tolvane' for the platform '{CURRENT_PLATFORM}' where "
        f"'tolvane-foo' for '{CURRENT_PLATFORM}' was asked for\n")
    assert not (home / "bin" / "tolvane").exists()
    assert installed_version(home, "tolvane") is None


def test_another_platforms_build_is_refused(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0", manifest_platform="aarch64-unknown-linux-gnu")
    r = tolvane(env, "install", "foo", *source.args)
    assert r.returncode == 1
    assert "for the platform 'aarch64-unknown-linux-gnu'" in stderr(r)
    assert not (home / "bin" / "tolvane-foo").exists()


def test_checksum_mismatch_is_refused(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0", checksum="0" * 64)
    r = tolvane(env, "install", "foo", *source.args)
    assert r.returncode == 1
    assert stderr(r) == (
        "Error: Failed to install tolvane-foo\n\nCaused by:\n"
        f"    Checksum of downloaded package 'tolvane-foo-{CURRENT_PLATFORM}' does not match index checksum\n")
    assert not (home / "bin" / "tolvane-foo").exists()


def test_locked_home_refuses_changes(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0")
    assert tolvane(env, "install", "foo", *source.args).returncode == 0
    (home / "locked").write_text("")
    message = (f"Error: The Tolvane home directory '{home}' is locked. This prevents accidental changes to the "
               f"installed commands. To unlock the directory, delete '{home / 'locked'}'\n")
    for args in (["install", "bar", *source.args], ["upgrade", *source.args], ["uninstall", "foo"],
                 ["self-upgrade", *source.args]):
        r = tolvane(env, *args)
        assert r.returncode == 1, args
        assert stderr(r) == message, args
    assert runs(env, "foo") == "foo 1.0.0"


# --- install sets ---------------------------------------------------------------


@pytest.mark.parametrize(
    "name, text",
    [
        ("set.json", '{"version": "1", "commands": {"foo": "1.2", "bar": "=0.4.0"}}'),
        ("set.YAML", "version: 1\ncommands:\n  foo: '1.2'\n  bar: =0.4.0\n"),
        ("set.yml", "version: '1'\ncommands:\n  bar: \"=0.4.0\"\n  foo: ^1.2\n"),
    ],
)
def test_install_set_installs_its_commands_at_their_versions(env, home, tree, source, tmp_path, name, text):
    for v in ("1.1.0", "1.2.0", "1.3.5", "2.0.0"):
        tree.add("tolvane-foo", v)
    for v in ("0.4.0", "0.4.1"):
        tree.add("tolvane-bar", v)
    path = tmp_path / name
    path.write_text(text)
    r = tolvane(env, "install", "--set", str(path), *source.args)
    assert r.returncode == 0, stderr(r)
    assert installed_version(home, "tolvane-foo") == "1.3.5"
    assert installed_version(home, "tolvane-bar") == "0.4.0"


def test_install_set_with_a_plain_yaml_number_is_refused(env, home, tree, source, tmp_path):
    tree.add("tolvane-foo", "1.2.0")
    path = tmp_path / "set.yaml"
    path.write_text("version: 1\ncommands:\n  foo: 1.2\n")
    r = tolvane(env, "install", "--set", str(path), *source.args)
    assert r.returncode == 1
    assert stderr(r).startswith(f"Error: Failed to parse '{path}' as YAML\n\nCaused by:\n    invalid type: "
                                "floating point `1.2`, expected a string")
    assert installed_version(home, "tolvane-foo") is None


def test_a_yaml_install_set_of_nested_aliases_is_refused_within_bounded_memory(env, home, tree, offline, tmp_path):
    # 20 KB naming one 20,000-byte scalar 100,000 times (five levels of ten
    # aliases): 2 GB once expanded. The run gets 1 GiB of address space.
    tree.add("tolvane-foo", "1.0.0")
    lines = [f"x: &x \"{'A' * 20000}\""]
    for level, previous in zip("abcde", "xabcd"):
        lines.append(f"{level}: &{level} [{', '.join(['*' + previous] * 10)}]")
    path = tmp_path / "set.yaml"
    path.write_text("\n".join(lines + ["version: 1", "commands:", "  foo: 1.0.0", ""]))

    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    r = run(["install", "--set", str(path), *offline.args], env, preexec_fn=limit_memory)
    assert r.returncode == 1
    assert stderr(r) == (f"Error: Failed to parse '{path}' as YAML\n\nCaused by:\n    document too large: its values "
                         "take more than 4 MiB with every alias expanded at line 1 column 4\n")
    assert installed_version(home, "tolvane-foo") is None


def test_install_set_file_errors(env, tmp_path):
    (tmp_path / "set.toml").write_text("")
    r = tolvane(env, "install", "--set", str(tmp_path / "set.toml"))
    assert stderr(r) == "Error: Unrecognised file extension: toml\n"
    r = tolvane(env, "install", "--set", str(tmp_path / "none.json"))
    assert stderr(r) == (f"Error: Failed to read: {tmp_path / 'none.json'}\n\nCaused by:\n"
                         "    No such file or directory (os error 2)\n")
    (tmp_path / "empty.json").write_text('{"version": "1", "commands": {}}')
    r = tolvane(env, "--json", "install", "--set", str(tmp_path / "empty.json"))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


# --- upgrade --------------------------------------------------------------------


def test_upgrade_without_names_upgrades_every_installed_command(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0")
    tree.add("tolvane-bar", "1.0.0")
    assert tolvane(env, "install", "foo", "bar", *source.args).returncode == 0
    tree.add("tolvane-foo", "1.1.0")
    r = tolvane(env, "--json", "upgrade", *source.args)
    assert r.returncode == 0, stderr(r)
    messages = json_lines(r.stdout)
    assert messages[0]["data"]["task"]["name"] == "upgrade_packages"
    assert sorted(d for p, d in descriptions(messages) if d) == ["bar", "foo"]
    assert messages[-1]["type"] == "task_end"
    assert runs(env, "foo") == "foo 1.1.0"
    assert runs(env, "bar") == "bar 1.0.0"


def test_upgrade_names_and_skips_commands_the_index_lacks(env, home, tree, source, tmp_path):
    tree.add("tolvane-foo", "1.0.0")
    assert tolvane(env, "install", "foo", *source.args).returncode == 0
    # bar is installed from a tarball the index does not know.
    build_package(tmp_path / "bar.tar.gz", "tolvane-bar", "1.0.0",
                  files={"bin/tolvane-bar": command_script("bar", "1.0.0")})
    assert tolvane(env, "install", "--tarball", str(tmp_path / "bar.tar.gz")).returncode == 0
    tree.add("tolvane-foo", "2.0.0")
    term, out, rc = run_on_pty(["upgrade", "bar", "foo", *source.args], env)
    assert rc == 0, term
    assert "Could not find installed package tolvane-bar in registry, skipping upgrade" in term
    assert "Updating tolvane-foo to 2.0.0" in term
    assert runs(env, "foo") == "foo 2.0.0"
    term, out, rc = run_on_pty(["upgrade", "foo", *source.args], env)
    assert "tolvane-foo is already the newest version (2.0.0)" in term


def test_upgrade_refuses_core_and_reports_commands_not_installed(env, home, tree, source):
    r = tolvane(env, "upgrade", "foo", "core", "--package-index-name", "nowhere")
    assert stderr(r) == "Error: Please use 'self-upgrade' to upgrade the 'core' package.\n"
    tree.add("tolvane-foo", "1.0.0")
    r = tolvane(env, "upgrade", "foo", *source.args)
    assert r.returncode == 1
    assert stderr(r) == "Error: Failed to upgrade tolvane-foo\n\nCaused by:\n    Package is not installed\n"


def test_a_failing_upgrade_leaves_the_old_command_runnable(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0")
    assert tolvane(env, "install", "foo", *source.args).returncode == 0
    tree.add("tolvane-foo", "1.1.0", breakages={"tampered"})
    r = tolvane(env, "upgrade", *source.args)
    assert r.returncode == 1
    assert stderr(r).startswith("Error: Failed to upgrade tolvane-foo\n\nCaused by:\n"
                                "    Files in package file list failed checksum check: ")
    assert runs(env, "foo") == "foo 1.0.0"
    assert installed_version(home, "tolvane-foo") == "1.0.0"
    r = tolvane(env, "install", "foo", "--force", *source.args)
    assert r.returncode == 1
    assert runs(env, "foo") == "foo 1.0.0"


def test_upgrade_skips_a_package_of_another_classification(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0", classification="tol-internal")
    assert tolvane(env, "install", "foo", *source.args).returncode == 0
    tree.add("tolvane-foo", "1.1.0", classification="tol-external")
    term, out, rc = run_on_pty(["upgrade", *source.args], env)
    assert rc == 0
    assert ("Installed tolvane-foo classification is 'tol-internal', update package classification is "
            "'tol-external', skipping upgrade") in term
    assert "Use 'install --force' to explicitly overwrite installed version" in term
    assert runs(env, "foo") == "foo 1.0.0"


def test_a_replacement_killed_at_every_rename_leaves_a_runnable_command(env, home, tree, server, tmp_path):
    payload = os.urandom(4_000_000)
    for v in ("1.0.0", "1.1.0"):
        tree.add("tolvane-foo", v, files={"bin/tolvane-foo": command_script("foo", v),
                                         "share/tolvane-foo/payload": PayloadFile(payload + v.encode())})

    def check():
        # Each file is wholly one version or the other, and the list parses.
        assert installed_version(home, "tolvane-foo") in ("1.0.0", "1.1.0")
        assert runs(env, "foo") in ("foo 1.0.0", "foo 1.1.0")
        data = (home / "share" / "tolvane-foo" / "payload").read_bytes()
        assert data in (payload + b"1.0.0", payload + b"1.1.0")

    def start(n):
        # Back to the old version, from whatever the kill before left.
        assert tolvane(env, "install", "foo=1.0.0", "--force", *server.args).returncode == 0
        assert runs(env, "foo") == "foo 1.0.0"
        return env

    done = kill_at_every_rename(["install", "foo=1.1.0", "--force", *server.args], tmp_path, start,
                                lambda n, rename: check())
    assert os.path.basename(done[-1][1]) == "files"
    assert runs(env, "foo") == "foo 1.1.0"


def test_installs_running_at_the_same_time_wait_for_each_other_and_leave_a_runnable_command(env, home, tree, server,
                                                                                           tmp_path):
    for v in ("1.0.0", "1.1.0", "1.2.0"):
        tree.add("tolvane-foo", v)
    assert tolvane(env, "install", "foo=1.0.0", *server.args).returncode == 0
    # The first stops inside its commit (its second rename: the downloaded
    # tarball is the first); the others must wait for the package.
    first = start_paused_at(["install", "foo=1.1.0", "--force", *server.args], env, 2, tmp_path / "renames")
    others = []
    try:
        for v in ("1.2.0", "1.0.0"):
            others.append(subprocess.Popen([str(TOLVANE), "install", f"foo={v}", "--force", *server.args], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        package = home / "installed" / f"tolvane-foo-{CURRENT_PLATFORM}"
        for p in others:
            wait_until_waiting_for_lock(p, [package, home / "installed"])
    finally:
        resume(first)
    for p in (first, *others):
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    # The first was done before either of the others.
    assert installed_version(home, "tolvane-foo") in ("1.2.0", "1.0.0")
    assert runs(env, "foo") == f"foo {installed_version(home, 'tolvane-foo')}"


# --- uninstall ------------------------------------------------------------------


def test_uninstall_removes_commands_and_refuses_core(env, home, tree, source):
    tree.add("tolvane-foo", "1.0.0")
    tree.add("tolvane-bar", "1.0.0")
    assert tolvane(env, "install", "foo", "bar", *source.args).returncode == 0
    r = tolvane(env, "uninstall", "foo", "core")
    assert stderr(r) == ("Error: Cannot use 'uninstall' on 'core' package. Please use 'self-upgrade' to update "
                         "'core'.\n")
    assert runs(env, "foo") == "foo 1.0.0"
    r = tolvane(env, "--json", "remove", "foo", "bar")
    assert r.returncode == 0, stderr(r)
    messages = json_lines(r.stdout)
    assert descriptions(messages) == [(0, "foo"), (50, "bar"), (100, None)]
    assert messages[-1]["type"] == "task_end"
    assert runs(env, "foo") is None and runs(env, "bar") is None
    assert installed_version(home, "tolvane-foo") is None


def test_uninstall_of_a_command_not_installed(env, home):
    r = tolvane(env, "uninstall", "nope")
    assert r.returncode == 1
    assert stderr(r) == "Error: Failed to uninstall tolvane-nope\n\nCaused by:\n    Package is not installed\n"


# --- self-upgrade -----------------------------------------------------------------


def core_files():
    """The core of this build as a package payload."""
    files = {"bin/tolvane": PayloadFile(source=TOLVANE, mode=0o755)}
    for name in module_libraries().values():
        files[f"lib/tolvane/{name}"] = PayloadFile(source=MODULE_DIR / name, mode=0o755)
    return files


def core_version_of(binary, env):
    r = run(["--json", "--skip-overhead", "--version"], env, binary=binary)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["version"]


def test_self_upgrade_from_a_source_then_by_the_installed_core_itself(env, home, tree, source):
    tree.add("tolvane", "8.2.0", files=core_files())
    tree.add("tolvane", "8.3.0", files=core_files())
    tree.add("tolvane", "9.0.0-rc.1", files=core_files())
    r = tolvane(env, "self-upgrade", "--to-version", "8.2.0", *source.args)
    assert r.returncode == 0, stderr(r)
    assert installed_version(home, "tolvane") == "8.2.0"
    installed_core = home / "bin" / "tolvane"
    assert core_version_of(installed_core, env) == CORE_VERSION

    # The installed core replaces itself while it runs, and runs afterwards.
    r = tolvane(env, "--json", "self-upgrade", *source.args, binary=installed_core)
    assert r.returncode == 0, stderr(r)
    json_lines(r.stdout)
    assert installed_version(home, "tolvane") == "8.3.0"
    assert core_version_of(installed_core, env) == CORE_VERSION
    r = tolvane(env, "install", "--help", binary=installed_core)
    assert r.returncode == 0

    # Already the newest: nothing changes, the task stays unfinished.
    r = tolvane(env, "--json", "self-upgrade", *source.args, binary=installed_core)
    assert r.returncode == 0, stderr(r)
    assert [m["type"] for m in json_lines(r.stdout)][-1] != "task_end"
    # An exact pre-release, then back to an older release.
    r = tolvane(env, "self-upgrade", "--to-version", "9.0.0-rc.1+build", *source.args, binary=installed_core)
    assert r.returncode == 0, stderr(r)
    assert installed_version(home, "tolvane") == "9.0.0-rc.1"
    r = tolvane(env, "self-upgrade", "--to-version", "8.2.0", *source.args, binary=installed_core)
    assert r.returncode == 0, stderr(r)
    assert installed_version(home, "tolvane") == "8.2.0"
    assert core_version_of(installed_core, env) == CORE_VERSION


def test_self_upgrade_to_the_installed_version_needs_force(env, home, tree, source):
    tree.add("tolvane", "8.2.0", files=core_files())
    assert tolvane(env, "self-upgrade", *source.args).returncode == 0
    term, out, rc = run_on_pty(["self-upgrade", "--to-version", "8.2.0", *source.args], env)
    assert rc == 0
    assert "Requested version '8.2.0' of tolvane is already installed. Use --force to overwrite." in term
    term, out, rc = run_on_pty(["self-upgrade", "--to-version", "8.2.0", "--force", *source.args], env)
    assert rc == 0
    assert "Requested version" not in term


def test_self_upgrade_from_a_core_tarball(env, home, tmp_path):
    tarball = build_package(tmp_path / "core.tar.gz", "tolvane", "8.4.0", files=core_files())
    r = tolvane(env, "install", "--tarball", str(tarball))
    assert r.returncode == 1
    assert "Cannot use 'install' on a tarball for the 'core' package." in stderr(r)
    r = tolvane(env, "self-upgrade", "--from-tarball", str(tarball))
    assert r.returncode == 0, stderr(r)
    installed_core = home / "bin" / "tolvane"
    assert core_version_of(installed_core, env) == CORE_VERSION
    # Again, by the installed core itself.
    r = tolvane(env, "self-upgrade", "--from-tarball", str(tarball), binary=installed_core)
    assert r.returncode == 0, stderr(r)
    assert core_version_of(installed_core, env) == CORE_VERSION


def test_a_failing_self_upgrade_leaves_the_core_runnable(env, home, tree, source):
    tree.add("tolvane", "8.2.0", files=core_files())
    assert tolvane(env, "self-upgrade", *source.args).returncode == 0
    installed_core = home / "bin" / "tolvane"
    tree.add("tolvane", "8.3.0", files=core_files(), breakages={"tampered"})
    r = tolvane(env, "self-upgrade", *source.args, binary=installed_core)
    assert r.returncode == 1
    assert stderr(r).startswith("Error: Failed to install tolvane\n")
    assert core_version_of(installed_core, env) == CORE_VERSION
    assert installed_version(home, "tolvane") == "8.2.0"


# --- JSON modes -------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["--json", "--json-pretty"])
def test_every_stdout_line_of_the_json_modes_is_a_json_message(env, home, tree, source, mode):
    tree.add("tolvane-foo", "1.0.0")
    cases = [
        ["install", "foo", *source.args],
        ["install", "foo", *source.args],
        ["install", "foo", "--force", *source.args],
        ["install", "nope", *source.args],
        ["upgrade", *source.args],
        ["upgrade", "nope", *source.args],
        ["self-upgrade", *source.args],
        ["uninstall", "foo"],
        ["uninstall", "foo"],
    ]
    for args in cases:
        r = tolvane(env, mode, *args)
        text = r.stdout.decode()
        if mode == "--json":
            json_lines(r.stdout)
        else:
            decoder = json.JSONDecoder()
            pos = 0
            while text[pos:].strip():
                while text[pos].isspace():
                    pos += 1
                value, pos = decoder.raw_decode(text, pos)
                assert set(value) == {"type", "data"}
