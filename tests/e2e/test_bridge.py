"""The MAVLink bridge end to end: a real WebSocket page on "/" and a real UDP
peer or TCP server on the link side."""
import asyncio
import json
import socket
import threading
import time

import pytest
import websockets

from conftest import HttpConnection, free_tcp_port, wait_for

ALLOWED = "http://localhost:3000"


class UdpPeer:
    """A vehicle on 127.0.0.1 that sends datagrams to the bridge and collects
    what comes back."""

    def __init__(self, bridge_udp_port):
        self.target = ("127.0.0.1", bridge_udp_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Large enough that a burst from the bridge is not dropped by our own socket.
        self.sock.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(5)

    def send(self, data):
        self.sock.sendto(data, self.target)

    def recv(self):
        data, _ = self.sock.recvfrom(65536)
        return data

    def close(self):
        self.sock.close()


@pytest.fixture
def peer(bridge):
    p = UdpPeer(bridge.udp_port)
    yield p
    p.close()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def connect(bridge, **kw):
    return websockets.connect(bridge.ws_url, max_size=None, ping_interval=None, **kw)


async def wait_clients(bridge, n):
    for _ in range(500):
        if bridge.health()["clients"] == n:
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"health never reported {n} clients")


def test_udp_both_ways_byte_exact(bridge, peer):
    async def main():
        async with connect(bridge) as page:
            await wait_clients(bridge, 1)
            # Before the first datagram there is nobody to send to: dropped.
            # (Nothing shows that the bridge has taken it, so give it time.)
            await page.send(b"early")
            await asyncio.sleep(0.3)
            frames = [bytes(range(256)) * 3, b"", b"\xfd\x09" + b"\x00" * 10, bytes(3000)]
            for f in frames:
                peer.send(f)
            got = [await page.recv() for _ in frames]
            assert got[:3] == frames[:3]
            assert got[3] == bytes(2048)  # cut to the read buffer
            for msg in (b"\xfe\x01reply", b"", b"x" * 1500):
                await page.send(msg)
                assert peer.recv() == msg
            # Text never reaches the link.
            await page.send("text is not forwarded")
            await page.send(b"after-text")
            assert peer.recv() == b"after-text"
    run(main())
    assert bridge.health()["rx_packets"] == 4


def test_replies_go_to_the_most_recent_sender(bridge):
    first, second = UdpPeer(bridge.udp_port), UdpPeer(bridge.udp_port)

    async def main():
        async with connect(bridge) as page:
            await wait_clients(bridge, 1)
            first.send(b"a")
            await page.recv()
            second.send(b"b")
            await page.recv()
            await page.send(b"to-second")
            assert second.recv() == b"to-second"
            first.send(b"c")
            await page.recv()
            await page.send(b"to-first")
            assert first.recv() == b"to-first"
    try:
        run(main())
    finally:
        first.close()
        second.close()


def test_newest_page_receives_every_page_sends(bridge, peer):
    async def main():
        async with connect(bridge) as old:
            await wait_clients(bridge, 1)
            peer.send(b"one")
            assert await old.recv() == b"one"
            async with connect(bridge) as new:
                await wait_clients(bridge, 2)
                peer.send(b"two")
                assert await new.recv() == b"two"
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(old.recv(), 0.3)
                await old.send(b"from-old")
                assert peer.recv() == b"from-old"
                await new.send(b"from-new")
                assert peer.recv() == b"from-new"
            await wait_clients(bridge, 1)
            # The newest page is gone: link bytes are dropped, not given back to the older page.
            peer.send(b"three")
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(old.recv(), 0.3)
            async with connect(bridge) as third:
                await wait_clients(bridge, 2)
                peer.send(b"four")
                assert await third.recv() == b"four"
        await wait_clients(bridge, 0)
    run(main())


