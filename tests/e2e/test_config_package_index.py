"""`config package-index add|remove|list` against the real configuration
file (and, for `add`, the local HTTPS package index server)."""

import json
import os
import pwd

import pytest
import yaml

from conftest import run, run_at_once
from test_secrets import keyring  # noqa: F401  (fixture)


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


@pytest.mark.parametrize("mode", [[], ["--json"]])
def test_remove_keeps_modifiers_that_name_the_index(env, home, mode):
    path = write_config(home, TWO_INDEXES)
    r = ok([*mode, "config", "package-index", "remove", "b"], env)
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


# ---- add, against the local HTTPS index server ----

HINT = "Please provide one of: --keychain-entry-name, --secret-command, --environment-variable-name"


def write_init(index_root, token_required, base_url="https://packages.example/artifactory", segments=("a", "b"),
               extra=None):
    body = {"type": "artifactory", "version": "1", "base_url": base_url, "path_segments": list(segments),
            "token_required": token_required, **(extra or {})}
    (index_root / "init.json").write_text(json.dumps(body))


def stored(home):
    return json.loads(config_path(home).read_text())


def auth_headers(server):
    return [r.header("Authorization") for r in server.requests]


def test_add_index_without_token(index_env, home, index_root, index_server):
    write_init(index_root, False)
    r = ok(["config", "package-index", "add", "idx", index_server.url("init.json")], index_env)
    assert (r.stdout, r.stderr) == (b"", b"")
    assert stored(home) == {"modifiers": {}, "package_indexes": {"idx": {
        "type": "artifactory", "version": "1", "base_url": "https://packages.example/artifactory",
        "path_segments": ["a", "b"]}}}
    assert auth_headers(index_server) == [None]


@pytest.mark.parametrize("options, token_access", [
    (["--environment-variable-name", "IDX_TOKEN"], {"type": "environment-variable", "version": "1", "name": "IDX_TOKEN"}),
    (["--secret-command", "sh", "-c", 'printf %s "$IDX_TOKEN"'],
     {"type": "command", "version": "1", "executable": "sh", "args": ["-c", 'printf %s "$IDX_TOKEN"']}),
])
def test_add_index_that_needs_a_token(index_env, home, index_root, index_server, options, token_access):
    write_init(index_root, True)
    index_server.token = "s3cret"
    index_env["IDX_TOKEN"] = "s3cret"
    ok(["config", "package-index", "add", "idx", index_server.url("init.json"), *options], index_env)
    assert stored(home)["package_indexes"]["idx"]["token_access"] == token_access
    assert auth_headers(index_server) == ["Bearer s3cret"]
    # The token is stored nowhere.
    assert b"s3cret" not in config_path(home).read_bytes()


def test_a_token_the_init_files_server_echoes_in_its_error_page_is_hidden(index_env, home, index_server):
    def echo(h, path):
        h.answer(500, str(h.headers).encode(), path=path)
        return True
    index_server.handlers.append(("GET", "/artifactory/", echo))
    index_env["IDX_TOKEN"] = "s3cret-echoed"
    r = run(["config", "package-index", "add", "idx", index_server.url("init.json"),
             "--environment-variable-name", "IDX_TOKEN"], index_env)
    assert r.returncode == 1
    assert b"authorization: Bearer ***" in r.stderr, r.stderr
    assert b"s3cret-echoed" not in r.stderr + r.stdout
    assert auth_headers(index_server) == ["Bearer s3cret-echoed"]


def test_adds_and_removes_at_the_same_time_all_land(index_env, home, index_root, index_server):
    write_init(index_root, False)
    names = [f"idx{i:02d}" for i in range(25)]
    for name in names[20:]:
        ok(["config", "package-index", "add", name, index_server.url("init.json")], index_env)
    commands = [(["config", "package-index", "add", name, index_server.url("init.json"), "--modifier", "m" + name], {})
                for name in names[:20]]
    commands += [(["config", "package-index", "remove", name], {}) for name in names[20:]]
    for status, stderr in run_at_once(commands, index_env):
        assert status == 0, stderr
    after = stored(home)
    assert sorted(after["package_indexes"]) == names[:20]
    assert sorted(after["modifiers"]) == ["m" + name for name in names[:20]]


