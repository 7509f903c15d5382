"""`--detect-proxy`: the helper program `proxy`, how it is found, what its
answers mean, and that a detected proxy reaches launched commands."""

import subprocess

import pytest

from conftest import TOLVANE, run

PROXY_VARS = ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"]
NOT_FOUND = "Error: The 'proxy' helper program was not found in the system PATH nor $HOME/.tolvane/proxy_utils/\n"


def write_script(path, body, mode=0o755):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"#!/bin/sh\n" + body)
    path.chmod(mode)
    return path


@pytest.fixture
def tools(tmp_path, env):
    """A folder in front of PATH for the helper."""
    folder = tmp_path / "tools"
    folder.mkdir()
    env["PATH"] = f"{folder}:{env['PATH']}"
    return folder


@pytest.fixture
def seen(home, env, tmp_path):
    """An installed command `envdump` that writes the proxy variables it sees."""
    report = tmp_path / "seen"
    names = " ".join(PROXY_VARS)
    write_script(home / "bin" / "tolvane-envdump",
                 f'for n in {names}; do eval "v=\\${{$n-unset}}"; printf "%s=%s\\n" "$n" "$v"; done > "{report}"\n'
                 .encode())
    return report


def seen_vars(report):
    return dict(line.split("=", 1) for line in report.read_text().splitlines())


@pytest.mark.parametrize("answer, proxy", [
    (b"direct://", None),
    (b"direct://\n", None),
    (b"DIRECT://\n", "DIRECT://"),
    (b"http://127.0.0.1:3128\r\nsecond line\n", "http://127.0.0.1:3128"),
    (b"\n", ""),
])
def test_answer_reaches_a_launched_command(env, tools, seen, answer, proxy):
    write_script(tools / "proxy", b"printf '%s' '" + answer + b"'\n")
    for name in PROXY_VARS:
        env.pop(name, None)
    r = run(["--detect-proxy", "envdump"], env)
    assert r.returncode == 0, r.stderr
    expected = "unset" if proxy is None else proxy
    assert seen_vars(seen) == {name: expected for name in PROXY_VARS}


def test_no_proxy_keeps_the_variables_already_set(env, tools, seen):
    write_script(tools / "proxy", b"echo direct://\n")
    env.update({name: "http://before:1" for name in PROXY_VARS})
    r = run(["--detect-proxy", "envdump"], env)
    assert r.returncode == 0, r.stderr
    assert seen_vars(seen) == {name: "http://before:1" for name in PROXY_VARS}


def test_non_zero_exit_is_taken_at_its_word(env, tools, seen):
    write_script(tools / "proxy", b"echo http://p:8080; echo complaint >&2; exit 3\n")
    r = run(["--detect-proxy", "envdump"], env)
    assert r.returncode == 0, r.stderr
    assert seen_vars(seen)["HTTPS_PROXY"] == "http://p:8080"


def test_helper_gets_the_check_address_and_closed_stdin(env, tools, tmp_path):
    args = tmp_path / "args"
    write_script(tools / "proxy", f'printf "%s|" "$@" > "{args}"; cat; echo direct://\n'.encode())
    r = run(["--detect-proxy"], env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"tolvane \n\nUsage:")  # the help follows detection
    assert args.read_text().count("|") == 1
    assert args.read_text().startswith("https://")


@pytest.mark.parametrize("answer, message", [
    (b"", "Error: Proxy info was empty\n"),
    (b"http://p\\377:1\\n", "Error: Cannot decode proxy info\n\nCaused by:\n    invalid utf-8 sequence of 1 bytes from index 8\n"),
])
def test_unusable_answers(env, tools, seen, answer, message):
    write_script(tools / "proxy", b"printf '" + answer + b"'\n")
    r = run(["--detect-proxy", "envdump"], env)
    assert (r.returncode, r.stderr.decode()) == (1, message)
    assert not seen.exists()


def test_helper_from_the_home_when_path_has_none(env, home, tools, seen):
    write_script(home / "proxy_utils" / "proxy", b"echo http://home-helper:1\n")
    r = run(["--detect-proxy", "envdump"], env)
    assert r.returncode == 0, r.stderr
    assert seen_vars(seen)["http_proxy"] == "http://home-helper:1"
    # One on PATH wins.
    write_script(tools / "proxy", b"echo http://path-helper:1\n")
    r = run(["--detect-proxy", "envdump"], env)
    assert seen_vars(seen)["http_proxy"] == "http://path-helper:1"


def test_missing_helper(env, home, seen):
    r = run(["--detect-proxy", "envdump"], env)
    assert (r.returncode, r.stderr.decode()) == (1, NOT_FOUND)
    assert not seen.exists()


def test_helper_without_execute_permission_is_not_taken(env, home, tools):
    write_script(tools / "proxy", b"echo http://p:1\n", mode=0o644)
    r = run(["--detect-proxy"], env)
    assert (r.returncode, r.stderr.decode()) == (1, NOT_FOUND)
    write_script(home / "proxy_utils" / "proxy", b"echo direct://\n")
    assert run(["--detect-proxy"], env).returncode == 0


def test_helper_that_cannot_start(env, tools):
    helper = tools / "proxy"
    helper.write_text("#!/nonexistent/interpreter\n")
    helper.chmod(0o755)
    r = run(["--detect-proxy"], env)
    assert (r.returncode, r.stderr.decode()) == (
        1, "Error: Failed to retrieve proxy info\n\nCaused by:\n    No such file or directory (os error 2)\n")


def test_detection_is_logged(env, home, tools):
    write_script(tools / "proxy", b"echo http://p:1\n")
    r = run(["--detect-proxy", "--log-level", "info", "--log-output", "stdout", "--json"], env)
    assert r.returncode == 0, r.stderr
    log = r.stdout.decode()
    for text in ["Trying to detect proxy configuration automatically...",
                 f"Using proxy helper program from '{tools / 'proxy'}'",
                 "Proxy configuration detected"]:
        assert text in log


def test_detection_with_closed_standard_streams(env, tools, seen):
    write_script(tools / "proxy", b"echo http://p:3128\n")
    r = subprocess.run(["sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh", str(TOLVANE), "--detect-proxy", "envdump"],
                       env=env, capture_output=True, timeout=60)
    assert r.returncode == 0
    assert seen_vars(seen) == {name: "http://p:3128" for name in PROXY_VARS}
