"""The HTTP client against a real local HTTPS server and a real proxy: the
token, statuses and reason phrases, the body cap, gzip, certificates,
redirects and proxies."""

import gzip
import re
import shutil
import subprocess
import threading
import time

import pytest

from conftest import run
from index_fixtures import free_port, write_core_config
from index_server import Forced, hashed_cert_dir
from registry_helpers import PLATFORM, PROBE, index_args, probe, publish

MIB = 1024 * 1024


def raw(server, env, *args, method="GET", path="x"):
    return probe(["raw", method, server.url(path), *args], env)


def failed_install(home, server, env):
    """Runs `install widget` from the served index, configured as "test", which
    fails before any request arrives; returns its stderr lines, libcurl's
    varying "after N ms" dropped."""
    write_core_config(home, {"test": (server.base_url, ["idx"])})
    r = run(["install", "widget", "--package-index-name", "test"], env)
    assert r.returncode == 1, r.stdout
    assert server.requests == []
    return re.sub(r" after \d+ ms", "", r.stderr.decode()).splitlines()


# ---- the token ----

def test_token_goes_with_every_request_to_the_index_error_statuses_included(index_server, index_root, index_env):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    env = dict(index_env, TOK="tok-123")
    assert probe([*index_args(index_server, "TOK"), "find", "tolvane-a", "*"], env).returncode == 0
    assert probe([*index_args(index_server, "TOK"), "find", "tolvane-missing", "*"], env).returncode == 1
    assert probe([*index_args(index_server, "TOK"), "latest", PLATFORM, "x"], env).returncode == 1  # no index.json
    assert len(index_server.requests) == 3
    assert all(r.header("Authorization") == "Bearer tok-123" for r in index_server.requests)


def test_an_index_without_token_sends_no_authorization(index_server, index_root, index_env):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    assert probe([*index_args(index_server), "find", "tolvane-a", "*"], index_env).returncode == 0
    assert index_server.requests[0].header("Authorization") is None


@pytest.mark.parametrize("token", ["s3cr3t\n", "s3cr3t\r\nX-Injected: yes", "s3\x7fcr3t", "s3\x01cr3t"])
def test_a_token_with_control_bytes_fails_before_any_connection(index_server, index_root, index_env, token):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    r = probe([*index_args(index_server, "TOK"), "find", "tolvane-a", "*"], dict(index_env, TOK=token))
    assert r.returncode == 1
    assert r.stderr.startswith("Error: HTTP Error Invalid value of the HTTP header `Authorization`")
    assert "s3" not in r.stderr
    assert index_server.connections == 0 and index_server.requests == []


def test_the_token_is_not_sent_after_a_redirect_to_another_origin(index_server, index_root, index_env):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    src = f"/artifactory/{PLATFORM}/tolvane-a"
    index_server.redirects[src] = (302, "{other}" + src.replace("tolvane-a", "tolvane-b"))
    index_server.redirects[src.replace("tolvane-a", "tolvane-b")] = (307, "{origin}" + src.replace("tolvane-a", "tolvane-c"))
    publish(index_root, index_server, "tolvane-c", {"1.0.0": b"c"})
    r = probe([*index_args(index_server, "TOK"), "find", "tolvane-a", "*"], dict(index_env, TOK="tok"))
    assert r.returncode == 0, r.stderr
    hops = [(req.host.split(":")[0], req.header("Authorization")) for req in index_server.requests]
    # Back on the index's origin after the detour, still without the token.
    assert hops == [("127.0.0.1", "Bearer tok"), ("localhost", None), ("127.0.0.1", None)]


def test_a_same_origin_redirect_keeps_the_token(index_server, index_root, index_env):
    publish(index_root, index_server, "tolvane-b", {"1.0.0": b"b"})
    src = f"/artifactory/{PLATFORM}/tolvane-a"
    index_server.redirects[src] = (301, src.replace("tolvane-a", "tolvane-b"))  # relative location
    r = probe([*index_args(index_server, "TOK"), "find", "tolvane-a", "*"], dict(index_env, TOK="tok"))
    assert r.returncode == 0, r.stderr
    assert [req.header("Authorization") for req in index_server.requests] == ["Bearer tok", "Bearer tok"]


