"""A local HTTPS server that serves a package index the way an Artifactory
server does, for the end-to-end tests and the benchmarks.

The index lives in a folder: `config.json`, one folder per platform with
`index.json`, version files and whatever else a test puts there (tarballs).
Paths below `base` ("/artifactory") map onto that folder:

    GET {base}/<path>                     the file at <path>
    GET {base}/api/storage/<path>         the folder's listing {"children": [{"uri", "folder"}]}
    GET {base}/api/archive/download/<path>?archiveType=tar.gz
                                          the folder's regular files (top level) as a gzip-compressed
                                          tar archive, streamed without a length
    PUT {base}/<path>                     stores the body at <path>

Per-test switches (attributes of `IndexServer`, changeable at any time):

    token          when set, every request must carry "Authorization: Bearer <token>" (else 401)
    forced         {path: Forced(status, reason, body, headers)}: a fixed answer
    redirects      {path: (status, location)}: a redirect; "{origin}" and "{other}" in the
                   location stand for this server's origin and the same server reached as
                   "localhost" (another origin)
    gzip           True, or a set of paths: answer with Content-Encoding gzip
    lengths        {path: None | int}: Content-Length left out (the connection then closes
                   after the body) or given wrong
    archives       {folder path below the base: bytes | fn(fileobj)}: the folder archive sent in
                   place of the folder's own (raw archive bytes, or a function writing them)
    handlers       [(method, prefix, fn)]: fn(request_handler, path) -> bool, consulted first;
                   returns True when it answered (extension point, e.g. archive downloads)
                   (`HeldBody` holds a body back, `StreamedBody` streams one, without end if
                   need be)
    send_timeout   seconds: a connection whose client takes nothing (or asks nothing) for that
                   long is closed, as nginx's send_timeout and keep-alive time-outs do; the
                   paths whose answers were cut so go to `cuts`. Set before the connection.
    max_connections
                   N: requests on a connection opened while N others were open are answered
                   503 and the connection closed, as nginx's limit_conn does
    validators     True (the default): files are answered with a strong ETag and a Last-Modified
    ranges         True: "Range: bytes=N-" to a file is answered 206 with the rest (416 past
                   its end), unless "If-Range" names neither of its validators (then 200)
    cut_bodies     {path: [offset | None, ...]}: the k-th answer to the path (a file) is cut
                   after that many bytes of its body (None: sent whole; past the list: whole);
                   the connection then closes
    close_notify   True (the default): a TLS connection the server closes ends with its close
                   alert (close_notify), as a well-behaved server's does; False: a bare TCP close
    idle_close_notify
                   seconds: a kept-alive TLS connection idle for that long gets the close alert,
                   and its TCP close only `idle_fin_after` seconds (30) later, or when the
                   client closes it; `idle_notified` counts those connections

A whole answer sent by hand (`handlers`) is the test's to frame: `raw_answer(handler, bytes)`
writes it as it is and closes the connection.

`IndexServer(..., threaded=False)` serves one connection at a time, each until its client
closes it, as a single-threaded server with keep-alive does.

The request log (`requests`) holds one `Logged` per request with its method, path,
headers and connection number; `accepted` counts accepted sockets, `connections` the
connections served (handshake done),
`handshakes` completed TLS handshakes and `refused` the requests answered 503 for
`max_connections`.

Run as a program (`python3 index_server.py ROOT --cert C --key K --port-file F`) it
serves until killed, writing its port to F and its log as JSON lines to --log.
"""

import argparse
import dataclasses
import email.utils
import gzip as gzip_module
import http.server
import json
import os
import pathlib
import re
import select
import shutil
import socket
import ssl
import subprocess
import tarfile
import threading
import urllib.parse

BASE = "/artifactory"


@dataclasses.dataclass
class Forced:
    status: int
    reason: str = ""
    body: bytes = b""
    headers: dict = dataclasses.field(default_factory=dict)


