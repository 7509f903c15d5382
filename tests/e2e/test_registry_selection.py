"""Choosing the package index of a run: option, variable, modifier, default;
configured indexes with their tokens, against the local server."""

import pytest

from index_fixtures import write_core_config
from registry_helpers import PLATFORM, probe, publish

DEFAULT = "https://packages.tolvane.invalid/artifactory"


def select(env, *options, command=("describe",)):
    return probe(["--select", *options, *command], env)


@pytest.fixture
def three_indexes(home):
    write_core_config(home, {n: (f"https://{n}.example.invalid/artifactory", [n]) for n in ("a", "b", "c")})


@pytest.mark.parametrize("options,variable,expected", [
    (["--package-index-name", "a", "--named-modifier", "c"], "b", "a"),
    (["--named-modifier", "c"], "b", "b"),
    (["--named-modifier", "c"], None, "c"),
    (["--legacy-modifier"], "b", "b"),
])
def test_option_beats_variable_beats_modifier(env, three_indexes, options, variable, expected):
    if variable is not None:
        env["TOLVANE_PACKAGE_INDEX_NAME"] = variable
    r = select(env, *options)
    assert r.returncode == 0, r.stderr
    assert f"base https://{expected}.example.invalid/artifactory\nsegment {expected}\ntoken no\n" in r.stdout


@pytest.mark.parametrize("options,variable,message", [
    (["--package-index-name", "x"], "b", "No configuration found for package index with name: x"),
    ([], "", "No configuration found for package index with name: "),
    (["--package-index-name", "A"], None, "No configuration found for package index with name: A"),
    (["--legacy-modifier-url", "https://git.example.invalid/index"], None,
     "The modifier used refers to 'https://git.example.invalid/index' which is a legacy git based package index. "
     "Legacy git based package indexes are no longer supported."),
    (["--legacy-modifier"], None,
     "The modifier used refers a legacy git based package index. Legacy git based package indexes are no longer "
     "supported."),
])
def test_selection_failures(env, three_indexes, options, variable, message):
    if variable is not None:
        env["TOLVANE_PACKAGE_INDEX_NAME"] = variable
    r = select(env, *options)
    assert (r.returncode, r.stderr) == (1, f"Error: {message}\n")


def test_a_variable_that_is_not_unicode_is_refused(env, three_indexes):
    import os
    import subprocess
    from registry_helpers import PROBE, require_probe
    require_probe()
    envb = {k.encode(): v.encode() for k, v in env.items()}
    envb[b"TOLVANE_PACKAGE_INDEX_NAME"] = b"\xff"
    r = subprocess.run([str(PROBE), "--select", "describe"], env=envb, capture_output=True, text=True)
    assert r.stderr == "Error: Failed to convert 'TOLVANE_PACKAGE_INDEX_NAME' value to string\n"


def test_without_configuration_file_a_named_index_fails(env):
    r = select(env, "--package-index-name", "a")
    assert r.stderr == "Error: Error loading tolvane core config\n"


def test_the_default_index_reads_no_configuration(env, home):
    bad = home / "config" / "tolvane-core" / "config.json"
    bad.parent.mkdir(parents=True)
    bad.write_text("{ not json")
    r = select(env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"ok\nbase {DEFAULT}\nsegment rizuror\nsegment external\nsegment tolvane\nsegment index\n"
                        "token no\n")


def test_a_broken_configuration_fails_a_named_selection(env, home):
    bad = home / "config" / "tolvane-core" / "config.json"
    bad.parent.mkdir(parents=True)
    bad.write_text("{ not json")
    r = select(env, "--package-index-name", "a")
    assert r.returncode == 1 and "line 1 column" in r.stderr


def test_a_configured_index_with_an_environment_token(index_server, index_root, index_env, home):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    index_server.token = "from-env"
    write_core_config(home, {"local": (index_server.base_url, [],
                                       {"type": "environment-variable", "version": "1", "name": "IDX_TOKEN"})})
    r = select(dict(index_env, IDX_TOKEN="from-env"), "--package-index-name", "local",
               command=("find", "tolvane-a", "*"))
    assert r.returncode == 0, r.stderr
    assert index_server.requests[0].header("Authorization") == "Bearer from-env"


def test_a_missing_token_source_fails_the_selection(index_server, index_env, home):
    write_core_config(home, {"local": (index_server.base_url, [],
                                       {"type": "environment-variable", "version": "1", "name": "IDX_TOKEN"})})
    r = select(index_env, "--package-index-name", "local")
    assert r.returncode == 1 and "IDX_TOKEN" in r.stderr
    assert index_server.requests == []


def test_a_command_token_ending_in_a_line_break_is_kept_and_refused_by_the_client(index_server, index_root, index_env,
                                                                                    home):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    write_core_config(home, {"local": (index_server.base_url, [],
                                       {"type": "command", "version": "1", "executable": "printf",
                                        "args": ["tok-%s\\n", "secret"]})})
    r = select(index_env, "--package-index-name", "local")
    assert r.returncode == 0 and "token yes" in r.stdout
    r = select(index_env, "--package-index-name", "local", command=("find", "tolvane-a", "*"))
    assert r.returncode == 1
    assert r.stderr.startswith("Error: HTTP Error Invalid value of the HTTP header `Authorization`")
    assert "secret" not in r.stderr
    assert index_server.connections == 0


def test_a_token_that_is_not_utf8_is_refused(index_server, index_env, home):
    write_core_config(home, {"local": (index_server.base_url, [],
                                       {"type": "command", "version": "1", "executable": "printf",
                                        "args": ["ab\\342\\202"]})})
    r = select(index_env, "--package-index-name", "local")
    assert r.stderr == "Error: incomplete utf-8 byte sequence from index 2\n"
    write_core_config(home, {"local": (index_server.base_url, [],
                                       {"type": "command", "version": "1", "executable": "printf",
                                        "args": ["ab\\342\\202x"]})})
    r = select(index_env, "--package-index-name", "local")
    assert r.stderr == "Error: invalid utf-8 sequence of 2 bytes from index 2\n"


def test_a_configured_index_resolves_through_its_path_segments(index_server, index_root, index_env, home):
    sub = index_root / "team" / "index"
    sub.mkdir(parents=True)
    publish(sub, index_server, "tolvane-a", {"1.0.0": b"a"})
    write_core_config(home, {"team": (index_server.base_url, ["team", "index"])})
    r = select(dict(index_env, TOLVANE_PACKAGE_INDEX_NAME="team"), command=("find", "tolvane-a", "*"))
    assert r.returncode == 0, r.stderr
    assert index_server.requests[0].path == f"/artifactory/team/index/{PLATFORM}/tolvane-a"
