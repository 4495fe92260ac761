"""The origin and target gates as the routes apply them, and the CORS
preflight. The whole table of accepted and refused addresses is a unit test;
here the gates are read from real requests."""
import pytest

import netns
from conftest import start_bridge

DEV = "http://localhost:3000"
PREFLIGHT = "/agent/10.0.0.1/x"
EXTRAS = ["https://a.example", "https://b.example:8443", "", "http://tab\there", "https://\u00e9.example"]


@pytest.fixture(scope="module")
def ns():
    with netns.Namespace() as n:
        yield n


@pytest.fixture(scope="module")
def bridge(bridge_bin, ns):
    """A bridge with extra origins, inside a namespace with only lo: an
    accepted target is tried for real and cannot be reached."""
    args = [a for o in EXTRAS for a in ("--allow-origin", o)]
    b = start_bridge(bridge_bin, *args, env=netns.bridge_env(), netns=ns.name)
    yield b
    b.stop()


def request(ns, bridge, method, target, headers):
    return ns.call(bridge.request, method, target, headers)


@pytest.mark.parametrize("headers, allowed", [
    ([("Origin", "http://localhost:3000")], True),
    ([("Origin", "http://127.0.0.1:4000")], True),
    ([("Origin", "https://app.tarnwick.example")], True),
    ([("Origin", "https://a.example")], True),
    ([("Origin", "https://b.example:8443")], True),
    ([("Origin", "")], True),
    ([], False),
    ([("Origin", "http://localhost:3000/")], False),
    ([("Origin", "http://LOCALHOST:3000")], False),
    ([("Origin", "http://localhost")], False),
    ([("Origin", "http://localhost:3001")], False),
    ([("Origin", "https://b.example")], False),
    ([("Origin", "null")], False),
    ([("Origin", "http://localhost:3000"), ("Origin", "https://evil.example")], True),
    ([("Origin", "https://evil.example"), ("Origin", "http://localhost:3000")], False),
    # A byte outside visible ASCII makes the origin absent, even when the
    # same text was allowed on the command line.
    ([("Origin", "https://\u00e9.example".encode().decode("latin-1"))], False),
])
def test_origin_gate(ns, bridge, headers, allowed):
    resp = request(ns, bridge, "OPTIONS", PREFLIGHT, headers)
    if allowed:
        assert resp.status == 204
        assert resp.headers == [
            ("access-control-allow-origin", headers[0][1]),
            ("access-control-allow-methods", "GET, POST, PUT, DELETE, OPTIONS"),
            ("access-control-allow-headers", "x-tarnwick-key, content-type"),
            ("access-control-max-age", "600"),
        ]
        assert resp.body == b""
    else:
        assert (resp.status, resp.headers, resp.body) == (
            403, [("content-type", "text/plain; charset=utf-8"), ("content-length", "18")], b"origin not allowed")


def test_preflight_echoes_origin_with_tab(ns, bridge):
    resp = request(ns, bridge, "OPTIONS", PREFLIGHT, [("Origin", "http://tab\there")])
    assert resp.status == 204
    assert b"access-control-allow-origin: http://tab\there\r\n" in resp.raw_head


@pytest.mark.parametrize("method, target", [
    ("GET", "/agents"),
    ("GET", "/agent/10.0.0.1/x"),
    ("POST", "/agent/8.8.8.8/x"),
    ("OPTIONS", "/agent/10.0.0.1/x"),
])
def test_no_origin_is_refused_on_every_gated_route(ns, bridge, method, target):
    resp = request(ns, bridge, method, target, [])
    assert (resp.status, resp.body) == (403, b"origin not allowed")


@pytest.mark.parametrize("ip, accepted", [
    ("10.0.0.1", True),
    ("172.31.255.255", True),
    ("127.0.0.1", True),
    ("8.8.8.8", False),
    ("192.168.001.1", False),
    ("localhost", False),
    ("%3A%3A1", False),
    ("10.0.0.1%3A8080", False),
    ("%2010.0.0.1", False),
])
def test_target_gate(ns, bridge, ip, accepted):
    resp = request(ns, bridge, "GET", f"/agent/{ip}/x", [("Origin", DEV)])
    if accepted:
        # Passed the gate, then found nothing to talk to.
        assert resp.status == 502 and resp.body.startswith(b"agent unreachable: ")
    else:
        assert (resp.status, resp.header("content-type"), resp.body) == (
            403, "text/plain; charset=utf-8", b"target must be a private IPv4 address")
        assert resp.header("access-control-allow-origin") is None


def test_preflight_ignores_the_target(ns, bridge):
    assert request(ns, bridge, "OPTIONS", "/agent/8.8.8.8/x", [("Origin", DEV)]).status == 204
    resp = request(ns, bridge, "DELETE", "/agent/8.8.8.8/x", [("Origin", DEV)])
    assert (resp.status, resp.body) == (403, b"target must be a private IPv4 address")
