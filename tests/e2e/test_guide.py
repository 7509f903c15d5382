"""The user guide (docs/guide.md) as one shell session: every `console`
block's commands run in order against the local HTTPS package index, and
what they print must be what the guide shows, so the guide cannot drift from
the program.

How the guide is read:
- a ```console block holds `$ COMMAND` lines, each followed by the lines it
  prints (standard output and standard error together);
- a block right after `<!-- guide:file NAME -->` is written to NAME in the
  session's folder before the commands run; after
  `<!-- guide:served PATH -->` to PATH below the index server's root;
- the guide's addresses stand for the local ones (PLACEHOLDERS): replaced in
  commands and files, put back into the output before comparing;
- a task's id and a log line's timestamp change from run to run: both sides
  have them masked.
Other blocks (```text, ```sh) are prose and are not run; one that shows a
session (a `$ ` line) must follow `<!-- guide:not-run REASON -->`."""

import re
import subprocess

import pytest

from conftest import BUILD, ROOT
from package_index_tree import PackageIndexTree
from index_server import BASE, IndexServer
from test_package_commands import core_files
from test_secrets import keyring  # noqa: F401  (the fixture)

GUIDE = ROOT / "docs" / "guide.md"
TOKEN = "tok-123"
SEPARATOR = "\x1e\n"


def read_guide(text):
    """(files, served, steps): files and served map a path to its content;
    steps are (command, expected output) in the guide's order."""
    files, served, steps = {}, {}, []
    pending = None
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        marker = re.fullmatch(r"<!-- guide:(file|served|not-run) (\S.*?) -->", line.strip())
        if marker:
            pending = marker.groups()
        elif line.startswith("```") and line.strip() != "```":
            info = line[3:].strip()
            body = []
            i += 1
            while not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            content = "\n".join(body) + "\n"
            if pending and pending[0] != "not-run":
                (files if pending[0] == "file" else served)[pending[1]] = content
            elif info != "console":
                shown_session = any(b.startswith("$ ") for b in body)
                assert not shown_session or pending, f"a session that is not run needs a reason: {body[0]!r}"
            elif info == "console":
                for b in body:
                    if b.startswith("$ "):
                        steps.append([b[2:], ""])
                    else:
                        assert steps, f"output before any command: {b!r}"
                        steps[-1][1] += b + "\n"
            pending = None
        elif line.strip():
            pending = None
        i += 1
    return files, served, steps


def mask(text):
    text = re.sub(r'"id":"[0-9a-f]{32}"', '"id":"<task id>"', text)
    return re.sub(r'"timestamp":"[^"]*"', '"timestamp":"<time>"', text)


@pytest.fixture
def index(tmp_path, certs):
    """The guide's package index: hello in three versions, clock, and a core
    of the running version (so no notice of a newer core shows)."""
    tree = PackageIndexTree(tmp_path / "site")
    server = IndexServer(tree.root, certs[1], certs[2]).start()
    server.token = TOKEN
    # The init file is public: it is what tells a client that a token is needed.
    init = tree.root / "package-index" / "init.json"
    init_path = f"{BASE}/package-index/init.json"
    server.handlers.append(("GET", init_path, lambda h, path: path == init_path and (h.answer_file(init, path), True)[1]))
    tree.set_download_url(server.base_url + "/package-repository/{crate}-{version}.tar.gz")
    for version in ["1.0.0", "1.4.2", "2.0.0"]:
        tree.add("tolvane-hello", version, description="Says hello")
    tree.add("tolvane-clock", "2.3.0", description="Tells the time")
    version = subprocess.run([str(BUILD / "bin" / "tolvane"), "--version"], capture_output=True, text=True)
    tree.add("tolvane", version.stdout.split()[1], files=core_files())
    server.tree = tree
    yield server
    server.stop()


def test_the_guide_is_what_the_program_does(tmp_path, index, certs, tinyproxy, keyring):  # noqa: F811
    files, served, steps = read_guide(GUIDE.read_text())
    assert steps and "package-index/init.json" in served
    origin = index.origin
    placeholders = [
        ("https://packages.example.com", origin),
        ("packages.example.com", "127.0.0.1"),
        ("http://proxy.example.com:3128", tinyproxy.url),
        ("/etc/acme/ca.pem", str(certs[0])),
    ]

    def to_local(text):
        for guide_text, local in placeholders:
            text = text.replace(guide_text, local)
        return text

    # The proxy helper of `--detect-proxy`: it names the test's proxy and
    # notes each question it was asked.
    helpers = tmp_path / "helpers"
    helpers.mkdir()
    asked = tmp_path / "proxy-asked"
    (helpers / "proxy").write_text(f"#!/bin/sh\necho \"$1\" >> '{asked}'\necho {tinyproxy.url}\n")
    (helpers / "proxy").chmod(0o755)
    env = dict(keyring.env)
    env["PATH"] = f"{BUILD / 'bin'}:{helpers}:{env['PATH']}"
    home = env["HOME"]
    for name, content in served.items():
        (index.tree.root / name).write_text(to_local(content))
    session = tmp_path / "session"
    session.mkdir()
    for name, content in files.items():
        (session / name).write_text(to_local(content))

    script = "".join(f"{{ {to_local(command)}\n}} </dev/null 2>&1\nprintf '\\036\\n'\n" for command, _ in steps)
    r = subprocess.run(["bash", "--noprofile", "--norc", "-c", script], cwd=session, env=env,
                       capture_output=True, text=True, timeout=300)
    outputs = r.stdout.split(SEPARATOR)
    assert len(outputs) == len(steps) + 1, r.stdout + r.stderr
    differences = []
    for (command, expected), actual in zip(steps, outputs):
        actual = actual.replace(origin, "https://packages.example.com").replace(home, "~")
        actual = actual.replace(tinyproxy.url, "http://proxy.example.com:3128")
        if mask(actual) != mask(expected):
            differences.append(f"$ {command}\n--- the guide shows:\n{expected}--- the program prints:\n{actual}")
    assert not differences, "\n".join(differences)
    # Both proxied searches went through the proxy, the second one because
    # the helper was asked (once by the guide's own call, once by tolvane).
    assert tinyproxy.log_text().count("CONNECT 127.0.0.1") >= 2, tinyproxy.log_text()
    assert asked.read_text().splitlines() == ["https://developer.tolvane.invalid"] * 2