def test_the_token_is_not_sent_to_a_download_address_of_another_origin(index_server, index_root, index_env, tmp_path):
    from index_server import write_config
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"tarball"})
    write_config(index_root, index_server.other_origin + "/artifactory/files/{crate}-{version}.tar.gz")
    dest = tmp_path / "dest"
    dest.mkdir()
    r = probe([*index_args(index_server, "TOK"), "download", "tolvane-a", "*", str(dest)], dict(index_env, TOK="tok"))
    assert r.returncode == 0, r.stderr
    auth = {req.path.rsplit("/", 1)[-1]: req.header("Authorization") for req in index_server.requests}
    assert auth == {"tolvane-a": "Bearer tok", "config.json": "Bearer tok",
                    f"tolvane-a-{PLATFORM}-1.0.0.tar.gz": None}


def test_a_token_never_shows_in_errors_or_logs(index_server, index_root, index_env):
    index_server.token = "right"
    r = probe([*index_args(index_server, "TOK"), "latest", PLATFORM, "x"], dict(index_env, TOK="wrong-token-text"))
    assert r.returncode == 1
    assert "401 Unauthorized" in r.stderr and "wrong-token-text" not in r.stderr + r.stdout


def echo_headers(status):
    """A handler that answers `status` with the request's headers as its page,
    as some misconfigured servers and proxies do."""
    def handler(h, path):
        h.answer(status, str(h.headers).encode(), path=path)
        return True
    return handler


@pytest.mark.parametrize("args", [["get", None], ["find", "tolvane-a", "*"]])
def test_a_token_a_server_echoes_in_its_error_page_is_hidden(index_server, index_root, index_env, args):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    index_server.handlers.append(("GET", "/artifactory/", echo_headers(400)))
    args = [a if a is not None else index_server.url("x") for a in args]
    r = probe([*index_args(index_server, "TOK"), *args], dict(index_env, TOK="tok-echoed-123"))
    assert r.returncode == 1
    # The page reached the error, the token in it hidden.
    assert "Authorization: Bearer ***" in r.stderr, r.stderr
    assert "tok-echoed-123" not in r.stderr + r.stdout
    assert index_server.requests[0].header("Authorization") == "Bearer tok-echoed-123"


# ---- statuses ----

@pytest.mark.parametrize("status,shown", [
    (300, "300 Multiple Choices"),
    (404, "404 Not Found"),
    (500, "500 Internal Server Error"),
    (503, "503 Service Unavailable"),
    (599, "599 "),
])
def test_a_status_outside_2xx_is_a_request_error_with_the_standard_reason(index_server, index_env, status, shown):
    index_server.forced["/artifactory/x"] = Forced(status, "Totally Fine Really", b"the body\nline two")
    r = probe([*index_args(index_server), "get", index_server.url("x")], index_env)
    assert r.returncode == 1
    assert r.stderr == (f"Error: HTTP request to '{index_server.url('x')}' was unsuccessful. Status code: {shown}\n\n"
                        "the body\nline two\nKind: RequestError\n")


def test_a_299_is_a_success(index_server, index_env):
    index_server.forced["/artifactory/x"] = Forced(299, "Odd", b"fine")
    r = probe([*index_args(index_server), "get", index_server.url("x")], index_env)
    assert (r.returncode, r.stdout) == (0, "fine")


