"""A real nginx serving a package index folder over HTTPS on 127.0.0.1, with
the test CA's server certificate, for the tests of servers that are strict
about their connections: a send time-out, a cap on connections (answered
503, or another status such as 429), a slow rate for some paths.

    server = Nginx(root, certs, folder, send_timeout="1s", limit_conn=2, limit_conn_status=429,
                   slow={"/artifactory/big.tar.gz": "512k"}).start()

Its error log is written at the info level: the lines of connections it
cut ("client timed out") and requests it refused ("limiting connections")
show that a test reached its moment. The access log holds one line per
request: "STATUS PATH [RANGE]" (the Range header asked for, "-" for none).
"""

import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import time

from index_server import BASE
from index_fixtures import free_port, stop_process


class Nginx:
    def __init__(self, root, certs, folder, *, send_timeout=None, limit_conn=None, limit_conn_status=None,
                 slow=None):
        self.root = pathlib.Path(root)
        self.ca, self.cert, self.key = certs
        self.folder = pathlib.Path(folder)
        self.send_timeout = send_timeout
        self.limit_conn = limit_conn
        self.limit_conn_status = limit_conn_status
        self.slow = dict(slow or {})
        self.process = None
        self.port = None

    @property
    def origin(self):
        return f"https://127.0.0.1:{self.port}"

    @property
    def base_url(self):
        return self.origin + BASE

    def _config(self):
        f = self.folder
        rates = "".join(f"    {path} {rate};\n" for path, rate in self.slow.items())
        limits = ""
        if self.send_timeout:
            limits += f"    send_timeout {self.send_timeout};\n"
        if self.limit_conn:
            limits += f"    limit_conn per_client {self.limit_conn};\n"
        if self.limit_conn_status:
            limits += f"    limit_conn_status {self.limit_conn_status};\n"
        # As root its worker would otherwise run as nobody, who cannot read
        # the test's folders. A small send buffer makes a client that stops
        # reading block the server's writes soon.
        user = "user root;\n" if os.geteuid() == 0 else ""
        return f"""{user}worker_processes 1;
daemon off;
pid {f}/nginx.pid;
error_log {f}/error.log info;
events {{ worker_connections 256; }}
http {{
  log_format status '$status $request_uri [$http_range]';
  access_log {f}/access.log status;
  client_body_temp_path {f}/body;
  proxy_temp_path {f}/proxy;
  fastcgi_temp_path {f}/fastcgi;
  uwsgi_temp_path {f}/uwsgi;
  scgi_temp_path {f}/scgi;
  default_type application/octet-stream;
  map_hash_bucket_size 256;
  limit_conn_zone $binary_remote_addr zone=per_client:1m;
  map $uri $slow_rate {{
    default 0;
{rates}  }}
  server {{
    listen 127.0.0.1:{self.port} ssl sndbuf=64k;
    ssl_certificate {self.cert};
    ssl_certificate_key {self.key};
    limit_rate $slow_rate;
{limits}    location {BASE}/ {{ alias {self.root}/; }}
  }}
}}
"""

    def start(self):
        exe = shutil.which("nginx") or "/usr/sbin/nginx"
        if not pathlib.Path(exe).exists():
            raise AssertionError("nginx is not installed (scripts/setup.sh installs it)")
        self.folder.mkdir(parents=True, exist_ok=True)
        for _ in range(5):
            self.port = free_port()
            (self.folder / "nginx.conf").write_text(self._config())
            self.process = subprocess.Popen([exe, "-p", str(self.folder), "-c", str(self.folder / "nginx.conf")],
                                            stdout=subprocess.DEVNULL,
                                            stderr=open(self.folder / "stderr.log", "wb"))
            if self._wait_up():
                return self
            self.stop()
        raise RuntimeError(f"nginx did not start: {(self.folder / 'stderr.log').read_text()}")

    def _wait_up(self):
        context = ssl.create_default_context(cafile=str(self.ca))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as raw:
                    with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                        return True
            except OSError:
                time.sleep(0.05)
        return False

    def error_log(self):
        path = self.folder / "error.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def access_log(self):
        """(status, path) per request, in order."""
        return [(status, path) for status, path, _ in self.ranges_log()]

    def ranges_log(self):
        """(status, path, Range header or None) per request, in order."""
        path = self.folder / "access.log"
        if not path.exists():
            return []
        entries = []
        for line in path.read_text().splitlines():
            if not line:
                continue
            status, rest = line.split(" ", 1)
            uri, asked = rest.rsplit(" [", 1)
            asked = asked[:-1]
            entries.append((status, uri, None if asked in ("", "-") else asked))
        return entries

    def stop(self):
        stop_process(self.process, timeout=10)
