"""Fixtures of the room client's tests: the scripted room server
(scripted.py, server.py plus a few behaviours) and the C++ `room_probe`
that drives our connection pool and its sessions (JSON commands in, JSON
events out; see client_lib/src/connection_pool/room_probe.cpp)."""

from __future__ import annotations

import pytest

from room_server.fixtures import DEFAULT_TIMEOUT, LineProcess, RoomServer, find_probe, stopping_all


class RoomProbe(LineProcess):
    def __init__(self, ca: str | None):
        super().__init__([str(find_probe("room_probe"))])
        with self.stopped_on_failure():
            if ca:
                self.send(cmd="ca", path=ca)
            self.send(cmd="create")
            self.pool_id = self.wait_event("created")["pool_id"]

    def open(self, tag: str, url: str, **extra) -> dict:
        """Opens a session and returns its opened / open_failed / open_timeout event."""
        self.send(cmd="open", tag=tag, url=url, **extra)
        return self.wait_event_any(("opened", "open_failed", "open_timeout"), match=lambda e: e.get("tag") == tag)

    def wait_event_any(self, names, match=lambda e: True, timeout: float = DEFAULT_TIMEOUT) -> dict:
        return self.wait_for(lambda e: e.get("event") in names and match(e), timeout, f"{names} event")

    def exit(self) -> list[dict]:
        self.send(cmd="exit")
        return self.drain()


@pytest.fixture
def scripted_servers(tmp_path):
    """Room servers with the scripted behaviours of scripted.py."""
    with stopping_all(lambda n, *args: RoomServer(tmp_path / f"scripted{n}", *args, script="scripted.py")) as start:
        yield start


@pytest.fixture
def room_probe():
    with stopping_all(lambda n, ca=None: RoomProbe(ca)) as start:
        yield start