def test_an_unasked_protocol_switch_is_refused_at_once(index_server, index_env):
    # No request asks to switch protocols; the server then says nothing more.
    released = threading.Event()

    def switch(handler, path):
        handler.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: other\r\n\r\n")
        handler.wfile.flush()
        released.wait(90)
        handler.close_connection = True
        return True

    index_server.handlers.append(("GET", "/artifactory/x", switch))
    try:
        started = time.monotonic()
        r = probe(["raw", "GET", index_server.url("x")], index_env, timeout=90)
        took = time.monotonic() - started
    finally:
        released.set()
    assert r.returncode == 1
    assert f"{index_server.url('x')}: the server switched protocols (101 Switching Protocols)" in r.stderr, r.stderr
    # Not after the stall limit of a minute.
    assert took < 20


def test_an_interim_status_as_final_answer_is_a_transport_error(index_server, index_env):
    # 1xx answers are interim in HTTP/1.1: the client waits for the final one
    # and finds the body instead.
    index_server.forced["/artifactory/x"] = Forced(199, "Early", b"x")
    r = probe([*index_args(index_server), "get", index_server.url("x")], index_env)
    assert r.returncode == 1 and "Kind: HttpError" in r.stderr


def test_without_accept_error_status_a_4xx_is_a_request_error(index_server, index_env):
    r = raw(index_server, index_env, path="missing")
    assert r.returncode == 1
    assert f"{index_server.url('missing')}: status code 404" in r.stderr


def test_reason_and_headers_of_a_response(index_server, index_env):
    index_server.forced["/artifactory/x"] = Forced(201, "Made It", b"ok", {"X-Odd": "caf\u00e9".encode().decode("latin-1")})
    r = raw(index_server, index_env, "--show-header", "Content-Length", "--show-header", "content-length",
            "--show-header", "X-Odd", "--show-header", "bad name")
    assert r.stdout.splitlines()[:5] == ["status 201", "reason Created", "header Content-Length 2",
                                         "header content-length 2", "header X-Odd -"]


def test_methods_that_need_a_body(index_server, index_env, tmp_path):
    assert "Sending POST request without body" in raw(index_server, index_env, method="POST").stderr
    assert "Sending PUT request without body" in raw(index_server, index_env, method="PUT").stderr
    body = tmp_path / "body"
    body.write_bytes(b"uploaded bytes")
    assert "Sending body with GET request" in raw(index_server, index_env, "--body-file", str(body)).stderr
    r = raw(index_server, index_env, "--body-file", str(body), method="PUT", path="up/file")
    assert r.stdout.startswith("status 201"), r.stderr
    assert (index_server.root / "up" / "file").read_bytes() == b"uploaded bytes"


# ---- bodies ----

@pytest.mark.parametrize("encoded", [False, True])
@pytest.mark.parametrize("size,ok", [(10 * MIB, True), (10 * MIB + 1, False)])
def test_buffered_bodies_are_capped_at_10_mib_of_decoded_bytes(index_server, index_root, index_env, size, ok, encoded):
    (index_root / "big").write_bytes(b"a" * size)
    index_server.gzip = encoded
    r = raw(index_server, index_env, path="big")
    if ok:
        assert r.returncode == 0 and r.stdout.startswith(f"status 200\nreason OK\nbody {size}\n")
    else:
        assert r.returncode == 1 and "larger than 10485760 bytes" in r.stderr
    # The stream has no cap.
    r = raw(index_server, index_env, "--reader", path="big")
    assert r.returncode == 0 and f"body {size}\n" in r.stdout


def test_gzip_bodies_are_decoded(index_server, index_root, index_env):
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a", "1.1.0": b"b"})
    index_server.gzip = True
    r = probe([*index_args(index_server), "find", "tolvane-a", "*"], index_env)
    assert r.returncode == 0 and " 1.1.0 " in r.stdout
    assert "gzip" in index_server.requests[0].header("Accept-Encoding")


def test_a_body_that_is_not_utf8_is_refused_as_text(index_server, index_env):
    index_server.forced["/artifactory/x"] = Forced(200, "", b"\xff\xfe")
    r = raw(index_server, index_env)
    assert r.returncode == 1 and "not valid UTF-8" in r.stderr


