"""The agent HTTP proxy, /agent/:ip/*path, against a recording aiohttp agent.

Bridge and agent run inside a namespace that has only its loopback: port 8080
is free there whatever the host runs, and a request the bridge should not
make (a redirect to a public address) cannot leave it."""
import asyncio
import hashlib
import os
import socket

import pytest
from aiohttp import web

import netns
from conftest import start_bridge

ORIGIN = "http://localhost:3000"
CORS_NAMES = ["content-type", "access-control-allow-origin", "access-control-allow-headers", "content-length"]


class Agent:
    """An agent on 127.0.0.1:`port` that records every request it gets and
    answers according to the first path segment."""

    def __init__(self, port):
        self.port = port
        self.seen = []

    async def start(self):
        app = web.Application(client_max_size=16 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self.handle)
        self.runner = web.AppRunner(app)
        await self.runner.setup()
        await web.TCPSite(self.runner, "127.0.0.1", self.port).start()

    async def handle(self, request):
        body = await request.read()
        self.seen.append({"method": request.method, "target": request.raw_path,
                          "headers": [(k.decode("latin-1").lower(), v.decode("latin-1"))
                                      for k, v in request.raw_headers],
                          "body": body})
        kind, _, rest = request.path.lstrip("/").partition("/")
        if kind == "status":
            return web.Response(status=int(rest), body=b'{"error":"nope"}', content_type="application/json")
        if kind == "ctype":
            # Written by hand: aiohttp adds a content type of its own and
            # would not send raw bytes of 0x80 and above.
            value = bytes.fromhex(request.query["hex"]) if "hex" in request.query else None
            head = b"HTTP/1.1 200 OK\r\n" + (b"Content-Type:" + value + b"\r\n" if value is not None else b"")
            request.transport.write(head + b"Content-Length: 5\r\nConnection: close\r\n\r\nplain")
            request.transport.close()
            return web.Response()
        if kind == "raw":
            # The whole answer as given, then the end of the connection.
            request.transport.write(bytes.fromhex(request.query["hex"]))
            request.transport.close()
            return web.Response()
        if kind == "stall":
            resp = web.StreamResponse(status=201)
            resp.content_length = 100
            await resp.prepare(request)
            await resp.write(b"partial")
            await asyncio.sleep(30)
            return resp
        if kind == "redirect":
            return web.Response(status=int(request.query.get("code", "302")),
                                headers={"Location": request.query["to"]},
                                body=b"moved", content_type="text/plain")
        if kind == "loop":
            return web.Response(status=302, headers={"Location": "/loop"}, body=b"again")
        return web.Response(body=b'{"ok":true}', content_type="application/json")


class Site:
    """Where bridge and agents run: `call` runs client code there."""

    def __init__(self, ns):
        self.ns = ns
        self.name = ns.name if ns else None

    def call(self, fn, *args, **kwargs):
        return self.ns.call(fn, *args, **kwargs) if self.ns else fn(*args, **kwargs)


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


@pytest.fixture(scope="module")
def site():
    if netns.unavailable_reason():
        if not port_free(8080):
            pytest.skip(f"{netns.unavailable_reason()}, and 127.0.0.1:8080 is taken")
        yield Site(None)
        return
    with netns.Namespace() as ns:
        yield Site(ns)


@pytest.fixture(scope="module")
def loop(site):
    lt = netns.LoopThread(site.ns)
    yield lt
    lt.close()


@pytest.fixture(scope="module")
def agents(loop):
    main, other = Agent(8080), Agent(8081)
    loop.run(main.start())
    loop.run(other.start())
    return main, other


@pytest.fixture
def agent(agents):
    for a in agents:
        a.seen.clear()
    return agents[0]


# Requests go straight to the agent unless a proxy variable is set; then they
# go through libcurl, which must behave the same for agents that NO_PROXY
# exempts. Every test of the proxy runs against both.
TRANSPORTS = {
    "direct": {},
    "libcurl": {"HTTP_PROXY": "http://127.0.0.1:9", "NO_PROXY": "127.0.0.1"},
}