def test_burst_of_datagrams_arrives_complete_and_in_order(bridge, peer):
    count = 5000

    async def main():
        async with connect(bridge) as page:
            await wait_clients(bridge, 1)
            received = []

            async def reader():
                while len(received) < count:
                    received.append(await page.recv())

            task = asyncio.create_task(reader())
            # About 5000 frames a second: a busy telemetry link, not a flood.
            for i in range(count):
                peer.send(i.to_bytes(4, "big") + bytes([i % 251]) * 276)
                if i % 50 == 49:
                    await asyncio.sleep(0.01)
            await asyncio.wait_for(task, 30)
            assert [int.from_bytes(m[:4], "big") for m in received] == list(range(count))
            assert all(m[4:] == bytes([i % 251]) * 276 for i, m in enumerate(received))
    run(main())


def test_page_messages_reach_the_link_in_order(bridge, peer):
    count = 5000

    async def main():
        async with connect(bridge) as page:
            await wait_clients(bridge, 1)
            peer.send(b"hello")
            await page.recv()
            for i in range(count):
                await page.send(i.to_bytes(4, "big") + b"m" * 60)
    run(main())
    got = [int.from_bytes(peer.recv()[:4], "big") for _ in range(count)]
    assert got == list(range(count))


def test_oversized_message_ends_only_that_page(bridge, peer):
    async def main():
        async with connect(bridge) as other:
            await wait_clients(bridge, 1)
            peer.send(b"hi")
            await other.recv()
            async with connect(bridge) as big:
                await wait_clients(bridge, 2)
                with pytest.raises(websockets.ConnectionClosed):
                    await big.send(bytes(64 * 1024 * 1024 + 1))
                    await asyncio.wait_for(big.recv(), 30)
            await wait_clients(bridge, 1)
            await other.send(b"still-here")
            assert peer.recv() == b"still-here"
    run(main())


def test_exactly_64_mib_is_accepted(bridge, peer):
    async def main():
        async with connect(bridge) as page:
            await wait_clients(bridge, 1)
            peer.send(b"hi")
            await page.recv()
            # A datagram cannot hold it: the bridge forwards it and the send fails
            # silently, but the page stays connected.
            await page.send(bytes(64 * 1024 * 1024))
            await page.send(b"next")
            assert peer.recv() == b"next"
    run(main())


# ---- upgrade rules ----

KEY = "dGhlIHNhbXBsZSBub25jZQ=="
GOOD = [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
        ("Sec-WebSocket-Key", KEY)]


def without(name):
    return [h for h in GOOD if h[0] != name]


def replaced(name, value):
    return [(k, value if k == name else v) for k, v in GOOD]