class HeldBody:
    """A handler (for `handlers`) that answers with the first `cut` bytes of
    `data`, sets `sent` and holds the rest until `released` is set."""

    def __init__(self, data, cut):
        self.data = data
        self.cut = cut
        self.sent = threading.Event()
        self.released = threading.Event()

    def __call__(self, handler, path):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(self.data)))
        handler.end_headers()
        handler.wfile.write(self.data[:self.cut])
        handler.wfile.flush()
        self.sent.set()
        self.released.wait(60)
        try:
            handler.wfile.write(self.data[self.cut:])
        except OSError:  # the client is gone
            pass
        return True


class StreamedBody:
    """A handler (for `handlers`) that answers in chunked transfer encoding
    with the pieces `pieces()` yields, until they end or the client has
    gone; `sent` counts the bytes that went out."""

    def __init__(self, pieces):
        self.pieces = pieces
        self.sent = 0

    def __call__(self, handler, path):
        handler.send_response(200)
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        try:
            for piece in self.pieces():
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.sent += len(piece)
            handler.wfile.write(b"0\r\n\r\n")
        except OSError:  # the client is gone
            handler.close_connection = True
        return True


@dataclasses.dataclass
class Logged:
    method: str
    path: str
    headers: dict
    connection: int
    host: str

    def header(self, name):
        for key, value in self.headers.items():
            if key.lower() == name.lower():
                return value
        return None


def make_certificates(folder, hosts=("127.0.0.1", "127.0.0.2", "localhost")):
    """A CA and a server certificate for `hosts`, made with the openssl
    command. Returns (ca_cert, server_cert, server_key) paths."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    ca_key, ca_cert = folder / "ca.key", folder / "ca.pem"
    key, csr, cert = folder / "server.key", folder / "server.csr", folder / "server.pem"
    ext = folder / "server.ext"
    alt = ",".join(("IP:" if h[0].isdigit() else "DNS:") + h for h in hosts)
    ext.write_text(f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\n")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(ca_cert),
            "-days", "2", "-subj", "/CN=tolvane test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key), "-CAcreateserial",
            "-out", str(cert), "-days", "2", "-extfile", str(ext))
    return ca_cert, cert, key


def hashed_cert_dir(ca_cert, folder):
    """A folder holding the CA under its subject-hash name, as SSL_CERT_DIR wants."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    h = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(ca_cert)], check=True,
                       capture_output=True, text=True).stdout.strip()
    shutil.copy(ca_cert, folder / f"{h}.0")
    return folder


