"""Fixtures of the room client's tests: the scripted room server
(scripted.py, server.py plus a few behaviours) and the C++ `room_probe`
that drives our connection pool and its sessions (JSON commands in, JSON
events out; see client_lib/src/connection_pool/room_probe.cpp)."""

from __future__ import annotations

import queue
import sys
import time

import pytest

from room_server.fixtures import DEFAULT_TIMEOUT, HERE, LineProcess, RoomServer, find_probe


class ScriptedRoomServer(RoomServer):
    def __init__(self, directory, *args: str):
        LineProcess.__init__(self, [sys.executable, str(HERE / "scripted.py"), "--dir", str(directory), *args])
        listening = self.wait_event("listening")
        self.port = listening["port"]
        self.ca = listening["ca"]
        self.host = listening["host"]


class RoomProbe(LineProcess):
    def __init__(self, ca: str | None):
        super().__init__([str(find_probe("room_probe"))])
        if ca:
            self.send(cmd="ca", path=ca)
        self.send(cmd="create")
        self.pool_id = self.wait_event("created")["pool_id"]

    def open(self, tag: str, url: str, **extra) -> dict:
        """Opens a session and returns its opened / open_failed / open_timeout event."""
        self.send(cmd="open", tag=tag, url=url, **extra)
        return self.wait_event_any(("opened", "open_failed", "open_timeout"), match=lambda e: e.get("tag") == tag)

    def wait_for(self, pred, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """The next event (earlier unclaimed ones count too) for which pred holds."""
        for event in self.seen:
            if not event.get("_taken") and pred(event):
                event["_taken"] = True
                return event
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no matching event within {timeout} s; seen {self.seen}")
            try:
                event = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if event is None:
                raise AssertionError(f"room_probe ended early; seen {self.seen}")
            self.seen.append(event)
            if pred(event):
                event["_taken"] = True
                return event

    def wait_event_any(self, names, match=lambda e: True, timeout: float = DEFAULT_TIMEOUT) -> dict:
        return self.wait_for(lambda e: e.get("event") in names and match(e), timeout)

    def exit(self) -> list[dict]:
        self.send(cmd="exit")
        return self.drain()


@pytest.fixture
def scripted_servers(tmp_path):
    started: list[ScriptedRoomServer] = []

    def start(*args: str) -> ScriptedRoomServer:
        server = ScriptedRoomServer(tmp_path / f"scripted{len(started)}", *args)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def room_probe():
    started: list[RoomProbe] = []

    def start(ca: str | None = None) -> RoomProbe:
        probe = RoomProbe(ca)
        started.append(probe)
        return probe

    yield start
    for probe in started:
        probe.stop()