def test_keychain_entry_serves_the_fetch_and_is_dropped_when_no_token_is_needed(keyring, certs, tmp_path,
                                                                                 index_root, index_server):
    user = pwd.getpwuid(os.geteuid()).pw_name
    keyring.store("idx-entry", user, b"k3y")
    write_init(index_root, False)
    home = tmp_path / "tolvane-home"
    env = {**keyring.env, "TOLVANE_HOME": str(home), "SSL_CERT_FILE": str(certs[0])}
    ok(["config", "package-index", "add", "idx", index_server.url("init.json"),
        "--keychain-entry-name", "idx-entry"], env)
    assert auth_headers(index_server) == ["Bearer k3y"]
    assert "token_access" not in stored(home)["package_indexes"]["idx"]


def test_token_required_without_a_token_option(index_env, home, index_root, index_server):
    write_init(index_root, True)
    r = run(["config", "package-index", "add", "idx", index_server.url("init.json")], index_env)
    assert (r.returncode, r.stderr.decode()) == (
        1, f"Error: {HINT}\n\nCaused by:\n    An identity token is required to access this package index\n")
    assert not config_path(home).exists()


def test_unauthorized(index_env, home, index_root, index_server):
    write_init(index_root, True)
    index_server.token = "right"
    index_env["IDX_TOKEN"] = "wrong"
    url = index_server.url("init.json")
    r = run(["config", "package-index", "add", "idx", url, "--environment-variable-name", "IDX_TOKEN"], index_env)
    assert (r.returncode, r.stderr.decode()) == (
        1, f"Error: Unable to download\n\n  {url}\n\nReceived HTTP 401 Unauthorized error. "
           "Please check that the provided token is valid.\n")
    assert not config_path(home).exists()


@pytest.mark.parametrize("with_token", [False, True])
def test_not_found_asks_for_a_token(index_env, home, index_server, with_token):
    url = index_server.url("missing/init.json")
    index_env["IDX_TOKEN"] = "t"
    options = ["--environment-variable-name", "IDX_TOKEN"] if with_token else []
    r = run(["config", "package-index", "add", "idx", url, *options], index_env)
    assert (r.returncode, r.stderr.decode()) == (
        1, f"Error: Unable to download\n\n  {url}\n\nReceived HTTP 404 Not Found error. This package index might "
           f"require authenticated access via a token.\n\n{HINT}\n")


@pytest.mark.parametrize("status, body, shown", [
    (403, b"go away", "403 Forbidden\n\ngo away"),
    (599, b"", "599 "),  # an empty body adds no empty line
    (500, b"\xff not text", None),
])
def test_other_statuses_show_the_body(index_env, index_server, status, body, shown):
    from index_server import Forced
    index_server.forced["/artifactory/init.json"] = Forced(status, "Custom Phrase", body)
    url = index_server.url("init.json")
    r = run(["config", "package-index", "add", "idx", url], index_env)
    if shown is None:  # a body that is not text cannot be shown
        assert r.returncode == 1
        assert r.stderr.decode().startswith("Error: Unexpected\n\nCaused by:\n")
    else:
        assert (r.returncode, r.stderr.decode()) == (
            1, f"Error: HTTP request to '{url}' was unsuccessful. Status code: {shown}\n")


@pytest.mark.parametrize("content, cause", [
    ('{"type":"a","version":"1","base_url":"https://a/","path_segments":[]}',
     "missing field `token_required` at line 1 column 69"),
    ('{"type":"a","version":"1","base_url":"https://a/","path_segments":[],"token_required":false} {}',
     "trailing characters at line 1 column 94"),
    ('{"type":"a","version":"1","base_url":"nope","path_segments":[],"token_required":false}',
     'invalid value: string "nope", expected relative URL without a base at line 1 column 43'),
])
def test_unreadable_init_file(index_env, home, index_root, index_server, content, cause):
    (index_root / "init.json").write_text(content)
    r = run(["config", "package-index", "add", "idx", index_server.url("init.json")], index_env)
    assert (r.returncode, r.stderr.decode()) == (1, f"Error: Unexpected\n\nCaused by:\n    {cause}\n")
    assert not config_path(home).exists()


