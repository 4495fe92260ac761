"""GET /agent-ws/:ip: the page's WebSocket relayed to an agent's ws://<ip>:8765/.

The agent is python3-websockets on 127.0.0.1:8765; when that port is taken on
this machine, bridge, agent and page all run on the loopback of a fresh
network namespace instead. The page is a raw-socket client so that every frame
the bridge sends it, and the end of its TCP connection, can be checked exactly.
"""
import asyncio
import base64
import contextlib
import errno
import hashlib
import os
import queue
import socket

import pytest
import websockets
from websockets.legacy.server import WebSocketServerProtocol

import netns
from conftest import HttpConnection

AGENT_PORT = 8765
ORIGIN = "http://localhost:3000"
TIMEOUT = 20.0

TEXT, BINARY, CONT, CLOSE, PING, PONG = 1, 2, 0, 8, 9, 10

# ---- where the peers run --------------------------------------------------

class Net:
    """The network the test runs in: the host's loopback, or that of a
    namespace of its own."""

    def __init__(self, ns):
        self.ns = ns

    def run(self, fn, *args):
        return fn(*args) if self.ns is None else self.ns.call(fn, *args)

    def connect(self, port):
        return self.run(socket.create_connection, ("127.0.0.1", port), TIMEOUT)


def _reserve_agent_port():
    """A socket bound, not listening, to 127.0.0.1:8765: connections to the
    agent are refused until a test makes it listen. No SO_REUSEADDR, so no
    other program can bind the port meanwhile."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", AGENT_PORT))
    except OSError as e:
        s.close()
        if e.errno != errno.EADDRINUSE:
            raise
        return None
    return s


@pytest.fixture
def net():
    listener = _reserve_agent_port()
    if listener is not None:
        with listener:
            yield Net(None), listener
        return
    with netns.Namespace() as ns:
        n = Net(ns)
        with n.run(_reserve_agent_port) as listener:
            yield n, listener


class Relay:
    """A bridge in the test's network, with the reserved agent socket."""

    def __init__(self, bridge, net, listener):
        self.bridge = bridge
        self.net = net
        self.listener = listener
        self.pages = []

    def open_page(self, path="/agent-ws/127.0.0.1", headers=(("origin", ORIGIN),)):
        page = Page.open(self.net, self.bridge.port, path, headers)
        self.pages.append(page)
        return page

    def request(self, target, headers):
        with self.net.run(HttpConnection, self.bridge.port) as conn:
            return conn.request("GET", target, headers)


@pytest.fixture
def relay(net, bridge_factory):
    n, listener = net
    r = Relay(bridge_factory(netns=n.ns and n.ns.name), n, listener)
    yield r
    for page in r.pages:
        page.close()


# ---- the agent ------------------------------------------------------------

