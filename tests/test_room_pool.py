"""The connection pool's thread, ids and shutdown, seen from outside: the
aioquic room server reports how our connections end, /proc shows the
pool's thread."""

import socket
import time

import pytest

from room_server.fixtures import DEFAULT_TIMEOUT
from room_server.room_fixtures import room_probe, scripted_servers  # noqa: F401


def pool_threads(probe, expected: int) -> int:
    """The number of pool threads, polled until it is `expected` or the
    time limit is over (the thread names itself once the scheduler first
    runs it, which on a loaded machine can take seconds, and ends a little
    after shutdown)."""
    deadline = time.monotonic() + DEFAULT_TIMEOUT
    while True:
        probe.send(cmd="threads")
        count = probe.wait_event("threads")["names"].count("ravo connection")
        if count == expected or time.monotonic() > deadline:
            return count
        time.sleep(0.01)


def test_pool_thread_shows_its_name_and_ids_share_one_sequence(scripted_servers, room_probe):
    server = scripted_servers()
    probe = room_probe(server.ca)
    # Linux keeps 15 bytes of "ravo connection pool".
    assert pool_threads(probe, 1) == 1
    # The first pool of the process is 1; connections continue the sequence.
    assert probe.pool_id == 1
    ids = [probe.open(tag, server.url())["id"] for tag in "abc"]
    assert ids == [2, 3, 4]


def test_shutdown_closes_every_connection_with_bye_and_stops_all_work(scripted_servers, room_probe):
    server = scripted_servers()
    probe = room_probe(server.ca)
    for tag in "abc":
        assert probe.open(tag, server.url())["event"] == "opened"
        probe.send(cmd="read", tag=tag)
    probe.send(cmd="ticker")
    # Keep the readers busy while the pool shuts down.
    server.send(cmd="flood_datagrams", count=500, hex="cc" * 32)
    probe.send(cmd="shutdown")
    probe.wait_event("shutdown_done")
    closes = [server.wait_event("terminated") for _ in range(3)]
    assert [(c["code"], c["reason"]) for c in closes] == [(0, "bye")] * 3
    # Nothing of the pool runs after shutdown has returned.
    assert probe.wait_event("after_shutdown")["callbacks"] == 0
    assert pool_threads(probe, 0) == 0
    probe.send(cmd="map")
    assert probe.wait_event("map")["entries"] is None
    # A second shutdown returns at once.
    probe.send(cmd="shutdown")
    assert probe.wait_event("shutdown_done")["elapsed_ms"] < 1000
    # The session writers outlive the pool's runtime and go last, cleanly.
    probe.exit()
    assert probe.proc.returncode == 0, probe.proc.stderr.read()


def test_shutdown_while_a_connect_is_pending_returns_promptly(room_probe):
    # A port that takes the handshake's packets and never answers.
    hole = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    hole.bind(("127.0.0.1", 0))
    try:
        probe = room_probe()
        probe.send(cmd="open", tag="a", url=f"https://127.0.0.1:{hole.getsockname()[1]}/room")
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while True:
            probe.send(cmd="map")
            if probe.wait_event("map")["entries"] == [[2, False]]:
                break
            if time.monotonic() > deadline:
                pytest.fail("the connect never showed as pending")
            time.sleep(0.01)
        probe.send(cmd="shutdown")
        assert probe.wait_event("shutdown_done")["elapsed_ms"] < 3000
        assert probe.wait_event("after_shutdown")["callbacks"] == 0
        # The interrupted opening fails as closed while the pool winds down,
        # or ends unfinished with the runtime: which one is up to the threads.
        assert probe.events("opened") == []
        assert [e["text"] for e in probe.events("open_failed")] in ([], ["connection pool is closed"])
    finally:
        hole.close()


def test_released_pool_stops_its_thread(scripted_servers, room_probe):
    server = scripted_servers()
    probe = room_probe(server.ca)
    assert probe.open("a", server.url())["event"] == "opened"
    probe.send(cmd="read", tag="a")
    probe.send(cmd="drop")
    dropped = probe.wait_event("dropped")
    # The thread shuts its runtime down by itself: about a second at most.
    assert dropped["gone"] and dropped["gone_ms"] < 3000
    probe.exit()
    assert probe.proc.returncode == 0, probe.proc.stderr.read()