def test_token_with_a_line_break_is_never_sent(index_env, index_root, index_server):
    write_init(index_root, True)
    r = run(["config", "package-index", "add", "idx", index_server.url("init.json"),
             "--secret-command", "echo", "s3cret"], index_env)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: Unexpected\n\nCaused by:\n")
    assert b"s3cret" not in r.stderr
    assert index_server.requests == []


def test_name_clash_after_the_fetch_keeps_the_file(index_env, home, index_root, index_server):
    write_init(index_root, False)
    url = index_server.url("init.json")
    ok(["config", "package-index", "add", "idx", url], index_env)
    before = config_path(home).read_bytes()
    r = run(["config", "package-index", "add", "idx", url, "--modifier", "m"], index_env)
    assert (r.returncode, r.stderr.decode()) == (
        1, f"Error: A package index configuration already exists with name 'idx' in {config_path(home)}. "
           "Please remove it first if you want to use this name.\n")
    assert config_path(home).read_bytes() == before
    assert len(index_server.requests) == 2


def test_modifier_option_replaces_an_existing_modifier(index_env, home, index_root, index_server):
    write_config(home, {"modifiers": {"m": {"package_index_name": "old"}, "n": {"package_index_name": "old"}},
                        "package_indexes": {}})
    write_init(index_root, False)
    ok(["config", "package-index", "add", "idx", index_server.url("init.json"), "--modifier", "m"], index_env)
    assert stored(home)["modifiers"] == {"m": {"package_index_name": "idx"}, "n": {"package_index_name": "old"}}


def test_detected_proxy_carries_the_fetch(index_env, home, index_root, index_server, tinyproxy, tmp_path):
    write_init(index_root, False)
    tools = tmp_path / "tools"
    tools.mkdir()
    helper = tools / "proxy"
    helper.write_text(f"#!/bin/sh\nprintf '%s\\r\\n' '{tinyproxy.url}'\n")
    helper.chmod(0o755)
    index_env["PATH"] = f"{tools}:{index_env['PATH']}"
    ok(["--detect-proxy", "config", "package-index", "add", "idx", index_server.url("init.json")], index_env)
    assert f"CONNECT 127.0.0.1:{index_server.port}" in tinyproxy.log_text()
    assert "idx" in stored(home)["package_indexes"]


def test_empty_token_is_sent_as_it_is(index_env, home, index_root, index_server):
    write_init(index_root, True)
    index_env["IDX_TOKEN"] = ""
    ok(["config", "package-index", "add", "idx", index_server.url("init.json"),
        "--environment-variable-name", "IDX_TOKEN"], index_env)
    assert auth_headers(index_server) == ["Bearer "]


def test_redirect_to_another_origin_drops_the_token(index_env, home, index_root, index_server):
    write_init(index_root, True)
    index_server.redirects["/artifactory/moved/init.json"] = (302, "{other}/artifactory/init.json")
    index_env["IDX_TOKEN"] = "s3cret"
    ok(["config", "package-index", "add", "idx", index_server.url("moved/init.json"),
        "--environment-variable-name", "IDX_TOKEN"], index_env)
    assert [(r.path, r.header("Authorization")) for r in index_server.requests] == [
        ("/artifactory/moved/init.json", "Bearer s3cret"), ("/artifactory/init.json", None)]


def test_init_file_over_10_mib(index_env, home, index_root, index_server):
    write_init(index_root, False, extra={"padding": "x" * (10 * 1024 * 1024)})
    r = run(["config", "package-index", "add", "idx", index_server.url("init.json")], index_env)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: Unexpected\n\nCaused by:\n")
    assert not config_path(home).exists()


def test_address_that_is_not_http(index_env, home):
    r = run(["config", "package-index", "add", "idx", "file:///tmp/init.json"], index_env)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: Unexpected\n\nCaused by:\n")
    assert not config_path(home).exists()


@pytest.mark.parametrize("args", [["add", "idx", None], ["remove", "idx"], ["list"]])
def test_unreadable_configuration_is_left_as_it_is(index_env, home, index_root, index_server, args):
    write_init(index_root, False)
    path = config_path(home)
    path.parent.mkdir(parents=True)
    path.write_text("{not json")
    args = [index_server.url("init.json") if a is None else a for a in args]
    r = run(["config", "package-index", *args], index_env)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: key must be a string at line 1 column 2")
    assert path.read_text() == "{not json"
