"""Startup, command line, the router's own answers and the health endpoint."""
import json
import socket
import subprocess

import pytest

from conftest import HttpConnection, free_udp_port, start_bridge

USAGE = (
    "tarnwick-bridge \u2014 local MAVLink \u21c4 ws://127.0.0.1 bridge\n\nUsage:\n"
    "tarnwick-bridge                    UDP 14550 \u2192 ws://127.0.0.1:14551\n"
    "tarnwick-bridge --udp <port>       listen for MAVLink on UDP <port>\n"
    "tarnwick-bridge --tcp <host:port>  connect to a TCP MAVLink stream\n"
    "tarnwick-bridge --port <port>      WebSocket port (default 14551)\n"
    "tarnwick-bridge --allow-origin <url>   extra origin allowed to use LAN-proxy mode\n"
    "tarnwick-bridge --install-autostart    (Windows) start with the machine\n"
    "tarnwick-bridge --uninstall-autostart  (Windows) remove autostart\n"
).encode()
NOTICE = b"--install-autostart is Windows-only; on Linux use a systemd unit\n"


@pytest.mark.parametrize("args, status, stderr", [
    (["--help"], 2, USAGE),
    (["--port=9000"], 2, USAGE),
    (["--udp", "5000", "--port", "65536"], 2, USAGE),
    (["--port", "7", "--allow-origin"], 2, USAGE),
    (["--bogus", "--install-autostart"], 2, USAGE),
    (["--udp", "5000", "--install-autostart", "--bogus"], 0, NOTICE),
    (["--uninstall-autostart"], 0, NOTICE),
])
def test_command_line_exits(bridge_bin, args, status, stderr):
    done = subprocess.run([bridge_bin] + args, capture_output=True, timeout=10)
    assert (done.returncode, done.stdout, done.stderr) == (status, b"", stderr)


def test_banner_and_health(bridge):
    assert bridge.banner == (f"tarnwick-bridge: Udp({bridge.udp_port}) \u21c4 "
                             f"ws://127.0.0.1:{bridge.port}/  (health: /health)\n")
    resp = bridge.request("GET", "/health", [("Origin", "https://evil.example")])
    assert resp.status_line == "HTTP/1.1 200 OK"
    assert resp.headers[0] == ("content-type", "application/json")
    assert resp.header("access-control-allow-origin") is None
    assert resp.body == (b'{"bridge":"tarnwick","clients":0,"mode":"udp:%d","rx_packets":0,"version":"0.1.0"}'
                         % bridge.udp_port)


def test_defaults_without_options(bridge_bin):
    for port, kind in ((14551, socket.SOCK_STREAM), (14550, socket.SOCK_DGRAM)):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                pytest.skip(f"default port {port} is in use on this machine")
    b = start_bridge(bridge_bin, udp=False, port=14551)
    try:
        assert b.banner == "tarnwick-bridge: Udp(14550) \u21c4 ws://127.0.0.1:14551/  (health: /health)\n"
        assert b.health() == {"bridge": "tarnwick", "clients": 0, "mode": "udp:14550", "rx_packets": 0,
                              "version": "0.1.0"}
    finally:
        b.stop()


def test_tcp_banner_and_label_escaping(bridge_factory):
    # The port is no number, so the link never resolves or connects anything.
    endpoint = 'h"o\\st\t:x'
    b = bridge_factory("--tcp", endpoint)
    assert b.banner.startswith('tarnwick-bridge: Tcp("h\\"o\\\\st\\t:x") \u21c4 ')
    resp = b.request("GET", "/health")
    assert b'"mode":"tcp:h\\"o\\\\st\\t:x"' in resp.body
    assert json.loads(resp.body)["mode"] == "tcp:" + endpoint


def test_port_zero_banner_shows_zero(bridge_bin):
    b = start_bridge(bridge_bin, "--port", "0")
    try:
        assert b.banner.endswith("ws://127.0.0.1:0/  (health: /health)\n")
    finally:
        b.stop()


def test_bind_failure_exits_before_the_link_starts(bridge_bin):
    udp_port = free_udp_port()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = subprocess.run([bridge_bin, "--udp", str(udp_port), "--port", str(port)],
                              capture_output=True, timeout=10)
    assert done.returncode == 1
    assert done.stdout == b""
    assert done.stderr == f"cannot bind 127.0.0.1:{port}: Address already in use (os error 98)\n".encode()
    # The link never bound its UDP port.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", udp_port))