def raw_answer(handler, data):
    """Writes `data` as the whole answer, framed by the test, and closes the connection."""
    handler.wfile.write(data)
    handler.wfile.flush()
    handler.close_connection = True
    return True


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "index-server"
    sys_version = ""

    def handle(self):
        # As the base class does, but a kept-alive TLS connection idle for
        # `idle_close_notify` seconds gets the close alert and is held open.
        owner = self.server.owner
        self.close_connection = True
        self.handle_one_request()
        while not self.close_connection:
            idle = owner.idle_close_notify
            if idle is not None and isinstance(self.connection, ssl.SSLSocket) and not self._request_within(idle):
                self._close_notify_and_hold()
                return
            self.handle_one_request()

    def _request_within(self, seconds):
        if self.connection.pending():
            return True
        readable, _, _ = select.select([self.connection], [], [], seconds)
        return bool(readable)

    def _close_notify_and_hold(self):
        owner = self.server.owner
        sock = self.connection
        try:
            sock.setblocking(False)
            sock.unwrap()  # sends the alert, then wants the client's
        except (ssl.SSLError, OSError, ValueError):
            pass
        with self.server.lock:
            owner.idle_notified += 1
        self.close_connection = True
        try:
            select.select([sock], [], [], owner.idle_fin_after)
        except (OSError, ValueError):
            pass

    def setup(self):
        owner = self.server.owner
        self.timeout = owner.send_timeout
        super().setup()
        with self.server.lock:
            owner.connections += 1
            self.connection_number = owner.connections
            self.over_limit = owner.max_connections is not None and owner.open_connections >= owner.max_connections
            owner.open_connections += 1

    def finish(self):
        try:
            super().finish()
        finally:
            with self.server.lock:
                self.server.owner.open_connections -= 1

    def log_message(self, *args):
        pass

    # ---- answering ----

    def answer(self, status, body=b"", headers=None, reason=None, path=None, cut=None):
        owner = self.server.owner
        headers = dict(headers or {})
        encode = owner.gzip is True or (isinstance(owner.gzip, (set, list, tuple)) and path in owner.gzip)
        if encode and body:
            body = gzip_module.compress(body)
            headers["Content-Encoding"] = "gzip"
        self.send_response(status, reason)
        for key, value in headers.items():
            self.send_header(key, value)
        length_rule = owner.lengths.get(path, "exact") if path is not None else "exact"
        if length_rule == "exact":
            self.send_header("Content-Length", str(len(body)))
        elif length_rule is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            # A wrong length: the whole body is sent all the same, and the
            # connection closes after it.
            self.send_header("Content-Length", str(length_rule))
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body if cut is None else body[:cut])
        if cut is not None:
            self.close_connection = True

    def answer_file(self, file, path):
        owner = self.server.owner
        stat = file.stat()
        size = stat.st_size
        length_rule = owner.lengths.get(path, "exact")
        encode = owner.gzip is True or (isinstance(owner.gzip, (set, list, tuple)) and path in owner.gzip)
        headers = {}
        validators = ()
        if owner.validators:
            validators = (f'"{size:x}-{stat.st_mtime_ns:x}"', email.utils.formatdate(stat.st_mtime, usegmt=True))
            headers = {"ETag": validators[0], "Last-Modified": validators[1]}
        status, start = 200, 0
        wanted = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if owner.ranges and wanted and not encode:
            headers["Accept-Ranges"] = "bytes"
            if_range = self.headers.get("If-Range")
            if if_range is None or if_range in validators:
                start = int(wanted.group(1))
                if start >= size:
                    self.answer(416, b"", dict(headers, **{"Content-Range": f"bytes */{size}"}), path=path)
                    return
                status = 206
                headers["Content-Range"] = f"bytes {start}-{size - 1}/{size}"
        with self.server.lock:
            answered = owner.answered.get(path, 0)
            owner.answered[path] = answered + 1
        cuts = owner.cut_bodies.get(path, [])
        cut = cuts[answered] if answered < len(cuts) else None
        if encode or length_rule != "exact" or size - start < (1 << 20):
            self.answer(status, file.read_bytes()[start:], headers, path=path, cut=cut)
            return
        self.send_response(status)
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        left = size - start if cut is None else cut
        with file.open("rb") as f:
            f.seek(start)
            while left > 0:
                chunk = f.read(min(1 << 20, left))
                if not chunk:
                    break
                left -= len(chunk)
                try:
                    self.wfile.write(chunk)
                except TimeoutError:
                    with self.server.lock:
                        owner.cuts.append(path)
                    self.close_connection = True
                    return
        if cut is not None:
            self.close_connection = True

    # ---- routing ----

    def handle_any(self):
        owner = self.server.owner
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        with self.server.lock:
            owner.requests.append(Logged(self.command, self.path, dict(self.headers.items()),
                                         self.connection_number, self.headers.get("Host", "")))
        if self.command in ("PUT", "POST"):
            length = int(self.headers.get("Content-Length") or 0)
            self.request_body = self.rfile.read(length) if length else self._read_chunked()
        else:
            self.request_body = b""

        if self.over_limit:
            with self.server.lock:
                owner.refused += 1
            self.close_connection = True
            self.send_response(503)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        for method, prefix, fn in owner.handlers:
            if method == self.command and path.startswith(prefix) and fn(self, path):
                return
        if owner.token is not None and self.headers.get("Authorization") != f"Bearer {owner.token}":
            self.answer(401, b'{"errors":[{"status":401,"message":"Bad credentials"}]}', path=path)
            return
        if path in owner.forced:
            f = owner.forced[path]
            self.answer(f.status, f.body, f.headers, f.reason or None, path=path)
            return
        if path in owner.redirects:
            status, location = owner.redirects[path]
            location = location.replace("{origin}", owner.origin).replace("{other}", owner.other_origin)
            self.answer(status, b"moved", {"Location": location}, path=path)
            return
        if not path.startswith(BASE + "/"):
            self.answer(404, b"not below the base path", path=path)
            return
        rel = urllib.parse.unquote(path[len(BASE) + 1:])
        if self.command == "PUT":
            target = owner.resolve(rel)
            if target is None:
                self.answer(400, b"bad path", path=path)
                return
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(self.request_body)
            self.answer(201, b"", path=path)
            return
        if rel.startswith("api/archive/download/"):
            self.answer_archive(rel[len("api/archive/download/"):], urllib.parse.parse_qs(url.query), path)
            return
        if rel.startswith("api/storage/") or rel == "api/storage":
            folder = owner.resolve(rel[len("api/storage/"):])
            if folder is None or not folder.is_dir():
                self.answer(404, b'{"errors":[{"status":404,"message":"Unable to find item"}]}', path=path)
                return
            children = [{"uri": "/" + p.name, "folder": p.is_dir()} for p in sorted(folder.iterdir())]
            body = json.dumps({"repo": "index", "path": "/" + rel, "children": children}).encode()
            self.answer(200, body, {"Content-Type": "application/json"}, path=path)
            return
        file = owner.resolve(rel)
        if file is None or not file.is_file():
            self.answer(404, b"File not found", path=path)
            return
        self.answer_file(file, path)

    def answer_archive(self, rel, query, path):
        owner = self.server.owner
        if query.get("archiveType") != ["tar.gz"]:
            self.answer(400, b'{"errors":[{"status":400,"message":"Unsupported archive type"}]}', path=path)
            return
        source = owner.archives.get(rel.rstrip("/"))
        folder = owner.resolve(rel)
        if source is None and (folder is None or not folder.is_dir()):
            self.answer(404, b'{"errors":[{"status":404,"message":"Unable to find item"}]}', path=path)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/x-gzip")
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        if isinstance(source, bytes):
            self.wfile.write(source)
            return
        if source is None:
            def source(fileobj):
                with tarfile.open(fileobj=fileobj, mode="w|gz") as tar:
                    for child in sorted(folder.iterdir()):
                        if child.is_file():
                            tar.add(child, arcname=child.name)
        try:
            source(self.wfile)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def _read_chunked(self):
        if self.headers.get("Transfer-Encoding", "").lower() != "chunked":
            return b""
        body = b""
        while True:
            size = int(self.rfile.readline().strip().split(b";")[0], 16)
            if size == 0:
                self.rfile.readline()
                return body
            body += self.rfile.read(size)
            self.rfile.readline()

    do_GET = do_PUT = do_POST = do_HEAD = handle_any


