"""Startup, command line, router answers and the health endpoint."""
import json
import subprocess

import pytest

from conftest import free_tcp_port, raw_request


def test_banner_and_health(bridge):
    assert bridge.banner == f"tarnwick-bridge: Udp({bridge.udp_port}) \u21c4 ws://127.0.0.1:{bridge.port}/  (health: /health)\n"
    resp = bridge.request("GET", "/health")
    assert resp.status_line == "HTTP/1.1 200 OK"
    assert resp.header("content-type") == "application/json"
    assert resp.body == (b'{"bridge":"tarnwick","clients":0,"mode":"udp:%d","rx_packets":0,"version":"0.1.0"}'
                         % bridge.udp_port)