ROUTER_CASES = [
    # method, target, status, expected headers (in order, before content-length), body
    ("GET", "/nope", 404, [("content-length", "0")], b""),
    ("GET", "/health/", 404, [("content-length", "0")], b""),
    ("GET", "/agent/10.0.0.5", 404, [("content-length", "0")], b""),
    ("GET", "/agent/10.0.0.5/", 404, [("content-length", "0")], b""),
    ("POST", "/health", 405, [("allow", "GET,HEAD"), ("content-length", "0")], b""),
    ("DELETE", "/", 405, [("allow", "GET,HEAD"), ("content-length", "0")], b""),
    ("PATCH", "/agent/10.0.0.5/x", 405,
     [("allow", "GET,HEAD,POST,PUT,DELETE,OPTIONS"), ("content-length", "0")], b""),
    ("OPTIONS", "/agents", 405, [("allow", "GET,HEAD"), ("content-length", "0")], b""),
    ("OPTIONS", "/agent-ws/10.0.0.7", 405, [("allow", "GET,HEAD"), ("content-length", "0")], b""),
    ("GET", "/agent/%ff/x", 400,
     [("content-type", "text/plain; charset=utf-8"), ("content-length", "34")],
     b"Invalid URL: Invalid UTF-8 in `ip`"),
    ("GET", "/agent/10.0.0.5/%C3%28", 400,
     [("content-type", "text/plain; charset=utf-8"), ("content-length", "36")],
     b"Invalid URL: Invalid UTF-8 in `path`"),
    ("GET", "/agent-ws/%ff", 400,
     [("content-type", "text/plain; charset=utf-8"), ("content-length", "34")],
     b"Invalid URL: Invalid UTF-8 in `ip`"),
]


@pytest.mark.parametrize("method, target, status, headers, body", ROUTER_CASES)
def test_router_answers(bridge, method, target, status, headers, body):
    resp = bridge.request(method, target)
    assert (resp.status, resp.headers, resp.body) == (status, headers, body)


def test_head_is_served_by_get_without_body(bridge):
    get = bridge.request("GET", "/health")
    head = bridge.request("HEAD", "/health")
    assert head.status == 200
    assert head.headers == get.headers
    with HttpConnection(bridge.port) as conn:
        conn.send(b"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert conn.read_response(head_only=True).body == b""
        # Nothing of a body came between the two answers.
        assert conn.read_response().body == get.body


def test_keep_alive_serves_requests_in_a_row(bridge):
    with HttpConnection(bridge.port) as conn:
        assert [conn.request("GET", t).status for t in ("/health", "/nope", "/health")] == [200, 404, 200]
        # A body nobody asked for is skipped, not read as the next request.
        conn.send(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nGET /"
                  b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert conn.read_response().status == 405
        assert conn.read_response().status == 200


def test_http2_preface_is_closed(bridge):
    with HttpConnection(bridge.port) as conn:
        conn.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        assert conn.read_closed()
    assert bridge.health()["bridge"] == "tarnwick"


def test_malformed_request_is_refused_and_others_go_on(bridge):
    with HttpConnection(bridge.port) as conn:
        conn.send(b"GET /health HTTP/1.1\r\nBad Header\r\n\r\n")
        assert conn.read_response().status == 400
        assert conn.read_closed()
    assert bridge.health()["clients"] == 0


def test_listener_is_loopback_only(bridge):
    with open("/proc/net/tcp") as f:
        listening = [line.split()[1] for line in f.readlines()[1:] if line.split()[3] == "0A"]
    assert f"0100007F:{bridge.port:04X}" in listening
    assert f"00000000:{bridge.port:04X}" not in listening


def test_udp_bind_failure_is_reported_after_the_banner(bridge_bin):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("0.0.0.0", 0))
        udp_port = taken.getsockname()[1]
        b = start_bridge(bridge_bin, "--udp", str(udp_port))
        try:
            assert b.banner.startswith(f"tarnwick-bridge: Udp({udp_port}) ")
            assert b.proc.wait(10) == 1
            assert b.proc.stderr.read() == f"cannot bind UDP {udp_port}: Address already in use (os error 98)\n".encode()
        finally:
            b.stop()
