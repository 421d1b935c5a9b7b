"""How rooms end: a flood of calls is refused instead of queued without
bound, and close() goes ahead of it; a pool that is shut down or released
closes its rooms, joining or joined, and their streams end; a closed room
makes no sockets and its sockets send nothing more. Against the aioquic room
server of tests/room_server/sockets.py, and a gateway port and a server port
that never answer."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import os

import pytest

from ravo_voice import RavoConnectionPool, RavoError, RavoSocketType
from room_server.api_fixtures import (  # noqa: F401
    INSECURE,
    api_server,
    api_servers,
    join_silent,
    join_unanswered,
    next_event,
    sign,
    until,
    within,
)
from room_server.relay import DelayingRelay

FULL = "too many calls queued; the room is not keeping up"
POOL_GONE = "connection pool has been shut down"
# How soon the rooms of a pool that ends must end: well below the seconds a
# connect to a server that never answers takes to give up.
PROMPTLY = 2.5
# What a relay adds each way, as a network between client and server would.
ONE_WAY = 0.05
# The room server reports a connection's end once its draining period is
# over: three probe timeouts, close to a second over the relay's round
# trip. Still far below the idle timeout.
LEAVE_SEEN_RELAYED = 5.0


def is_closed(body: dict) -> bool:
    return body["status"] == "closed"


def pool_threads() -> int:
    """How many pool threads this process has ("ravo connection pool", as
    Linux keeps the first 15 bytes)."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        # A thread that ends meanwhile: gone (ENOENT) or on its way out (ESRCH).
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            with open(f"/proc/self/task/{task}/comm") as comm:
                count += comm.read() == "ravo connection\n"
    return count


def flood(send, most: int) -> int:
    """Calls `send` until it raises the full queue's error; how many went."""
    for sent in range(most):
        try:
            send()
        except RavoError as error:
            assert str(error) == FULL
            return sent
    pytest.fail(f"{most} calls were all queued")


@pytest.mark.asyncio
async def test_a_flood_of_calls_is_refused_and_close_goes_ahead_of_it(api_server):
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=api_server.direct())
        events = room.rpcs()
        own_id, _, _ = await within(room.joined())
        # 2048 calls of 64 KiB to nobody: 128 MiB, far more than the server
        # takes in while the loop runs, let alone before the time limit below.
        message = {"SendMessage": {"peer_ids": [own_id + 1000], "message": "x" * 65536}}
        assert flood(lambda: room.send_rpc(message), 2048) > 0
        # Channel masks are calls too: about 40 KiB each here.
        masks = {peer: 2**64 - 1 for peer in range(1, 2001)}
        flood(lambda: room.set_channel_masks(masks), 2048)

        # The close overtakes what is queued and the call being written.
        room.close()
        closed = await next_event(events, "RoomStatusChanged", match=is_closed)
        assert closed["message"] == "room closed by user request"
        # Calls to a closed room are dropped, not refused.
        room.send_rpc(message)


@pytest.mark.asyncio
@pytest.mark.parametrize("end", ["shutdown", "release"])
@pytest.mark.parametrize("join", [join_silent, join_unanswered], ids=["gateway silent", "server silent"])
async def test_a_pool_that_ends_closes_its_joining_and_joined_rooms(api_server, end, join):
    threads = pool_threads()
    pool = RavoConnectionPool()
    joined = pool.join_room("gw", authorization=api_server.direct())
    await within(joined.joined())
    joining = join(pool)
    rooms = [(joined, joined.rpcs()), (joining, joining.rpcs())]

    async def ends(room, events):
        closed = await next_event(events, "RoomStatusChanged", match=is_closed)
        assert closed["message"] == POOL_GONE
        with pytest.raises(RavoError, match=f"^failed to join room: {POOL_GONE}$"):
            await room.joined()
        dump = room.dump()
        assert (dump["join"], dump["is_closed"]) == (f"failed: {POOL_GONE}", True)
        # Nothing follows the final status: every stream ends, drained.
        assert [e async for e in events] == []
        assert [d async for d in room.datagrams()] == [] and [m async for m in room.sockets()] == []

    if end == "shutdown":
        pool.shutdown()
    else:
        del pool
        gc.collect()
    # A connect under way gives up on its own only after seconds; the end
    # does not wait for that.
    await within(asyncio.gather(*(ends(room, events) for room, events in rooms),
                                until(lambda: pool_threads() <= threads)), PROMPTLY)


