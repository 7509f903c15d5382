"""Fixtures around the local package index server and the forward proxy.

Imported by conftest.py, so every test module can ask for them."""

import json
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

from index_server import IndexServer, make_certificates


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """(ca_cert, server_cert, server_key) made with the openssl command."""
    return make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def index_root(tmp_path):
    root = tmp_path / "index"
    root.mkdir()
    return root


@pytest.fixture
def index_server(index_root, certs):
    """A running index server on 127.0.0.1 serving `index_root` below /artifactory."""
    _, cert, key = certs
    server = IndexServer(index_root, cert, key).start()
    yield server
    server.stop()


@pytest.fixture
def index_env(env, certs):
    """The binary's environment, trusting the test CA through SSL_CERT_FILE."""
    e = dict(env)
    e["SSL_CERT_FILE"] = str(certs[0])
    return e


def serve_tree(tree, certs, env, home):
    """Starts a server for a PackageIndexTree, points the tree's download
    addresses at it, configures it as "local" in the home's core
    configuration and trusts the test CA in `env`. The caller stops it."""
    _, cert, key = certs
    server = IndexServer(tree.root, cert, key).start()
    tree.set_download_url(server.base_url + "/package-repository/{crate}-{version}.tar.gz")
    write_core_config(home, {"local": (server.base_url, ["package-index"])})
    env["SSL_CERT_FILE"] = str(certs[0])
    return server


@pytest.fixture
def served_tree(tree, certs, env, home):
    """The test's `tree` served as with `serve_tree`; a test module takes it
    as its `server` by importing it under that name."""
    s = serve_tree(tree, certs, env, home)
    yield s
    s.stop()


def write_core_config(home, indexes, modifiers=None):
    """Writes the core configuration: indexes maps a name to
    (base_url, path_segments[, token_access])."""
    body = {"modifiers": modifiers or {}, "package_indexes": {}}
    for name, spec in indexes.items():
        entry = {"type": "artifactory", "version": "1", "base_url": spec[0], "path_segments": list(spec[1])}
        if len(spec) > 2 and spec[2] is not None:
            entry["token_access"] = spec[2]
        body["package_indexes"][name] = entry
    path = pathlib.Path(home) / "config" / "tolvane-core" / "config.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(body, indent=2))
    return path


def stop_process(process, timeout=5):
    """Ends a server process started by a test: politely, then not."""
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TinyProxy:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.log = self.folder / "tinyproxy.log"
        self.process = None
        self.port = None

    def start(self):
        exe = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
        for _ in range(5):
            self.port = free_port()
            conf = self.folder / "tinyproxy.conf"
            conf.write_text(
                f"Port {self.port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                f'LogFile "{self.log}"\nLogLevel Info\nAllow 127.0.0.1\n'
                f'PidFile "{self.folder / "tinyproxy.pid"}"\n')
            self.process = subprocess.Popen([exe, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                        return self
                except OSError:
                    time.sleep(0.05)
            self.stop()
        raise RuntimeError("tinyproxy did not start")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stop(self):
        stop_process(self.process)


@pytest.fixture
def tinyproxy(tmp_path):
    """A running tinyproxy on 127.0.0.1 with its log in the test's folder."""
    if not (shutil.which("tinyproxy") or os.path.exists("/usr/bin/tinyproxy")):
        pytest.fail("tinyproxy is not installed (scripts/setup.sh installs it)")
    proxy = TinyProxy(tmp_path / "proxy").start()
    yield proxy
    proxy.stop()