@pytest.fixture(scope="module", params=list(TRANSPORTS))
def bridge(request, bridge_bin, site, agents):
    b = start_bridge(bridge_bin, env=netns.bridge_env(**TRANSPORTS[request.param]), netns=site.name)
    yield b
    b.stop()


def send(site, bridge, method, target, headers=(("Origin", ORIGIN),), body=b"", timeout=10.0):
    return site.call(bridge.request, method, target, list(headers), body, timeout)


@pytest.mark.parametrize("method, target, body, agent_target", [
    ("GET", "/agent/127.0.0.1/api/status?x=1", b"", "/api/status?x=1"),
    ("GET", "/agent/127.0.0.1/a%20b", b"", "/a%20b"),
    ("GET", "/agent/127.0.0.1/api/x?", b"", "/api/x?"),
    ("GET", "/agent/127.0.0.1/api/x", b"", "/api/x"),
    ("POST", "/agent/127.0.0.1/cmd", b'{"arm":1}', "/cmd"),
    ("PUT", "/agent/127.0.0.1/cfg/1", b"v", "/cfg/1"),
    ("DELETE", "/agent/127.0.0.1/items/7", b"", "/items/7"),
    # Decoded path bytes that would end the path or the request line stay
    # encoded; the query goes on as it came.
    ("GET", "/agent/127.0.0.1/p%0D%0AX-Evil:%201", b"", "/p%0D%0AX-Evil:%201"),
    ("GET", "/agent/127.0.0.1/a%3Fb%23c%25d", b"", "/a%3Fb%23c%25d"),
    ("GET", "/agent/127.0.0.1/%40evil.example/x?a=%20b&c=d", b"", "/@evil.example/x?a=%20b&c=d"),
    ("GET", "/agent/127.0.0.1/%C3%A9t%C3%A9", b"", "/%C3%A9t%C3%A9"),
])
def test_request_reaches_agent_as_sent(site, bridge, agent, method, target, body, agent_target):
    resp = send(site, bridge, method, target, body=body)
    assert resp.status == 200, resp.body
    assert resp.body == b'{"ok":true}'
    [seen] = agent.seen
    assert (seen["method"], seen["target"], seen["body"]) == (method, agent_target, body)
    lengths = [v for k, v in seen["headers"] if k == "content-length"]
    # A body goes out with its length, even an empty one; a GET has none.
    assert lengths == ([] if method == "GET" else [str(len(body))])


def test_head_is_forwarded_as_head(site, bridge, agent):
    resp = send(site, bridge, "HEAD", "/agent/127.0.0.1/api/x")
    assert resp.status == 200 and resp.body == b""
    assert [s["method"] for s in agent.seen] == ["HEAD"]


@pytest.mark.parametrize("headers, forwarded", [
    # Only three headers cross, each with its first value only; the client
    # adds "accept: */*" when the page sent none, and no user agent.
    ([("X-Tarnwick-Key", "k1"), ("Cookie", "a=b"), ("Authorization", "Basic eA=="), ("User-Agent", "page"),
      ("Accept-Encoding", "gzip")],
     [("x-tarnwick-key", "k1"), ("accept", "*/*")]),
    ([("Accept", "text/plain"), ("Accept", "x/y"), ("Content-Type", "application/json"), ("x-tarnwick-key", "")],
     [("x-tarnwick-key", ""), ("content-type", "application/json"), ("accept", "text/plain")]),
])
def test_only_the_three_headers_are_forwarded(site, bridge, agent, headers, forwarded):
    resp = send(site, bridge, "POST", "/agent/127.0.0.1/x", [("Origin", ORIGIN)] + headers, b"{}")
    assert resp.status == 200
    [seen] = agent.seen
    assert sorted((k, v) for k, v in seen["headers"] if k not in ("host", "content-length")) == sorted(forwarded)