def test_a_body_shorter_than_its_length_fails(index_server, index_root, index_env):
    (index_root / "x").write_bytes(b"short")
    index_server.lengths["/artifactory/x"] = 100
    r = raw(index_server, index_env)
    assert r.returncode == 1
    assert r.stderr == f"Error: {index_server.url('x')}: transfer closed with 95 bytes remaining to read\n"


# ---- certificates ----

def test_an_unknown_ca_is_refused(index_server, env):
    r = raw(index_server, env)
    assert r.returncode == 1 and "certificate" in r.stderr.lower()
    assert index_server.requests == []


def test_the_ca_from_ssl_cert_dir_is_trusted(index_server, index_root, env, certs, tmp_path):
    (index_root / "x").write_bytes(b"hi")
    r = raw(index_server, dict(env, SSL_CERT_DIR=f"/nonexistent:{hashed_cert_dir(certs[0], tmp_path / 'certdir')}"))
    assert r.returncode == 0, r.stderr


# A TLS failure names the certificate locations of the environment that do
# not exist, since a mistyped one silently leaves only the system's store.
@pytest.mark.parametrize("variables, notes", [
    ({"SSL_CERT_FILE": "{tmp}/no/such.pem"}, "; SSL_CERT_FILE names {tmp}/no/such.pem, which does not exist"),
    ({"SSL_CERT_DIR": "{tmp}/no/a:{tmp}/certdir:{tmp}/no/b"},
     "; SSL_CERT_DIR names {tmp}/no/a, which does not exist; SSL_CERT_DIR names {tmp}/no/b, which does not exist"),
    # Existing, but holding no certificate of the test CA.
    ({"SSL_CERT_FILE": "{tmp}/other.pem", "SSL_CERT_DIR": "{tmp}/certdir"}, ""),
], ids=["file", "folders", "existing"])
def test_an_untrusted_server_names_certificate_locations_that_do_not_exist(home, index_server, env, tmp_path,
                                                                            variables, notes):
    (tmp_path / "other.pem").write_text("")
    (tmp_path / "certdir").mkdir()
    env = dict(env, **{name: value.format(tmp=tmp_path) for name, value in variables.items()})
    url = f"{index_server.base_url}/idx/{PLATFORM}/tolvane-widget"
    expected = (f"    HTTP Error {url}: SSL certificate problem: unable to get local issuer certificate"
                f"{notes.format(tmp=tmp_path)}")
    lines = failed_install(home, index_server, env)
    # The one cause: the HTTP error's text is not told again below it.
    assert lines[3:] == [expected], lines


def _hashed_name(path):
    name = path.rsplit("/", 1)[-1]
    return len(name) == 10 and name.endswith(".0") and all(c in "0123456789abcdef" for c in name[:8])


def _can_trace():
    strace = shutil.which("strace")
    return strace is not None and subprocess.run([strace, "-o", "/dev/null", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not _can_trace(), reason="needs strace, allowed to trace")
@pytest.mark.parametrize("trust", ["system", "SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_certificates_are_looked_up_in_hashed_folders_and_no_bundle_is_read(index_server, index_root, env, certs,
                                                                             tmp_path, trust):
    (index_root / "x").write_bytes(b"hi")
    ca_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(certs[0])], check=True,
                             capture_output=True, text=True).stdout.strip()
    env = dict(env)
    if trust == "SSL_CERT_FILE":
        env["SSL_CERT_FILE"] = str(certs[0])
    elif trust == "SSL_CERT_DIR":
        env["SSL_CERT_DIR"] = str(hashed_cert_dir(certs[0], tmp_path / "certdir"))
    trace = tmp_path / "trace"
    r = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=open,openat,stat,newfstatat,statx",
                        str(PROBE), "raw", "GET", index_server.url("x")], env=env, capture_output=True, text=True)
    assert (r.returncode == 1 and "certificate" in r.stderr) if trust == "system" else r.returncode == 0, r.stderr
    paths = [line.split('"')[1] for line in trace.read_text().splitlines() if '"' in line]
    certificate_files = [p for p in paths if p.startswith("/etc/ssl/") or p.endswith((".crt", ".pem")) or _hashed_name(p)]
    # Hashed folders (the system's, SSL_CERT_DIR's) are asked for certificates
    # by subject hash; the only other file read is the one SSL_CERT_FILE names.
    allowed = {str(certs[0])} if trust == "SSL_CERT_FILE" else set()
    assert [p for p in certificate_files if not _hashed_name(p) and p not in allowed] == []
    if trust == "system":
        assert any(p.endswith(f"/{ca_hash}.0") for p in certificate_files)


