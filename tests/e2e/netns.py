"""Network namespaces made by a test, so that traffic meant for a LAN never
leaves the machine.

    with netns.Namespace() as ns:           # only lo, up: no route anywhere
        bridge = bridge_factory(netns=ns.name)
        resp = ns.call(bridge.request, "GET", "/health")

`Namespace.call` runs a function in a thread that has entered the namespace,
so every socket it opens lives there. `LoopThread(ns)` is an asyncio loop in
such a thread, for servers (aiohttp agents, proxies) that a test runs there.
"""
import asyncio
import concurrent.futures
import ctypes
import os
import subprocess
import threading
import uuid

import pytest

CLONE_NEWNET = 0x40000000
PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY")
_libc = ctypes.CDLL(None, use_errno=True)
_availability = None


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=10)


def unavailable_reason():
    """None when this process may create namespaces and veth pairs, else why not."""
    global _availability
    if _availability is None:
        name = f"tnwchk{uuid.uuid4().hex[:8]}"
        try:
            r = _ip("netns", "add", name, check=False)
            if r.returncode != 0:
                _availability = f"ip netns add is not permitted: {r.stderr.strip()}"
            else:
                r = _ip("-n", name, "link", "add", "tnwa", "type", "veth", "peer", "name", "tnwb", check=False)
                _availability = "" if r.returncode == 0 else f"veth pairs are not permitted: {r.stderr.strip()}"
                _ip("netns", "del", name, check=False)
        except (OSError, subprocess.SubprocessError) as e:
            _availability = f"ip netns is not usable: {e}"
    return _availability or None


def require():
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)


def bridge_env(**extra):
    """The test's environment without proxy variables, plus `extra`: a bridge
    started with it talks to the agents directly."""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    env.update(extra)
    return env


def enter(name):
    """Moves the calling thread (only it) into namespace `name`."""
    fd = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    finally:
        os.close(fd)


class Namespace:
    """A uniquely named namespace with lo up, deleted on exit together with
    every process still running in it."""

    def __init__(self, prefix="tnw"):
        self.name = f"{prefix}{uuid.uuid4().hex[:10]}"

    def __enter__(self):
        require()
        _ip("netns", "add", self.name)
        try:
            self.ip("link", "set", "lo", "up")
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        r = _ip("netns", "pids", self.name, check=False)
        for pid in r.stdout.split():
            try:
                os.kill(int(pid), 9)
            except (ProcessLookupError, ValueError):
                pass
        _ip("netns", "del", self.name, check=False)

    def ip(self, *args):
        return _ip("-n", self.name, *args)

    def call(self, fn, *args, **kwargs):
        """Runs fn(*args, **kwargs) in a thread inside the namespace."""
        with concurrent.futures.ThreadPoolExecutor(1, initializer=enter, initargs=(self.name,)) as pool:
            return pool.submit(fn, *args, **kwargs).result()


def veth_pair(a, a_addr, b, b_addrs):
    """Joins namespaces a and b with a veth pair: `a_addr` (with prefix) on a's
    end, each of `b_addrs` as a /32 on b's end, and on b a route back to a's
    network through its end. Returns the names of both ends."""
    a_end, b_end = "tnwv" + uuid.uuid4().hex[:8], "tnwv" + uuid.uuid4().hex[:8]
    _ip("-n", a.name, "link", "add", a_end, "type", "veth", "peer", "name", b_end, "netns", b.name)
    a.ip("addr", "add", a_addr, "dev", a_end)
    a.ip("link", "set", a_end, "up")
    for addr in b_addrs:
        b.ip("addr", "add", f"{addr}/32", "dev", b_end)
    b.ip("link", "set", b_end, "up")
    network = a_addr.rsplit(".", 1)[0] + ".0/24"
    b.ip("route", "add", network, "dev", b_end)
    return a_end, b_end


class LoopThread:
    """An asyncio loop running in its own thread, inside namespace `ns` when
    given (else in the test's own). `run(coro)` waits for a coroutine's result."""

    def __init__(self, ns=None):
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        failure = []

        def main():
            try:
                if ns is not None:
                    enter(ns.name)
            except OSError as e:
                failure.append(e)
                started.set()
                return
            asyncio.set_event_loop(self.loop)
            started.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=main, daemon=True)
        self.thread.start()
        started.wait(10)
        if failure:
            raise failure[0]

    def run(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def close(self):
        async def stop():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        try:
            self.run(stop(), timeout=10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)
            if not self.thread.is_alive():
                self.loop.close()