class RecordingProtocol(WebSocketServerProtocol):
    """Records every frame the agent receives, control frames included."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.frames = []

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        self.frames.append((int(frame.opcode), bytes(frame.data)))
        return frame


class Agent(netns.LoopThread):
    """A WebSocket agent on the reserved socket. Its handshakes can be held
    back until `release()` so that the page sends while the bridge connects."""

    def __init__(self, listener, hold=False):
        super().__init__()
        self.connections = queue.Queue()
        self.requests = []
        self.gate = None
        listener.listen(16)

        async def start():
            self.gate = asyncio.Event()
            if not hold:
                self.gate.set()
            return await websockets.serve(self._serve, sock=listener, create_protocol=RecordingProtocol,
                                          process_request=self._process_request, max_size=None,
                                          compression=None)

        self.server = self.run(start())

    async def _process_request(self, path, headers):
        self.requests.append((path, list(headers.raw_items())))
        await self.gate.wait()

    async def _serve(self, ws):
        self.connections.put(ws)
        await ws.wait_closed()

    def release(self):
        self.loop.call_soon_threadsafe(self.gate.set)

    def next_connection(self):
        return self.connections.get(timeout=TIMEOUT)

    def closed(self, ws):
        """Waits until the connection has ended; returns the frames it got."""
        self.run(ws.wait_closed())
        return ws.frames

    def close(self):
        self.server.close()
        self.run(self.server.wait_closed())
        super().close()


@pytest.fixture
def agent_factory():
    started = []

    def factory(listener, **kwargs):
        a = Agent(listener, **kwargs)
        started.append(a)
        return a

    yield factory
    for a in started:
        a.close()


def messages(frames):
    """The data messages among received frames, continuations joined."""
    out = []
    for opcode, payload in frames:
        if opcode in (TEXT, BINARY):
            out.append([opcode, payload])
        elif opcode == CONT:
            out[-1][1] += payload
    return [tuple(m) for m in out]


# ---- the page -------------------------------------------------------------

def mask(payload, key):
    if not payload:
        return b""
    n = len(payload)
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


class Page:
    """A WebSocket client on a raw socket: it shows every byte the bridge
    writes after the 101, and how the connection ends."""

    def __init__(self, sock, status, headers, rest):
        self.sock = sock
        self.status = status
        self.headers = headers
        self.buf = rest

    @classmethod
    def open(cls, net, port, path, headers):
        sock = net.connect(port)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: Upgrade", "Upgrade: websocket",
                 "Sec-WebSocket-Version: 13", f"Sec-WebSocket-Key: {key}"]
        lines += [f"{k}: {v}" for k, v in headers]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            assert chunk, f"connection closed before the response head: {buf!r}"
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        parsed = [(k.strip().lower(), v.strip()) for k, _, v in (h.partition(":") for h in header_lines)]
        page = cls(sock, int(status_line.split(" ")[1]), parsed, rest)
        if page.status == 101:
            assert dict(parsed)["sec-websocket-accept"] == accept_key(key)
        return page

    def send(self, opcode, payload=b""):
        if isinstance(payload, str):
            payload = payload.encode()
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        key = os.urandom(4)
        self.sock.sendall(head + key + mask(payload, key))

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def _take(self, n):
        assert self._fill(n), f"connection ended inside a frame: {self.buf!r}"
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _frame(self):
        if not self._fill(1):
            return None
        b0, b1 = self._take(2)
        assert not b1 & 0x80, "frames from the bridge must not be masked"
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self._take(2), "big")
        elif n == 127:
            n = int.from_bytes(self._take(8), "big")
        return bool(b0 & 0x80), b0 & 0x0F, self._take(n)

    def frame(self):
        """The next frame as (opcode, payload), or None at the end of the
        connection."""
        frame = self._frame()
        return frame and frame[1:]

    def message(self):
        """The next data message as (opcode, payload), continuations joined."""
        fin, opcode, payload = self._frame()
        while not fin:
            fin, _, more = self._frame()
            payload += more
        return opcode, payload

    def rest(self):
        """Every byte up to the end of the connection; a reset fails the test."""
        while self._fill(len(self.buf) + 1):
            pass
        out, self.buf = self.buf, b""
        return out

    def close(self):
        self.sock.close()


def accept_key(key):
    digest = hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
    return base64.b64encode(digest).decode()


# ---- relaying ---------------------------------------------------------------

def test_messages_keep_kind_and_bytes_both_ways_including_those_sent_while_connecting(relay, agent_factory):
    agent = agent_factory(relay.listener, hold=True)
    page = relay.open_page()
    assert page.status == 101
    big = os.urandom(1 << 20)
    # The agent's handshake is held back: these wait in the page's connection.
    page.send(TEXT, "hello")
    page.send(BINARY, b"")
    page.send(BINARY, big)
    agent.release()
    ws = agent.next_connection()
    page.send(TEXT, "héllo")
    assert agent.run(ws.recv()) == "hello"
    assert agent.run(ws.recv()) == b""
    assert agent.run(ws.recv()) == big
    assert agent.run(ws.recv()) == "héllo"

    back = os.urandom(1 << 20)
    for m in ("world", b"", back):
        agent.run(ws.send(m))
    assert page.message() == (TEXT, b"world")
    assert page.message() == (BINARY, b"")
    assert page.message() == (BINARY, back)


def test_agent_sees_a_bare_handshake_whatever_the_page_sent(relay, agent_factory):
    agent = agent_factory(relay.listener)
    page = relay.open_page("/agent-ws/127.0.0.1?x=1&key=secret", headers=(
        ("origin", ORIGIN), ("x-tarnwick-key", "secret"), ("Sec-WebSocket-Protocol", "chat"),
        ("cookie", "a=b"), ("user-agent", "page")))
    assert page.status == 101
    assert "sec-websocket-protocol" not in dict(page.headers)
    agent.next_connection()
    [(path, headers)] = agent.requests
    assert path == "/"
    assert sorted(k.lower() for k, _ in headers) == [
        "connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"]
    values = {k.lower(): v for k, v in headers}
    assert values["host"] == f"127.0.0.1:{AGENT_PORT}"
    assert values["upgrade"].lower() == "websocket"
    assert values["connection"].lower() == "upgrade"
    assert values["sec-websocket-version"] == "13"
    assert len(base64.b64decode(values["sec-websocket-key"])) == 16


def test_pings_are_answered_on_their_own_side_and_never_relayed(relay, agent_factory):
    agent = agent_factory(relay.listener)
    page = relay.open_page()
    ws = agent.next_connection()

    page.send(PING, b"from page")
    assert page.frame() == (PONG, b"from page")
    page.send(TEXT, "after page ping")
    assert agent.run(ws.recv()) == "after page ping"

    async def ping():
        pong = await ws.ping(b"from agent")
        await pong

    agent.run(ping())
    agent.run(ws.send("after agent ping"))
    assert page.frame() == (TEXT, b"after agent ping")
    assert [op for op, _ in ws.frames] == [TEXT, PONG]


# ---- the agent cannot be reached ---------------------------------------------

def _fake_agent(status_line, extra="", wrong_accept=False):
    """Answers the handshake with `status_line`, the upgrade headers, the
    accept key (made wrong on request) and `extra` header lines; then sends
    one Text frame "up" and stays open."""

    async def serve(reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        key = next(line.split(b":", 1)[1].strip().decode() for line in head.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = accept_key(key + "x" if wrong_accept else key)
        writer.write((f"{status_line}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                      f"Sec-WebSocket-Accept: {accept}\r\n{extra}\r\n").encode() + b"\x81\x02up")
        await reader.read()
        writer.close()

    return serve


@pytest.mark.parametrize("answer", [
    None,  # nothing listens on 8765
    _fake_agent("HTTP/1.1 403 Forbidden", "Content-Length: 0\r\n"),
    _fake_agent("HTTP/1.1 200 OK", "Content-Length: 0\r\n"),
    _fake_agent("HTTP/1.1 101 Switching Protocols", wrong_accept=True),
    _fake_agent("HTTP/1.1 101 Switching Protocols", "Sec-WebSocket-Protocol: chat\r\n"),
], ids=["down", "403", "200", "wrong accept", "subprotocol"])
def test_unreachable_agent_gets_the_page_an_empty_close_then_the_end(relay, answer):
    server = netns.LoopThread()
    try:
        if answer is not None:
            relay.listener.listen(16)
            server.run(asyncio.start_server(answer, sock=relay.listener))
        page = relay.open_page()
        assert page.status == 101
        page.send(TEXT, "sent before the refusal")
        assert page.rest() == b"\x88\x00"
    finally:
        server.close()


def test_the_fake_agent_is_accepted_when_its_answer_is_right(relay):
    server = netns.LoopThread()
    try:
        relay.listener.listen(16)
        server.run(asyncio.start_server(_fake_agent("HTTP/1.1 101 Switching Protocols"), sock=relay.listener))
        page = relay.open_page()
        assert page.frame() == (TEXT, b"up")
    finally:
        server.close()


# ---- ends of the session ------------------------------------------------------

@pytest.mark.parametrize("leave", ["close frame", "tcp close", "close frame, tcp left open"])
def test_page_leaving_cuts_the_agent_without_a_close_frame(relay, agent_factory, leave):
    agent = agent_factory(relay.listener)
    page = relay.open_page()
    ws = agent.next_connection()
    page.send(TEXT, "bye")
    if leave.startswith("close frame"):
        page.send(CLOSE, (1000).to_bytes(2, "big"))
        opcode, _ = page.frame()
        assert opcode == CLOSE
        assert page.rest() == b""
    # A page that never ends its TCP connection after the closing handshake
    # must not hold the agent's for ever.
    if leave != "close frame, tcp left open":
        page.close()
    assert agent.closed(ws) == [(TEXT, b"bye")]
    assert ws.close_code == 1006


def test_agent_leaving_keeps_the_page_open_and_silent_until_it_sends(relay, agent_factory):
    agent = agent_factory(relay.listener)
    page = relay.open_page()
    ws = agent.next_connection()
    agent.run(ws.close())
    assert ws.close_rcvd is not None  # the bridge answered the agent's Close
    # Half-open: the page's Pings are still answered and nothing else arrives.
    page.send(PING, b"still there")
    assert page.frame() == (PONG, b"still there")
    page.send(TEXT, "too late")
    assert page.rest() == b""
    assert [op for op, _ in ws.frames] == [CLOSE]


def test_sessions_are_independent(relay, agent_factory):
    agent = agent_factory(relay.listener)
    first, second = relay.open_page(), relay.open_page()
    ws_first, ws_second = agent.next_connection(), agent.next_connection()
    first.close()
    agent.closed(ws_first)
    second.send(TEXT, "second")
    assert agent.run(ws_second.recv()) == "second"
    agent.run(ws_second.send("back"))
    assert second.message() == (TEXT, b"back")


OVERSIZED = 70_000_000


def test_oversized_message_from_the_page_ends_the_session(relay, agent_factory):
    agent = agent_factory(relay.listener)
    page = relay.open_page()
    ws = agent.next_connection()
    # The bridge may cut the connection before the page has sent it all, and
    # the WebSocket layer may say why (1009) first.
    with contextlib.suppress(ConnectionError):
        page.send(BINARY, bytes(OVERSIZED))
    assert agent.closed(ws) == []
    with contextlib.suppress(ConnectionResetError):
        assert page.rest() in (b"", b"\x88\x02\x03\xf1")


def test_oversized_message_from_the_agent_ends_only_its_direction(relay, agent_factory):
    agent = agent_factory(relay.listener)
    page = relay.open_page()
    ws = agent.next_connection()

    async def send_oversized():
        # The bridge refuses the message before it has all been sent.
        with contextlib.suppress(websockets.ConnectionClosed):
            await ws.send(bytes(OVERSIZED))
        await ws.wait_closed()

    agent.run(send_oversized(), timeout=60)
    assert ws.close_rcvd is not None
    page.send(PING, b"x")
    assert page.frame() == (PONG, b"x")
    page.send(TEXT, "after")
    assert page.rest() == b""


# ---- gates --------------------------------------------------------------------

UPGRADE = (("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
           ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="))
ORIGIN_REFUSAL = (403, b"origin not allowed")
TARGET_REFUSAL = (403, b"target must be a private IPv4 address")
NOT_UPGRADE = (400, b"Connection header did not include 'upgrade'")


@pytest.mark.parametrize("target, headers, expected", [
    ("/agent-ws/127.0.0.1", UPGRADE, ORIGIN_REFUSAL),
    ("/agent-ws/127.0.0.1", UPGRADE + (("Origin", "http://evil.example"),), ORIGIN_REFUSAL),
    ("/agent-ws/127.0.0.1", UPGRADE + (("Origin", "http://localhost:3000/"),), ORIGIN_REFUSAL),
    ("/agent-ws/8.8.8.8", UPGRADE + (("Origin", "http://evil.example"),), ORIGIN_REFUSAL),
    *[(f"/agent-ws/{ip}", UPGRADE + (("Origin", ORIGIN),), TARGET_REFUSAL)
      for ip in ["010.0.0.1", "10.0.0.1:8765", "::1", "localhost", "8.8.8.8", "172.32.0.1",
                 "127.0.0.1%20"]],
    ("/agent-ws/127.0.0.1", (("Origin", ORIGIN),), NOT_UPGRADE),
    ("/agent-ws/8.8.8.8", (("Origin", "http://evil.example"),), NOT_UPGRADE),
])
def test_refusals_come_before_any_agent_connection(relay, agent_factory, target, headers, expected):
    agent = agent_factory(relay.listener)
    response = relay.request(target, headers)
    assert (response.status, response.body) == expected
    assert response.header("content-type") == "text/plain; charset=utf-8"
    # The next session makes the agent's first connection: none was tried before.
    page = relay.open_page()
    agent.next_connection()
    assert page.status == 101
    assert len(agent.requests) == 1
