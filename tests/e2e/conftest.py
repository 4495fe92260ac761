"""Black-box harness: starts the real bridge on free ports and talks to it
with independent peers over 127.0.0.1."""
import os
import socket
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BANNER_TIMEOUT = 10.0


def pytest_addoption(parser):
    parser.addoption("--bridge-bin", default=os.environ.get("TARNWICK_BRIDGE_BIN", str(ROOT / "build" / "tarnwick-bridge")),
                     help="path of the tarnwick-bridge executable under test")


@pytest.fixture(scope="session")
def bridge_bin(request):
    path = Path(request.config.getoption("--bridge-bin")).resolve()
    if not path.exists():
        pytest.fail(f"bridge executable not found: {path}")
    return str(path)


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


@dataclass
class Bridge:
    """A running bridge process and the ports it serves."""
    proc: subprocess.Popen
    port: int
    udp_port: int | None
    args: list
    banner: str = ""
    stderr_lines: list = field(default_factory=list)

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.port}/"

    def request(self, method, target, headers=(), body=b"", timeout=10.0):
        return raw_request(self.port, method, target, headers, body, timeout)

    def health(self):
        import json
        resp = self.request("GET", "/health")
        assert resp.status == 200
        return json.loads(resp.body)

    def read_stderr(self, timeout=5.0):
        """Returns stderr written so far after the process ended or `timeout`."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        return self.proc.stderr.read() if self.proc.poll() is not None else None

    def stop(self):
        """Ends the process; returns what it wrote to stderr that nobody read."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)
        rest = b""
        if self.proc.stderr and not self.proc.stderr.closed:
            rest = self.proc.stderr.read() or b""
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()
        return rest


def start_bridge(bridge_bin, *args, udp=True, port=None, env=None, wait_banner=True, netns=None):
    """Starts the bridge. Unless given, picks a free HTTP port and (for the UDP
    link) a free UDP port. Waits for the banner line."""
    args = list(args)
    port = port if port is not None else free_tcp_port()
    udp_port = None
    if udp and "--udp" not in args and "--tcp" not in args:
        udp_port = free_udp_port()
        args = ["--udp", str(udp_port)] + args
    elif "--udp" in args:
        udp_port = int(args[args.index("--udp") + 1])
    if "--port" not in args:
        args += ["--port", str(port)]
    cmd = [bridge_bin] + args
    if netns:
        cmd = ["ip", "netns", "exec", netns] + cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    bridge = Bridge(proc, port, udp_port, args)
    if wait_banner:
        bridge.banner = _read_line(proc.stdout, BANNER_TIMEOUT)
        if not bridge.banner:
            err = proc.stderr.read() if proc.poll() is not None else ""
            proc.kill()
            raise RuntimeError(f"bridge did not print its banner: {err!r}")
    return bridge


def _read_line(stream, timeout):
    import selectors
    sel = selectors.DefaultSelector()
    sel.register(stream, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not sel.select(left):
            break
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            break
        data += chunk
    sel.close()
    return data.decode("utf-8", "replace")


@pytest.fixture
def bridge_factory(bridge_bin):
    started = []

    def factory(*args, **kwargs):
        b = start_bridge(bridge_bin, *args, **kwargs)
        started.append(b)
        return b

    yield factory
    reports = []
    for b in started:
        rest = b.stop()
        if b"Sanitizer" in rest or b"runtime error:" in rest:
            reports.append(rest.decode("utf-8", "replace"))
    if reports:
        pytest.fail("sanitizer report from the bridge:\n" + "\n".join(reports))


@pytest.fixture
def bridge(bridge_factory):
    """A bridge with default options on free ports (UDP link)."""
    return bridge_factory()


# ---- raw HTTP ----

@dataclass
class RawResponse:
    status_line: str
    status: int
    headers: list  # [(lower-case name, value)] in order
    body: bytes
    raw_head: bytes

    def header(self, name):
        for k, v in self.headers:
            if k == name.lower():
                return v
        return None

    def header_names(self):
        return [k for k, _ in self.headers]


def build_request(method, target, headers=(), body=b"", host="127.0.0.1", port=80):
    """The bytes of one request. `headers` is a list of (name, value) pairs sent
    in order; Host and Content-Length are added unless given."""
    if isinstance(body, str):
        body = body.encode()
    names = {k.lower() for k, _ in headers}
    lines = [f"{method} {target} HTTP/1.1"]
    if "host" not in names:
        lines.append(f"Host: {host}:{port}")
    for k, v in headers:
        lines.append(f"{k}: {v}")
    if body and "content-length" not in names and "transfer-encoding" not in names:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class HttpConnection:
    """One client connection that reads responses exactly as the server wrote
    them, keeping whatever arrives after one response for the next."""

    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.port, self.host = port, host
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.pending = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, target, headers=(), body=b""):
        self.send(build_request(method, target, headers, body, self.host, self.port))
        return self.read_response(method == "HEAD")

    def _more(self):
        chunk = self.sock.recv(65536)
        self.pending += chunk
        return bool(chunk)

    def read_closed(self):
        """True when the server closed the connection with nothing more sent."""
        return self.pending == b"" and not self._more()

    def read_response(self, head_only=False):
        while b"\r\n\r\n" not in self.pending:
            if not self._more():
                raise ConnectionError(f"connection closed before a full response head: {self.pending!r}")
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status_line = lines[0]
        status = int(status_line.split(" ")[1])
        headers = []
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers.append((k.strip().lower(), v.strip()))
        length = next((int(v) for k, v in headers if k == "content-length"), None)
        if head_only or status in (101, 204, 304) or 100 <= status < 200:
            body = b""
        elif length is not None:
            while len(self.pending) < length and self._more():
                pass
            body, self.pending = self.pending[:length], self.pending[length:]
        else:
            while self._more():
                pass
            body, self.pending = self.pending, b""
        return RawResponse(status_line, status, headers, body, head)


def raw_request(port, method, target, headers=(), body=b"", timeout=10.0, host="127.0.0.1"):
    """Sends one request on a new connection and reads one response exactly as
    the server wrote it."""
    with HttpConnection(port, host, timeout) as conn:
        return conn.request(method, target, headers, body)


def wait_for(predicate, timeout=5.0, interval=0.01):
    """Polls `predicate` until it is true; fails the test on time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(interval)
    raise AssertionError("condition not met in time")