# ---- redirects ----

def test_a_redirect_from_https_to_http_is_refused(index_server, index_env):
    index_server.redirects["/artifactory/x"] = (302, f"http://127.0.0.1:{index_server.port}/artifactory/y")
    r = raw(index_server, index_env)
    assert r.returncode == 1 and "Refused a redirect from an HTTPS address" in r.stderr
    assert len(index_server.requests) == 1


def test_redirects_are_bounded_and_the_error_names_the_address(index_server, index_env):
    index_server.redirects["/artifactory/x"] = (302, "/artifactory/y")
    index_server.redirects["/artifactory/y"] = (302, "/artifactory/x")
    r = raw(index_server, index_env)
    assert r.returncode == 1
    assert r.stderr == (f"Error: {index_server.url('x')}: too many redirects: more than 10, the last to "
                        f"{index_server.url('y')}\n")
    assert len(index_server.requests) == 11


def test_a_300_is_not_followed(index_server, index_env):
    index_server.forced["/artifactory/x"] = Forced(300, "", b"choose", {"Location": "/artifactory/y"})
    r = raw(index_server, index_env, "--accept-error-status")
    assert r.stdout.startswith("status 300\nreason Multiple Choices\n")


# ---- connections ----

def test_one_connection_serves_every_request_of_a_run(index_server, index_root, index_env, tmp_path):
    names = [f"tolvane-p{i}" for i in range(5)]
    for n in names:
        publish(index_root, index_server, n, {"1.0.0": n.encode() * 1000})
    dest = tmp_path / "dest"
    dest.mkdir()
    r = probe([*index_args(index_server), "fetch", str(dest), *names], index_env)
    assert r.returncode == 0, r.stderr
    # Each package's index line and file, and the index's config.json once.
    assert len(index_server.requests) == 11
    assert index_server.connections == 1 and index_server.handshakes == 1


