"""GET /agents. The scan probes the whole /24 of the outgoing interface, so it
only ever runs inside namespaces made here: the bridge's side holds
10.231.7.1/24 with a default route into a veth pair, the "LAN" side holds
the agents' addresses."""
import asyncio
import json
import time

import pytest
from aiohttp import web

import netns
from conftest import start_bridge

ORIGIN = "http://localhost:3000"
NET = "10.231.7"
DEEP = b"[" * 200 + b"]" * 200


async def answer(request, spec):
    delay, status, body = spec
    request.app["seen"].append(request.path)
    if delay:
        await asyncio.sleep(delay)
    if body is None:
        # Head at once, body too late.
        resp = web.StreamResponse(status=200)
        resp.content_length = 20
        await resp.prepare(request)
        await resp.write(b'{"device_id":')
        await asyncio.sleep(2)
        return resp
    return web.Response(status=status, body=body, content_type="application/json")


# Last octet: (delay before answering, status, body); body None stalls.
AGENTS = {
    5: (0.3, 200, b'{"name":"five","device_id":"a5"}'),
    20: (0, 200, b' {"z":{"b":1,"a":[{"d":1,"c":2}]},"ip":"9.9.9.9","device_id":null,"name":"x"}\r\n'),
    30: (0, 404, b'{"device_id":1}'),
    40: (0, 500, b'{"device_id":1}'),
    50: (0, 200, b'[{"device_id":1}]'),
    60: (0, 200, b'{"name":"no id"}'),
    70: (1.2, 200, b'{"device_id":"slow"}'),
    80: (0, None, None),
    90: (0, 200, b'{"device_id":1} x'),
    100: (0, 200, b'{"device_id":1,"deep":' + DEEP + b"}"),
    110: (0, 200, b'{"device_id":"\xff"}'),
    # Brackets inside strings are not nesting.
    120: (0, 200, b'{"device_id":"\\"' + b"[" * 300 + b'"}'),
    254: (0, 200, b'{"device_id":"last"}'),
}
EXPECTED = ('{"agents":[{"device_id":"a5","ip":"10.231.7.5","name":"five"},'
            '{"device_id":null,"ip":"10.231.7.20","name":"x","z":{"a":[{"c":2,"d":1}],"b":1}},'
            '{"device_id":"\\"' + "[" * 300 + '","ip":"10.231.7.120"},'
            '{"device_id":"last","ip":"10.231.7.254"}]}')


@pytest.fixture(scope="module")
def lan(bridge_bin):
    with netns.Namespace() as host, netns.Namespace() as lan_side:
        netns.veth_pair(host, f"{NET}.1/24", lan_side, [f"{NET}.{n}" for n in AGENTS])
        host.ip("route", "add", "default", "via", f"{NET}.254")
        loop = netns.LoopThread(lan_side)
        seen = []

        async def serve():
            runners = []
            for n, spec in AGENTS.items():
                app = web.Application()
                app["seen"] = seen
                async def handler(request, spec=spec):
                    return await answer(request, spec)

                app.router.add_route("*", "/{tail:.*}", handler)
                runner = web.AppRunner(app)
                await runner.setup()
                await web.TCPSite(runner, f"{NET}.{n}", 8080).start()
                runners.append(runner)
            return runners

        loop.run(serve())
        bridge = start_bridge(bridge_bin, env=netns.bridge_env(), netns=host.name)
        try:
            yield host, bridge, seen
        finally:
            bridge.stop()
            loop.close()


def test_scan_lists_agents_in_address_order(lan):
    host, bridge, seen = lan
    seen.clear()
    started = time.monotonic()
    resp = host.call(bridge.request, "GET", "/agents", [("Origin", ORIGIN)])
    elapsed = time.monotonic() - started
    assert resp.status == 200
    # Readable by the page that asked, and only by it.
    assert resp.headers == [("content-type", "application/json"), ("access-control-allow-origin", ORIGIN),
                            ("content-length", str(len(EXPECTED)))]
    assert resp.body.decode() == EXPECTED
    # Every probe runs at once: the scan takes one probe's limit (700 ms).
    assert elapsed < 3.0
    assert sorted(set(seen)) == ["/api/pairing/info"] and len(seen) == len(AGENTS)
    # The bridge took the deep answer in its stride.
    assert host.call(bridge.request, "GET", "/health").status == 200


def test_no_origin_sends_no_probe(lan):
    host, bridge, seen = lan
    seen.clear()
    for headers in ([], [("Origin", "http://evil.example")]):
        resp = host.call(bridge.request, "GET", "/agents", headers)
        assert (resp.status, resp.body) == (403, b"origin not allowed")
    # A scan would have been over before the answer.
    assert seen == []


@pytest.mark.parametrize("with_lan, body", [
    (False, b'{"agents":[],"error":"no local ipv4"}'),
    (True, b'{"agents":[]}'),
])
def test_without_agents(bridge_bin, with_lan, body):
    with netns.Namespace() as host, netns.Namespace() as empty:
        if with_lan:
            netns.veth_pair(host, f"{NET}.1/24", empty, [f"{NET}.2"])
            host.ip("route", "add", "default", "via", f"{NET}.254")
        bridge = start_bridge(bridge_bin, env=netns.bridge_env(), netns=host.name)
        try:
            resp = host.call(bridge.request, "GET", "/agents", [("Origin", ORIGIN)])
            assert (resp.status, resp.header("content-type"), resp.body) == (200, "application/json", body)
        finally:
            bridge.stop()
