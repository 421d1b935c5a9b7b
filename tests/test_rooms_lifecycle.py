"""Rooms across event loops, processes and many joins: nothing caches a loop,
a process with joined rooms exits promptly and cleanly, and joining and
leaving again and again keeps memory flat. Against the aioquic room server
of tests/room_server/sockets.py."""

from __future__ import annotations

import asyncio
import gc
import json
import subprocess
import sys
import textwrap
import time
import tracemalloc

import pytest

from process_memory import resident_bytes, under_address_sanitizer
from ravo_voice import RavoConnectionPool
from room_server.api_fixtures import api_server, api_servers, next_event, within  # noqa: F401


# The await left behind by the first loop finds it closed, which is reported
# as an unraisable error.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_two_event_loops_in_a_row_share_a_pool_and_its_rooms(api_server):
    pool = RavoConnectionPool()
    room = pool.join_room("gw", authorization=api_server.direct())
    events = room.rpcs()

    async def first():
        joined = await within(room.joined())
        await next_event(events, "Joined")
        # Left waiting when this loop closes: whatever it would have
        # received goes to the next awaiter instead.
        asyncio.ensure_future(events.__anext__())
        return joined

    async def second(joined):
        assert await within(room.joined()) == joined
        other_pool = RavoConnectionPool()
        other = other_pool.join_room("gw", authorization=api_server.direct())
        other_id, _, _ = await within(other.joined())
        assert await next_event(events, "PeerJoined") == {"peer_id": other_id, "user_data": []}
        other_pool.shutdown()

    asyncio.run(second(asyncio.run(first())))
    pool.shutdown()


EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, json, sys
    import ravo_voice

    authorization = json.loads(sys.argv[1])
    pool = ravo_voice.RavoConnectionPool()
    rooms = [pool.join_room("gw", authorization=authorization) for _ in range(3)]

    async def main():
        for room in rooms:
            await room.joined()
        # Awaitables still waiting when the loop and the process end.
        waiting = [room.rpcs().__anext__() for room in rooms] + [room.datagrams().__anext__() for room in rooms]
        for room in rooms:
            room.send_rpc({"SendMessage": {"peer_ids": [], "message": "bye"}})
        print("joined", flush=True)

    asyncio.run(main())
    """
)


def test_a_process_with_joined_rooms_exits_promptly_and_cleanly(api_server):
    child = subprocess.Popen([sys.executable, "-c", EXIT_SCRIPT, json.dumps(api_server.direct())],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "joined", child.stderr.read()
        started = time.monotonic()
        child.wait(timeout=10)
        elapsed = time.monotonic() - started
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    stderr = child.stderr.read()
    assert child.returncode == 0, stderr
    assert "terminate" not in stderr and "Fatal" not in stderr, stderr
    assert elapsed < 10


def test_join_leave_cycles_keep_memory_flat(api_server):
    authorization = api_server.direct()

    async def cycles(count: int):
        for _ in range(count):
            async with RavoConnectionPool() as pool:
                room = pool.join_room("gw", authorization=authorization)
                events = room.rpcs()
                await within(room.joined())
                room.send_datagram(b"\x00\x00\x00\x90")
                room.close()
                await next_event(events, "RoomStatusChanged", match=lambda body: body["status"] == "closed")

    def snapshot():
        gc.collect()
        api_server.forget()  # the server's reports pile up in this process
        return tracemalloc.take_snapshot().filter_traces(not_the_server), resident_bytes()

    # The server's reports are read by a thread of this process.
    not_the_server = [tracemalloc.Filter(False, "*/room_server/fixtures.py", all_frames=True)]
    tracemalloc.start(25)
    try:
        asyncio.run(cycles(30))  # warm-up: caches, the bridge, the allocator's pools
        before, rss_before = snapshot()
        asyncio.run(cycles(100))
        after, rss_after = snapshot()
    finally:
        tracemalloc.stop()
    python_growth = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    # A leaked room, pool or connection per cycle would show as megabytes.
    assert python_growth < 100_000, python_growth
    # ASan keeps freed memory in quarantine, so resident size tells nothing there.
    if not under_address_sanitizer():
        assert rss_after - rss_before < 4_000_000, rss_after - rss_before

