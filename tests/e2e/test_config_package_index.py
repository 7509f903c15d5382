"""`config package-index add|remove|list` against the real configuration
file (and, for `add`, the local HTTPS package index server)."""

import json

import pytest
import yaml

from conftest import run


def config_path(home):
    return home / "config" / "tolvane-core" / "config.json"


def ok(args, env):
    r = run(args, env)
    assert r.returncode == 0, r.stderr
    return r


def write_config(home, content):
    path = config_path(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(content))
    return path


TWO_INDEXES = {
    "modifiers": {"m": {"package_index_name": "b"}},
    "package_indexes": {
        "b": {"type": "artifactory", "version": "1", "base_url": "https://b.example/artifactory",
              "path_segments": ["api", "1.0"],
              "token_access": {"type": "command", "version": "1", "executable": "get-token", "args": ["true", "x"]}},
        "a": {"type": "artifactory", "version": "1", "base_url": "https://a.example/", "path_segments": []},
    },
}


def test_remove_keeps_modifiers_that_name_the_index(env, home):
    path = write_config(home, TWO_INDEXES)
    r = ok(["config", "package-index", "remove", "b"], env)
    assert (r.stdout, r.stderr) == (b"", b"")
    after = json.loads(path.read_text())
    assert list(after["package_indexes"]) == ["a"]
    assert after["modifiers"] == {"m": {"package_index_name": "b"}}


@pytest.mark.parametrize("with_file", [False, True])
def test_remove_missing_name(env, home, with_file):
    path = write_config(home, TWO_INDEXES) if with_file else config_path(home)
    before = path.read_bytes() if with_file else None
    r = run(["config", "package-index", "remove", "x"], env)
    assert (r.returncode, r.stderr.decode()) == (1, f"Error: No package index configuration found with name 'x' in {path}\n")
    assert (path.read_bytes() if with_file else None) == before
    assert path.exists() == with_file


def test_list_text_reads_back_as_yaml_in_name_order(env, home):
    write_config(home, TWO_INDEXES)
    r = ok(["config", "package-index", "list"], env)
    assert r.stdout.endswith(b"\n") and not r.stdout.endswith(b"\n\n")
    listing = yaml.safe_load(r.stdout)
    assert listing == {"configs": [
        {"name": "a", "config": {"type": "artifactory", "version": "1", "base_url": "https://a.example/",
                                 "path_segments": []}},
        {"name": "b", "config": {"type": "artifactory", "version": "1", "base_url": "https://b.example/artifactory",
                                 "path_segments": ["api", "1.0"],
                                 "token_access": {"type": "command", "version": "1", "executable": "get-token",
                                                  "args": ["true", "x"]}}},
    ]}


@pytest.mark.parametrize("mode", ["--json", "--json-pretty"])
def test_list_json_members_in_key_order(env, home, mode):
    write_config(home, TWO_INDEXES)
    r = ok([mode, "config", "package-index", "list"], env)
    message = json.loads(r.stdout)
    assert message["type"] == "info"
    configs = message["data"]["configs"]
    assert [c["name"] for c in configs] == ["a", "b"]
    assert list(configs[1]) == ["config", "name"]
    assert list(configs[1]["config"]) == ["base_url", "path_segments", "token_access", "type", "version"]
    assert list(configs[1]["config"]["token_access"]) == ["args", "executable", "type", "version"]


def test_list_without_a_file(env, home):
    assert ok(["config", "package-index", "list"], env).stdout == b"configs: []\n"
    r = ok(["--json", "config", "package-index", "list"], env)
    assert json.loads(r.stdout) == {"type": "info", "data": {"configs": []}}
    assert not config_path(home).exists()
