"""Starting the test room server and the transport probe from pytest.

`room_servers` is a fixture factory: `room_servers(*server_args)` starts a
server (tests/room_server/server.py) on a free loopback port and returns a
`RoomServer`; every server is stopped when the test ends. `transport_probe`
starts tests' driver of our client (the C++ `transport_probe`) the same way.
Both talk JSON lines; `LineProcess.wait_event` waits for one event with a
generous time limit.
"""

from __future__ import annotations

import json
import pathlib
import queue
import subprocess
import sys
import threading
import time
from typing import Callable, Optional

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from conftest import find_probe  # noqa: E402

DEFAULT_TIMEOUT = 20.0


class LineProcess:
    """A child process that writes one JSON object per line on stdout."""

    def __init__(self, argv: list[str]):
        self.argv = argv
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        self.lines: "queue.Queue[Optional[dict]]" = queue.Queue()
        self.seen: list[dict] = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            line = line.strip()
            if line:
                try:
                    self.lines.put(json.loads(line))
                except json.JSONDecodeError:
                    self.lines.put({"event": "garbage", "line": line})
        self.lines.put(None)

    def wait_event(self, name: str, timeout: float = DEFAULT_TIMEOUT,
                   match: Callable[[dict], bool] = lambda e: True) -> dict:
        """The next event called `name` (earlier ones already seen count too)."""
        for event in self.seen:
            if event.get("event") == name and match(event) and not event.get("_taken"):
                event["_taken"] = True
                return event
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {name!r} event within {timeout} s; seen {self.seen}")
            try:
                event = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if event is None:
                raise AssertionError(f"{self.argv[0]} ended before a {name!r} event; seen {self.seen}")
            self.seen.append(event)
            if event.get("event") == name and match(event):
                event["_taken"] = True
                return event

    def drain(self, timeout: float = DEFAULT_TIMEOUT) -> list[dict]:
        """Waits for the process to end and returns every event it wrote."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
        while True:
            event = self.lines.get(timeout=timeout)
            if event is None:
                break
            self.seen.append(event)
        return self.seen

    def events(self, name: str) -> list[dict]:
        return [e for e in self.seen if e.get("event") == name]

    def send(self, **command) -> None:
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class RoomServer(LineProcess):
    """The aioquic room server; arguments as in server.py --help."""

    def __init__(self, directory: pathlib.Path, *args: str):
        super().__init__([sys.executable, str(HERE / "server.py"), "--dir", str(directory), *args])
        listening = self.wait_event("listening")
        self.port = listening["port"]
        self.ca = listening["ca"]
        self.host = listening["host"]

    def url(self, host: str = "localhost", path: str = "/room") -> str:
        return f"https://{host}:{self.port}{path}"


@pytest.fixture
def room_servers(tmp_path):
    started: list[RoomServer] = []

    def start(*args: str) -> RoomServer:
        server = RoomServer(tmp_path / f"server{len(started)}", *args)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def transport_probe():
    started: list[LineProcess] = []

    def start(*args: str) -> LineProcess:
        probe = LineProcess([str(find_probe("transport_probe")), *args])
        started.append(probe)
        return probe

    yield start
    for probe in started:
        probe.stop()
