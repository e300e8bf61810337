"""Loopback servers of the update end-to-end tests: the update server, a
small authenticating HTTP proxy, and tinyproxy when it is installed."""
import base64
import http.server
import os
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request


class _LoopbackServer:
    """An HTTP server of the test's own on 127.0.0.1, on a free port."""

    def _serve(self, handler):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class UpdateServer(_LoopbackServer):
    """Serves the files of a directory on 127.0.0.1 and records each request
    path.  delay: seconds to wait before answering (to watch the download
    while it runs).  hostile: file name -> "trickle" (one byte of the file
    every half second, well inside wget's idle timeout, behind an honest
    Content-Length) or "endless" (bytes without end and without a length)."""

    def __init__(self, root):
        self.root = root
        self.requests = []
        self.delay = 0
        self.hostile = {}
        self.open_streams = 0  # hostile answers still being sent
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def stream(self, how, data):
                self.send_response(200)
                if how == "trickle":
                    self.send_header("Content-Length", str(max(len(data), 1)))
                self.end_headers()
                server.open_streams += 1
                try:
                    end = time.time() + 120
                    while time.time() < end:
                        if how == "trickle":
                            self.wfile.write(data[:1] or b"0")
                            self.wfile.flush()
                            time.sleep(0.5)
                        else:
                            self.wfile.write(b"\x1f" * 65536)
                except OSError:
                    pass  # the client went away
                finally:
                    server.open_streams -= 1

            def do_GET(self):
                server.requests.append(self.path)
                if server.delay:
                    time.sleep(server.delay)
                name = urllib.parse.unquote(self.path.lstrip("/"))
                path = os.path.join(server.root, name)
                if "/" in name or not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as f:
                    data = f.read()
                if name in server.hostile:
                    self.stream(server.hostile[name], data)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self._serve(Handler)


class AuthProxy(_LoopbackServer):
    """A forwarding HTTP proxy that demands Basic credentials (any bytes in
    user and password) and records what it was given."""

    def __init__(self, user, password):
        self.expected = "Basic " + base64.b64encode(user.encode() + b":" + password.encode()).decode()
        self.seen = []
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                auth = self.headers.get("Proxy-Authorization")
                proxy.seen.append((self.path, auth))
                if auth != proxy.expected:
                    self.send_response(407)
                    self.send_header("Proxy-Authenticate", 'Basic realm="update"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                target = urllib.parse.urlsplit(self.path)
                if target.hostname != "127.0.0.1":  # loopback only
                    self.send_error(403)
                    return
                opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
                try:
                    with opener.open(self.path, timeout=10) as r:
                        data, status = r.read(), r.status
                except urllib.error.HTTPError as e:
                    data, status = b"", e.code
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self._serve(Handler)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TinyProxy:
    """tinyproxy on 127.0.0.1, with Basic authentication when user is set
    (its configuration admits letters, digits, '-', '.' and '_' there)."""

    def __init__(self, workdir, user=None, password=None):
        self.binary = shutil.which("tinyproxy")
        if self.binary is None:
            raise FileNotFoundError("tinyproxy")
        self.port = free_port()
        self.log = os.path.join(workdir, "tinyproxy-%d.log" % self.port)
        conf = os.path.join(workdir, "tinyproxy-%d.conf" % self.port)
        lines = ["Port %d" % self.port, "Listen 127.0.0.1", "Timeout 30", "MaxClients 20",
                 "LogLevel Connect", 'LogFile "%s"' % self.log, "Allow 127.0.0.1"]
        if user:
            lines.append("BasicAuth %s %s" % (user, password))
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen([self.binary, "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        self.close()
        raise RuntimeError("tinyproxy did not start")

    def requests(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