def test_a_connection_holding_bytes_past_an_answer_is_closed_and_the_next_request_goes_on_another(
        index_server, index_root, index_env):
    # The version file's answer runs past its length in a later write: a
    # whole second answer, which the next request on the connection would
    # take for its own.
    publish(index_root, index_server, "tolvane-a", {"1.0.0": b"a"})
    written = threading.Event()
    release = threading.Event()

    def runs_over(handler, path):
        body = (index_root / PLATFORM / "tolvane-a").read_bytes()
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)
        handler.wfile.flush()
        release.wait(30)
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nshifted")
        handler.wfile.flush()
        written.set()
        return True

    version_file = f"/artifactory/{PLATFORM}/tolvane-a"
    index_server.handlers.append(("GET", version_file, runs_over))
    process = subprocess.Popen([str(PROBE), *index_args(index_server), "get-in-turn", index_server.url(
        f"{PLATFORM}/tolvane-a"), index_server.url("config.json")], env=index_env, stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().startswith("body "), "the first answer did not come"
        # The connection waits for the next request when the bytes arrive.
        release.set()
        assert written.wait(10)
        time.sleep(0.2)
        out, err = process.communicate("next\n", timeout=30)
    finally:
        release.set()
        if process.poll() is None:
            process.kill()
    assert process.returncode == 0, out + err
    # The second answer is the second request's own, not the bytes left over.
    assert "shifted" not in out and '"download_url"' in out, out
    first, second = index_server.requests
    assert (first.path, second.path) == (version_file, "/artifactory/config.json")
    assert second.connection != first.connection


# ---- proxies ----

@pytest.mark.parametrize("variable", ["HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"])
def test_a_proxy_variable_in_either_case_routes_through_the_proxy(index_server, index_root, index_env, tinyproxy,
                                                                  variable):
    (index_root / "x").write_bytes(b"via proxy")
    r = raw(index_server, dict(index_env, **{variable: tinyproxy.url}))
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("via proxy")
    assert f"CONNECT 127.0.0.1:{index_server.port}" in tinyproxy.log_text()


@pytest.mark.parametrize("variable", ["NO_PROXY", "no_proxy"])
def test_no_proxy_hosts_are_reached_directly(index_server, index_root, index_env, tinyproxy, variable):
    (index_root / "x").write_bytes(b"direct")
    r = raw(index_server, dict(index_env, HTTPS_PROXY=tinyproxy.url, **{variable: "127.0.0.1"}))
    assert r.returncode == 0, r.stderr
    assert f"127.0.0.1:{index_server.port}" not in tinyproxy.log_text()


# The proxy is named, its password never: one written without a scheme is
# taken by libcurl as http://, user information and all.
@pytest.mark.parametrize("proxy, shown", [
    ("http://127.0.0.1:{port}", "http://127.0.0.1:{port}"),
    ("http://proxy-user:pw-Zq81@127.0.0.1:{port}", "http://***@127.0.0.1:{port}"),
    ("proxy-user:pw-Zq81@127.0.0.1:{port}", "***@127.0.0.1:{port}"),
], ids=["plain", "credentials", "credentials without scheme"])
def test_a_proxy_that_refuses_connections_is_named_without_its_password(home, index_server, index_env, proxy, shown):
    port = free_port()  # nothing listens there
    lines = failed_install(home, index_server, dict(index_env, HTTPS_PROXY=proxy.format(port=port)))
    url = f"{index_server.base_url}/idx/{PLATFORM}/tolvane-widget"
    expected = (f"    HTTP Error {url}: Failed to connect to 127.0.0.1 port {port}: Couldn't connect to server "
                f"(through the proxy {shown.format(port=port)})")
    assert lines[3:] == [expected], lines
    assert not any("pw-Zq81" in line or "proxy-user" in line for line in lines), lines


def test_a_body_that_lies_about_its_gzip_encoding_fails(index_server, index_env):
    index_server.forced[f"/artifactory/{PLATFORM}/tolvane-a"] = Forced(200, "", b"plain text, not gzip",
                                                                       {"Content-Encoding": "gzip"})
    r = probe([*index_args(index_server), "find", "tolvane-a", "*"], index_env)
    assert r.returncode == 1 and "Kind: HttpError" in r.stderr
    url = index_server.url(f"{PLATFORM}/tolvane-a")
    assert r.stderr.startswith(f"Error: HTTP Error {url}: Error while processing content unencoding"), r.stderr


# ---- stalled servers ----

@pytest.mark.parametrize("stage", ["no answer", "mid-body"])
def test_a_stalled_server_fails_the_request_instead_of_hanging(index_server, index_env, stage):
    released = threading.Event()

    def stall(handler, path):
        if stage == "mid-body":
            handler.send_response(200)
            handler.send_header("Content-Length", "1000")
            handler.end_headers()
            handler.wfile.write(b"x" * 10)
            handler.wfile.flush()
        released.wait(30)
        return True

    index_server.handlers.append(("GET", "/artifactory/x", stall))
    try:
        started = time.monotonic()
        r = raw(index_server, index_env, "--reader", "--stall-limit", "2")
        took = time.monotonic() - started
    finally:
        released.set()
    assert r.returncode == 1 and r.stderr.startswith("Error: ") and "too slow" in r.stderr.lower(), r.stderr
    assert took < 20
