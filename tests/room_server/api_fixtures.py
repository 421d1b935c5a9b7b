"""Fixtures of the tests of the Python room API: the aioquic room server with
its socket relay and a plain-HTTP gateway (sockets.py --gateway
--gateway-plain), access tokens signed with PyJWT, audio datagrams as a
sender writes them, and small helpers for awaiting what a room delivers."""

from __future__ import annotations

import asyncio
import contextlib
import functools
import socket
import time
from typing import Any, AsyncIterator, Callable, Iterator

import jwt
import msgpack
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from room_server.fixtures import DEFAULT_TIMEOUT, RoomServer, stopping_all

# The test CA is in no system trust store; the room server's certificate is
# therefore accepted unchecked, through the join parameter meant for this.
INSECURE = {"__internal": {"allow_invalid_certificates": True}}

_signing_key = Ed25519PrivateKey.generate()


def sign(**claims: Any) -> str:
    """An access token (EdDSA) with these claims and a lifetime of an hour."""
    claims.setdefault("uid", "user")
    claims.setdefault("exp", int(time.time()) + 3600)
    return jwt.encode(claims, _signing_key, algorithm="EdDSA", headers={"kid": "test"})


class ApiServer(RoomServer):
    """sockets.py: rooms, the socket relay, and the gateway over plain HTTP."""

    def __init__(self, directory, *args: str):
        super().__init__(directory, "--gateway", "--gateway-plain", *args, script="sockets.py")
        with self.stopped_on_failure():
            self.gateway_port = self.wait_event("gateway")["port"]

    @property
    def gateway(self) -> str:
        return f"http://localhost:{self.gateway_port}/rpc?v=1"

    def gateway_token(self, rid: str = "r1", **claims: Any) -> str:
        """A token the gateway exchanges for a room token of this server."""
        return sign(rid=rid, aud="gateway", **claims)

    def direct(self, rid: str = "r1", **fields: Any) -> dict:
        """An authorization that goes straight to this server."""
        token = sign(rid=rid, cid="c1", aud="sfu", adr=self.address)
        return {"token": token, "parameters": INSECURE, **fields}


@functools.cache
def _silent_listener() -> socket.socket:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    return listener


def join_silent(pool, **extra):
    """A room of `pool` that stays joining: its gateway's port takes
    connections and never answers, so each attempt waits out the gateway's
    limit (10 s). The port lives as long as the process."""
    port = _silent_listener().getsockname()[1]
    return pool.join_room(f"http://127.0.0.1:{port}/rpc", token=sign(rid="r1", aud="gateway"), **extra)


@functools.cache
def _silent_datagram_port() -> socket.socket:
    port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    port.bind(("127.0.0.1", 0))
    return port


def join_unanswered(pool, **extra):
    """A room of `pool` that stays joining: its token sends it straight to a
    UDP port that takes datagrams and never answers, so each connect waits
    out its own limit. Returns once the room's first datagram has arrived,
    that is with its connect under way. The port lives as long as the
    process."""
    port = _silent_datagram_port()
    port.setblocking(False)
    with contextlib.suppress(BlockingIOError):
        while True:
            port.recv(65536)
    token = sign(rid="r1", cid="c1", aud="sfu", adr=f"127.0.0.1:{port.getsockname()[1]}")
    room = pool.join_room("gw", authorization={"token": token, "parameters": INSECURE}, **extra)
    port.settimeout(DEFAULT_TIMEOUT)
    port.recv(65536)
    return room


@pytest.fixture
def api_servers(tmp_path) -> Iterator[Callable[..., ApiServer]]:
    with stopping_all(lambda n, *args: ApiServer(tmp_path / f"api{n}", *args)) as start:
        yield start


@pytest.fixture
def api_server(api_servers) -> ApiServer:
    return api_servers()


def audio_datagram(sender: int, sequence: int, payload: bytes) -> bytes:
    """Session prefix 0, kind 1 (audio), the sender, one position (channel 1
    at x = 1), then the audio map (sequence number, timestamp, payload)."""
    content = (b"\x83\x01\xce" + sequence.to_bytes(4, "big") + b"\x02\xce" + (sequence * 1800).to_bytes(4, "big")
               + b"\x04" + msgpack.packb(payload))
    return b"\x00\x01" + msgpack.packb(sender) + msgpack.packb([[1, 16]]) + content


def stamped(datagram: bytes, sender: int) -> bytes:
    """The same datagram with its sender (0, one byte) replaced."""
    assert datagram[2] == 0
    return datagram[:2] + msgpack.packb(sender) + datagram[3:]


async def until(condition, interval: float = 0.01) -> None:
    while not condition():
        await asyncio.sleep(interval)


async def within(awaitable, timeout: float = DEFAULT_TIMEOUT):
    return await asyncio.wait_for(awaitable, timeout)


async def next_item(stream: AsyncIterator, timeout: float = DEFAULT_TIMEOUT):
    return await within(stream.__anext__(), timeout)


async def next_event(events: AsyncIterator[dict], name: str, timeout: float = DEFAULT_TIMEOUT,
                     match: Callable[[dict], bool] = lambda body: True) -> dict:
    """The body of the next event `name` for which `match` holds; other
    events are skipped."""
    deadline = time.monotonic() + timeout
    while True:
        event = await next_item(events, max(deadline - time.monotonic(), 0.01))
        if name in event and match(event[name]):
            return event[name]


def status(body: dict) -> tuple[str, str]:
    return body["status"], body["message"]