def test_body_limit_both_sides_of_8_mib(site, bridge, agent):
    limit = 8 * 1024 * 1024
    body = os.urandom(1024) * (limit // 1024)
    resp = send(site, bridge, "POST", "/agent/127.0.0.1/upload", body=body, timeout=30)
    assert resp.status == 200
    [seen] = agent.seen
    assert hashlib.sha256(seen["body"]).digest() == hashlib.sha256(body).digest()

    agent.seen.clear()
    resp = send(site, bridge, "POST", "/agent/127.0.0.1/upload", body=body + b"x", timeout=30)
    assert (resp.status, resp.header("content-type"), resp.body) == (400, "text/plain; charset=utf-8",
                                                                      b"body too large")
    assert resp.header("access-control-allow-origin") is None
    assert agent.seen == []


def ctype(value):
    return f"ctype/x?hex={value.hex()}"


@pytest.mark.parametrize("path, status, content_type, body", [
    ("status/404", 404, "application/json", b'{"error":"nope"}'),
    ("status/500", 500, "application/json", b'{"error":"nope"}'),
    ("ctype/x", 200, "application/json", b"plain"),
    (ctype(b" text/plain; charset=utf-8 "), 200, "text/plain; charset=utf-8", b"plain"),
    (ctype(b"a\tb"), 200, "a\tb", b"plain"),
    (ctype(b""), 200, "", b"plain"),
    (ctype(b"text/\xe9"), 200, "application/json", b"plain"),
    (ctype(b"text/\x7f"), 200, "application/json", b"plain"),
])
def test_agent_answer_comes_back_with_cors(site, bridge, agent, path, status, content_type, body):
    resp = send(site, bridge, "GET", f"/agent/127.0.0.1/{path}")
    assert (resp.status, resp.header("content-type"), resp.body) == (status, content_type, body)
    assert resp.header_names() == CORS_NAMES
    assert resp.header("access-control-allow-origin") == ORIGIN
    assert resp.header("access-control-allow-headers") == "x-tarnwick-key, content-type"


@pytest.mark.parametrize("answer, status, content_type, body", [
    (b"HTTP/1.1 201 Created\nContent-Type: text/x\nContent-Length: 2\n\nok", 201, "text/x", b"ok"),
    (b"HTTP/1.1 200 OK\r\nContent-Type: a\x01b\r\nContent-Length: 2\r\n\r\nok", 200, "application/json", b"ok"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", 200,
     "application/json", b"abc"),
    (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", 200, "text/plain", b"until the end"),
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 1\r\n\r\nx", 202,
     "application/json", b"x"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 200, "application/json", b""),
])
def test_loose_and_framed_answers(site, bridge, agent, answer, status, content_type, body):
    resp = send(site, bridge, "GET", f"/agent/127.0.0.1/raw/x?hex={answer.hex()}")
    assert (resp.status, resp.header("content-type"), resp.body) == (status, content_type, body)
    assert resp.header("access-control-allow-origin") == ORIGIN


def test_agent_down_gives_502(site, bridge, agent):
    resp = send(site, bridge, "GET", "/agent/127.0.0.2/api/x?y=1")
    assert resp.status == 502
    assert resp.headers == [("content-type", "text/plain; charset=utf-8"), ("content-length", str(len(resp.body)))]
    assert resp.body == b"agent unreachable: error sending request for url (http://127.0.0.2:8080/api/x?y=1)"


def test_refusals_reach_no_agent(site, bridge, agent):
    assert send(site, bridge, "GET", "/agent/127.0.0.1/x", headers=[]).body == b"origin not allowed"
    assert send(site, bridge, "GET", "/agent/8.8.8.8/x").body == b"target must be a private IPv4 address"
    assert agent.seen == []


def test_body_stalling_past_the_limit_gives_status_and_empty_body(site, bridge, agent):
    resp = send(site, bridge, "GET", "/agent/127.0.0.1/stall", timeout=30)
    assert (resp.status, resp.body) == (201, b"")
    assert resp.header("access-control-allow-origin") == ORIGIN


def redirect(to, code=302):
    from urllib.parse import quote
    return f"/agent/127.0.0.1/redirect?code={code}&to={quote(to, safe='')}"


@pytest.mark.parametrize("method, code, hops", [
    ("GET", 302, [("GET", b"")]),
    ("POST", 301, [("GET", b"")]),
    ("POST", 302, [("GET", b"")]),
    ("POST", 303, [("GET", b"")]),
    ("PUT", 303, [("GET", b"")]),
    ("POST", 307, [("POST", b"data")]),
    ("PUT", 308, [("PUT", b"data")]),
    ("DELETE", 302, [("DELETE", b"data")]),
])
def test_redirect_to_an_agent_target_is_followed(site, bridge, agent, method, code, hops):
    body = b"" if method == "GET" else b"data"
    resp = send(site, bridge, method, redirect("/final?z=1", code),
                headers=[("Origin", ORIGIN), ("Content-Type", "text/x-data")], body=body)
    assert (resp.status, resp.body) == (200, b'{"ok":true}')
    first, second = agent.seen
    assert first["target"].startswith("/redirect?")
    assert second["target"] == "/final?z=1"
    assert [(second["method"], second["body"])] == hops
    kept = [v for k, v in second["headers"] if k == "content-type"]
    assert kept == ([] if hops[0][0] != method else ["text/x-data"])


@pytest.mark.parametrize("location", [
    "http://8.8.8.8/steal",
    "http://93.184.216.34:8080/",
    "https://127.0.0.1:8080/final",
    "http://localhost:8080/final",
    "http://[::1]:8080/final",
    "ftp://127.0.0.1/final",
])
def test_redirect_elsewhere_is_the_answer(site, bridge, agent, location):
    if site.ns is None:
        pytest.skip("a redirect to a public address is only tried where nothing can leave")
    resp = send(site, bridge, "GET", redirect(location, 302))
    assert (resp.status, resp.header("content-type"), resp.body) == (302, "text/plain", b"moved")
    assert resp.header("access-control-allow-origin") == ORIGIN
    assert len(agent.seen) == 1


def test_redirects_stop_after_ten(site, bridge, agent):
    resp = send(site, bridge, "GET", "/agent/127.0.0.1/loop")
    assert (resp.status, resp.body) == (302, b"again")
    assert len(agent.seen) == 11


def test_key_is_not_handed_to_another_agent(site, bridge, agents, agent):
    other = agents[1]
    headers = [("Origin", ORIGIN), ("x-tarnwick-key", "secret")]
    send(site, bridge, "GET", redirect("/final"), headers=headers)
    assert [v for k, v in agent.seen[1]["headers"] if k == "x-tarnwick-key"] == ["secret"]

    resp = send(site, bridge, "GET", redirect("http://127.0.0.1:8081/final"), headers=headers)
    assert resp.status == 200
    [seen] = other.seen
    assert "x-tarnwick-key" not in [k for k, _ in seen["headers"]]


class Proxy:
    """A forward HTTP proxy stand-in: answers every request itself and records
    the request target (absolute form when it is used as a proxy)."""

    def __init__(self):
        self.targets = []

    async def start(self):
        server = await asyncio.start_server(self.serve, "127.0.0.1", 0)
        self.port = server.sockets[0].getsockname()[1]
        self.server = server

    async def serve(self, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        self.targets.append(head.split(b" ")[1].decode())
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 9\r\n\r\nvia proxy")
        await writer.drain()
        writer.close()


@pytest.mark.parametrize("variables, proxied", [
    ({"HTTP_PROXY": "{proxy}"}, True),
    ({"http_proxy": "{proxy}"}, True),
    ({"ALL_PROXY": "{proxy}"}, True),
    ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "127.0.0.1"}, False),
    ({"http_proxy": "{proxy}", "no_proxy": "127.0.0.1"}, False),
])
def test_proxy_environment(bridge_factory, site, loop, agent, variables, proxied):
    proxy = Proxy()
    loop.run(proxy.start())
    try:
        url = f"http://127.0.0.1:{proxy.port}"
        env = netns.bridge_env(**{k: v.format(proxy=url) for k, v in variables.items()})
        b = bridge_factory(env=env, netns=site.name)
        resp = send(site, b, "GET", "/agent/127.0.0.1/api/x")
        assert resp.status == 200
        if proxied:
            assert (resp.body, proxy.targets, agent.seen) == (b"via proxy", ["http://127.0.0.1:8080/api/x"], [])
        else:
            assert (resp.body, proxy.targets, len(agent.seen)) == (b'{"ok":true}', [], 1)
    finally:
        proxy.server.close()