class _TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # The switch of `IndexServer(..., threaded=False)`.
    threaded = True
    allow_reuse_address = True
    # A client with many requests in flight connects many times at once: with
    # the default backlog of 5 the kernel drops the surplus connection
    # attempts, which come back only after a one-second retransmission.
    request_queue_size = 128

    def __init__(self, address, owner, context):
        self.owner = owner
        self.lock = threading.Lock()
        self.context = context
        super().__init__(address, _Handler)

    def process_request(self, request, client_address):
        if self.threaded:
            return super().process_request(request, client_address)
        # One connection at a time, in the serving thread.
        self.finish_request(request, client_address)
        self.shutdown_request(request)

    def get_request(self):
        sock, addr = self.socket.accept()
        with self.lock:
            self.owner.accepted += 1
        if self.owner.send_timeout is not None:
            # A small send buffer: the server's writes wait on a client that
            # takes nothing soon, as with a real body far larger than buffers.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
        if self.context is None:
            return sock, addr
        # The handshake runs in the connection's own thread (in setup of the
        # handler's stream), so a stalled client cannot block the others.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def shutdown_request(self, request):
        # A TLS connection the server closes ends with its close alert,
        # unless the test wants a bare close (the base class sends none).
        if self.context is not None and self.owner.close_notify and isinstance(request, ssl.SSLSocket):
            try:
                request.settimeout(1)
                request.unwrap()
            except (ssl.SSLError, OSError, ValueError):
                pass
        super().shutdown_request(request)

    def finish_request(self, request, client_address):
        if self.context is None:
            return super().finish_request(request, client_address)
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        with self.lock:
            self.owner.handshakes += 1
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that hung up is not the test's concern