UPGRADE_REFUSALS = [
    ("POST", GOOD, 405, "Request method must be `GET`"),
    ("HEAD", GOOD, 405, "Request method must be `GET`"),
    ("GET", [], 400, "Connection header did not include 'upgrade'"),
    ("GET", without("Connection"), 400, "Connection header did not include 'upgrade'"),
    ("GET", replaced("Connection", "keep-alive"), 400, "Connection header did not include 'upgrade'"),
    ("GET", without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"),
    ("GET", replaced("Upgrade", "websocket2"), 400, "`Upgrade` header did not include 'websocket'"),
    ("GET", without("Sec-WebSocket-Version"), 400, "`Sec-WebSocket-Version` header did not include '13'"),
    ("GET", replaced("Sec-WebSocket-Version", "8"), 400, "`Sec-WebSocket-Version` header did not include '13'"),
    ("GET", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"),
]


@pytest.mark.parametrize("method, headers, status, body", UPGRADE_REFUSALS)
def test_upgrade_refusals(bridge, method, headers, status, body):
    resp = bridge.request(method, "/", headers)
    # POST is not a route method of "/": the router refuses it first.
    if method == "POST":
        assert (resp.status, resp.header("allow")) == (405, "GET,HEAD")
        return
    assert (resp.status, resp.header("content-type")) == (status, "text/plain; charset=utf-8")
    if method != "HEAD":
        assert resp.body == body.encode()
    assert bridge.health()["clients"] == 0


@pytest.mark.parametrize("extra, accepted", [
    ([], True),
    ([("Origin", ALLOWED)], True),
    ([("Origin", "http://127.0.0.1:4000")], True),
    ([("Origin", "https://evil.example")], False),
    ([("Origin", "http://localhost:3000/")], False),
    ([("Origin", "null")], False),
    ([("Origin", "")], False),
])
def test_origin_gate_on_the_bridge(bridge, extra, accepted):
    headers = [("Connection", "keep-alive, Upgrade"), ("Upgrade", "WebSocket"),
               ("Sec-WebSocket-Version", "13"), ("Sec-WebSocket-Key", KEY),
               ("Sec-WebSocket-Protocol", "mavlink")] + extra
    with HttpConnection(bridge.port) as conn:
        resp = conn.request("GET", "/", headers)
        if accepted:
            assert resp.status_line == "HTTP/1.1 101 Switching Protocols"
            assert resp.header("sec-websocket-accept") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
            assert resp.header("connection") == "upgrade"
            assert resp.header("upgrade") == "websocket"
            assert resp.header("sec-websocket-protocol") is None
            wait_for(lambda: bridge.health()["clients"] == 1)
        else:
            assert (resp.status, resp.body) == (403, b"origin not allowed")
            assert bridge.health()["clients"] == 0


def test_extra_origin_is_allowed_on_the_bridge(bridge_factory):
    b = bridge_factory("--allow-origin", "https://gcs.example.org")
    resp = b.request("GET", "/", GOOD + [("Origin", "https://gcs.example.org")])
    assert resp.status == 101


# ---- TCP link ----

class TcpVehicle:
    """A MAVLink TCP server on 127.0.0.1 that the bridge connects to."""

    def __init__(self, port=0):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen()
        self.listener.settimeout(15)
        self.port = self.listener.getsockname()[1]

    def accept(self):
        conn, _ = self.listener.accept()
        conn.settimeout(10)
        return conn

    def close(self):
        self.listener.close()


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def test_tcp_link_both_ways_and_server_restart(bridge_factory):
    vehicle = TcpVehicle()
    b = bridge_factory("--tcp", f"127.0.0.1:{vehicle.port}", udp=False)

    async def main():
        async with connect(b) as page:
            await wait_clients(b, 1)
            conn = await asyncio.to_thread(vehicle.accept)
            conn.sendall(b"\xfd" + bytes(range(40)))
            got = b""
            while len(got) < 41:
                got += await page.recv()
            assert got == b"\xfd" + bytes(range(40))
            await page.send(b"")  # writes nothing
            await page.send(b"cmd-1")
            await page.send(b"cmd-2")
            assert await asyncio.to_thread(recv_exactly, conn, 10) == b"cmd-1cmd-2"
            # The vehicle restarts its server side: the bridge reconnects at once
            # and telemetry flows again without the page writing anything.
            conn.close()
            conn2 = await asyncio.to_thread(vehicle.accept)
            conn2.sendall(b"after-restart")
            got = b""
            while len(got) < 13:
                got += await page.recv()
            assert got == b"after-restart"
            await page.send(b"cmd-3")
            assert await asyncio.to_thread(recv_exactly, conn2, 5) == b"cmd-3"
            conn2.close()
    try:
        run(main())
    finally:
        vehicle.close()
    assert b.health()["mode"] == f"tcp:127.0.0.1:{vehicle.port}"


def test_tcp_retries_and_delivers_queued_buffers_in_order(bridge_factory):
    port = free_tcp_port()
    b = bridge_factory("--tcp", f"127.0.0.1:{port}", udp=False)
    first = b.proc.stderr.readline()
    assert first == f"tcp connect 127.0.0.1:{port}: Connection refused (os error 111); retrying in 3 s\n".encode()

    async def main():
        async with connect(b) as page:
            await wait_clients(b, 1)
            for i in range(100):
                await page.send(b"q%03d" % i)
            vehicle = TcpVehicle(port)
            try:
                conn = await asyncio.to_thread(vehicle.accept)
                assert await asyncio.to_thread(recv_exactly, conn, 400) == b"".join(b"q%03d" % i for i in range(100))
                conn.close()
            finally:
                vehicle.close()
    run(main())


def test_tcp_endpoint_errors_repeat_every_three_seconds(bridge_factory):
    b = bridge_factory("--tcp", "no-colon-here", udp=False)
    start = time.monotonic()
    lines = [b.proc.stderr.readline() for _ in range(2)]
    assert lines == [b"tcp connect no-colon-here: invalid socket address; retrying in 3 s\n"] * 2
    assert 2.5 < time.monotonic() - start < 6
