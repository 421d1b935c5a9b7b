"""Starting the test room server and the transport probe from pytest.

`room_servers` is a fixture factory: `room_servers(*server_args)` starts a
server (tests/room_server/server.py) on a free loopback port and returns a
`RoomServer`; every server is stopped when the test ends. `transport_probe`
starts tests' driver of our client (the C++ `transport_probe`) the same way.
Both talk JSON lines; `LineProcess.wait_event` waits for one event with a
generous time limit.
"""

from __future__ import annotations

import contextlib
import json
import pathlib
import queue
import subprocess
import sys
import threading
import time
from typing import Callable, Iterator, Optional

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

    def wait_for(self, pred: Callable[[dict], bool], timeout: float = DEFAULT_TIMEOUT,
                 what: str = "matching event") -> dict:
        """The next event for which `pred` holds (earlier unclaimed ones count too)."""
        for event in self.seen:
            if not event.get("_taken") and pred(event):
                event["_taken"] = True
                return event
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what} within {timeout} s; seen {self.seen}")
            try:
                event = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if event is None:
                raise AssertionError(f"{self.argv[0]} ended before a {what}; seen {self.seen}")
            self.seen.append(event)
            if pred(event):
                event["_taken"] = True
                return event

    def wait_event(self, name: str, timeout: float = DEFAULT_TIMEOUT,
                   match: Callable[[dict], bool] = lambda e: True) -> dict:
        """The next event called `name` (earlier ones already seen count too)."""
        return self.wait_for(lambda e: e.get("event") == name and match(e), timeout, f"{name!r} event")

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

    def forget(self) -> None:
        """Drops the events written so far and not yet waited for."""
        self.seen.clear()
        while True:
            try:
                event = self.lines.get_nowait()
            except queue.Empty:
                return
            if event is None:
                self.lines.put(None)
                return

    def events(self, name: str) -> list[dict]:
        return [e for e in self.seen if e.get("event") == name]

    def send(self, **command) -> None:
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    @contextlib.contextmanager
    def stopped_on_failure(self) -> Iterator[None]:
        """Around a constructor's wait for its process to be ready: when the
        wait fails, no caller ever gets the object to stop the process."""
        try:
            yield
        except BaseException:
            self.stop()
            raise


class RoomServer(LineProcess):
    """A room server script of this directory (server.py unless `script`
    names another); arguments as in its --help."""

    def __init__(self, directory: pathlib.Path, *args: str, script: str = "server.py"):
        super().__init__([sys.executable, str(HERE / script), "--dir", str(directory), *args])
        with self.stopped_on_failure():
            listening = self.wait_event("listening")
            self.port = listening["port"]
            self.ca = listening["ca"]
            self.host = listening["host"]

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"

    def url(self, host: str = "localhost", path: str = "/room") -> str:
        return f"https://{host}:{self.port}{path}"


@contextlib.contextmanager
def stopping_all(make: Callable[..., LineProcess]) -> Iterator[Callable[..., LineProcess]]:
    """The `start(...)` of a fixture factory: `make(n, ...)` starts the n-th
    process; every process started is stopped when the block ends."""
    started: list[LineProcess] = []

    def start(*args, **kwargs) -> LineProcess:
        process = make(len(started), *args, **kwargs)
        started.append(process)
        return process

    try:
        yield start
    finally:
        for process in started:
            process.stop()


@pytest.fixture
def room_servers(tmp_path):
    with stopping_all(lambda n, *args: RoomServer(tmp_path / f"server{n}", *args)) as start:
        yield start


@pytest.fixture
def transport_probe():
    with stopping_all(lambda n, *args: LineProcess([str(find_probe("transport_probe")), *args])) as start:
        yield start
