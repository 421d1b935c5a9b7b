"""Fixtures of the room join tests: the room server with its gateway
(room.py, gateway.py), our client driven through the C++ `room_join_probe`,
and access tokens made with our own signer (`token_probe`)."""

from __future__ import annotations

import json
import time
from typing import Callable, Iterator

import pytest

from room_server.fixtures import DEFAULT_TIMEOUT, LineProcess, RoomServer, find_probe, stopping_all

TEST_SEED = "11" * 32


class RoomJoinServer(RoomServer):
    """room.py: rooms with several peers, and (with gateway=True) the gateway."""

    def __init__(self, directory, *args: str, gateway: bool = False):
        super().__init__(directory, *(["--gateway"] if gateway else []), *args, script="room.py")
        with self.stopped_on_failure():
            self.gateway_port = self.wait_event("gateway")["port"] if gateway else None

    @property
    def gateway_url(self) -> str:
        return f"https://localhost:{self.gateway_port}/rpc?v=1"


class JoinProbe(LineProcess):
    """Our client: one connection pool, any number of rooms by name."""

    def __init__(self, ca: str | None):
        super().__init__([str(find_probe("room_join_probe"))])
        if ca:
            self.send(cmd="ca", path=ca)

    def join(self, room: str, authorization: str, gateway: str | None = None, **extra) -> None:
        self.send(cmd="join", room=room, authorization=authorization, gateway=gateway, **extra)
        self.wait_event("created", match=lambda e: e["room"] == room)

    def status(self, room: str, timeout: float = DEFAULT_TIMEOUT) -> dict:
        return self.wait_event("status", timeout, lambda e: e["room"] == room)

    def rpc(self, room: str, name: str, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """The body of the next event `name` delivered to `room`."""
        event = self.wait_event("rpc", timeout, lambda e: e["room"] == room and name in e["event_json"])
        return event["event_json"][name]

    def state(self, room: str) -> dict:
        self.send(cmd="state", room=room)
        return self.wait_event("state", match=lambda e: e["room"] == room)

    def wait_joined(self, room: str) -> dict:
        """Statuses up to joined; returns the Joined event's body."""
        first = self.status(room)
        assert (first["status"], first["message"]) == ("joining", "initial connect")
        joined = self.status(room)
        assert (joined["status"], joined["message"]) == ("joined", "")
        return self.rpc(room, "Joined")


class Tokens:
    """Access tokens signed with our own signer."""

    def __init__(self):
        self.probe = LineProcess([str(find_probe("token_probe"))])

    def __call__(self, **claims) -> str:
        claims.setdefault("uid", "user")
        claims.setdefault("exp", int(time.time()) + 3600)
        self.probe.send(op="sign", payload=json.dumps(claims), kid="test", seed=TEST_SEED)
        reply = self.probe.wait_for(lambda r: "token" in r or "error" in r, what="signed token")
        assert "token" in reply, reply
        return reply["token"]


@pytest.fixture
def room_join_servers(tmp_path) -> Iterator[Callable[..., RoomJoinServer]]:
    with stopping_all(lambda n, *args, gateway=False: RoomJoinServer(tmp_path / f"room{n}", *args,
                                                                     gateway=gateway)) as start:
        yield start


@pytest.fixture
def join_probe() -> Iterator[Callable[..., JoinProbe]]:
    with stopping_all(lambda n, ca=None: JoinProbe(ca)) as start:
        yield start


@pytest.fixture(scope="session")
def tokens():
    made = Tokens()
    yield made
    made.probe.stop()