@pytest.mark.asyncio
@pytest.mark.parametrize("end", ["shutdown", "release"])
async def test_another_peer_sees_the_peer_of_a_pool_that_ends_leave(api_server, end):
    async with RavoConnectionPool() as bob_pool:
        bob = bob_pool.join_room("gw", authorization=api_server.direct())
        await within(bob.joined())
        bob_events = bob.rpcs()
        ann_pool = RavoConnectionPool()
        ann = ann_pool.join_room("gw", authorization=api_server.direct())
        ann_id, _, _ = await within(ann.joined())
        await next_event(bob_events, "PeerJoined", match=lambda body: body["peer_id"] == ann_id)

        if end == "shutdown":
            ann_pool.shutdown()
        else:
            del ann_pool
            gc.collect()
        # Our close, not the idle timeout of a connection dropped unclosed,
        # ends it at the server. The server lets the peer go only after its
        # draining period, three probe timeouts of the round trips it measured,
        # which a busy machine can stretch past any fixed limit.
        terminated = await asyncio.to_thread(api_server.wait_event, "terminated")
        assert (terminated["code"], terminated["reason"]) == (0, "bye")
        left = await next_event(bob_events, "PeerLeft")
        assert left == {"peer_id": ann_id}


@pytest.mark.asyncio
@pytest.mark.parametrize("end", ["shutdown", "release"])
@pytest.mark.parametrize("step", ["connect", "hello"], ids=["session request answered", "hello answered"])
async def test_a_pool_that_ends_while_a_room_waits_for_an_answer_closes_its_connection(api_server, end, step):
    # The server has taken the room's WebTransport request, or its hello and
    # joined the peer; its answer is on the way back when the pool ends.
    async with DelayingRelay(("127.0.0.1", api_server.port), ONE_WAY) as relay:
        pool = RavoConnectionPool()
        token = sign(rid="r1", cid="c1", aud="sfu", adr=f"127.0.0.1:{relay.port}")
        # Kept to the end: a room released early gives up its opening itself.
        room = pool.join_room("gw", authorization={"token": token, "parameters": INSECURE})
        await asyncio.to_thread(api_server.wait_event, step)
        relay.hold_answers()
        if end == "shutdown":
            pool.shutdown()
        else:
            del pool
            gc.collect()
        # Unclosed, the connection would end at the server's idle timeout.
        terminated = await asyncio.to_thread(api_server.wait_event, "terminated", LEAVE_SEEN_RELAYED)
        if step == "hello":
            # A connection the pool knows of is closed as an established one.
            assert (terminated["code"], terminated["reason"]) == (0, "bye")
            api_server.wait_event("left")
        del room


@pytest.mark.asyncio
@pytest.mark.parametrize("state", ["joined", "joining"])
async def test_a_closed_room_makes_no_sockets_and_its_sockets_refuse_to_send(api_server, state):
    async with RavoConnectionPool() as pool:
        if state == "joined":
            room = pool.join_room("gw", authorization=api_server.direct())
            own_id, _, _ = await within(room.joined())
        else:
            room = join_silent(pool)
            own_id = 1
        events = room.rpcs()
        peer = own_id + 1000
        sockets = [room.create_socket(peer, kind) for kind in (RavoSocketType.Reliable, RavoSocketType.Unreliable)]
        for socket in sockets:
            socket.send(b"before")
        room.close()
        await next_event(events, "RoomStatusChanged", match=is_closed)

        for kind in (RavoSocketType.Reliable, RavoSocketType.Unreliable):
            with pytest.raises(RavoError, match="^failed to create socket; the room is not connected$"):
                room.create_socket(peer, kind)
        for socket in sockets:
            with pytest.raises(RavoError, match="^socket closed$"):
                socket.send(b"after")
        # What the reliable socket still held is let go.
        await within(until(lambda: sockets[0].info.unsent_bytes == 0))