class IndexServer:
    """The server; `start()` binds 127.0.0.1 (or `host`) on a free port.
    Without a certificate it speaks plain HTTP."""

    def __init__(self, root, cert=None, key=None, host="127.0.0.1", threaded=True):
        self.root = pathlib.Path(root)
        self.host = host
        self.token = None
        self.forced = {}
        self.redirects = {}
        self.gzip = False
        self.lengths = {}
        self.handlers = []
        self.archives = {}
        self.send_timeout = None
        self.max_connections = None
        self.validators = True
        self.ranges = False
        self.cut_bodies = {}
        self.answered = {}
        self.close_notify = True
        self.idle_close_notify = None
        self.idle_fin_after = 30
        self.idle_notified = 0
        self.requests = []
        self.accepted = 0
        self.connections = 0
        self.open_connections = 0
        self.handshakes = 0
        self.refused = 0
        self.cuts = []
        context = None
        if cert is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(str(cert), str(key))
        self.scheme = "https" if context else "http"
        self.httpd = _TLSServer((host, 0), self, context)
        self.httpd.threaded = threaded
        self.port = self.httpd.server_address[1]
        self.thread = None

    @property
    def origin(self):
        return f"{self.scheme}://{self.host}:{self.port}"

    @property
    def other_origin(self):
        """The same server under another name: another origin."""
        return f"{self.scheme}://localhost:{self.port}"

    @property
    def base_url(self):
        return self.origin + BASE

    def url(self, rel):
        return f"{self.base_url}/{rel}"

    def resolve(self, rel):
        """The file below the root for a relative path, or None when it leaves the root."""
        target = (self.root / rel).resolve()
        root = self.root.resolve()
        if target != root and root not in target.parents:
            return None
        return target

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def reset_log(self):
        with self.httpd.lock:
            self.requests.clear()
            self.accepted = 0
            self.connections = 0
            self.handshakes = 0
            self.refused = 0
            self.cuts.clear()
            self.answered.clear()
            self.idle_notified = 0

    def paths(self):
        return [r.path for r in self.requests]


# ---- index content helpers ----

def write_version_file(root, platform, name, entries):
    """Writes a version file: entries are dicts (name, vers, cksum, yanked) or raw lines."""
    folder = pathlib.Path(root) / platform
    folder.mkdir(parents=True, exist_ok=True)
    lines = [e if isinstance(e, str) else json.dumps(e) for e in entries]
    (folder / name).write_text("".join(line + "\n" for line in lines))


def write_platform_index(root, platform, latest):
    folder = pathlib.Path(root) / platform
    folder.mkdir(parents=True, exist_ok=True)
    body = {"packages": {name: {"latest_version": v} for name, v in latest.items()}}
    (folder / "index.json").write_text(json.dumps(body))


def write_config(root, download_url, layout="multi"):
    """config.json with the download URL template (multi-version or legacy layout)."""
    if layout == "multi":
        body = {"type": "artifactory", "versions": {"1": {"download_url": download_url,
                                                          "executables": {"path_segments": ["bin", {"type": "platform"}]}}}}
    else:
        body = {"type": "artifactory", "version": "1", "download_url": download_url}
    pathlib.Path(root).mkdir(parents=True, exist_ok=True)
    (pathlib.Path(root) / "config.json").write_text(json.dumps(body))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", help="JSON lines: one per request, then counts at exit")
    args = parser.parse_args()
    server = IndexServer(args.root, args.cert, args.key, args.host)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.port))
    os.replace(tmp, args.port_file)

    import signal

    def stop(*_):
        threading.Thread(target=server.httpd.shutdown).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.httpd.serve_forever()
    if args.log:
        with open(args.log, "w") as f:
            for r in server.requests:
                f.write(json.dumps({"method": r.method, "path": r.path, "connection": r.connection}) + "\n")
            f.write(json.dumps({"connections": server.connections, "handshakes": server.handshakes}) + "\n")


if __name__ == "__main__":
    main()
