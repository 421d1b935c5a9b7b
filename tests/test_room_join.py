"""Joining, keeping and leaving rooms on the aioquic room server of
tests/room_server, with its gateway. Most tests go through the Python API;
two drive the C++ room_join_probe instead: the back-off timing, which only
the room client's own clock shows, and the gateway over HTTPS, whose test CA
only the probe can trust."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import re

import msgpack
import pytest

from ravo_voice import RavoConnectionPool, RavoError
from room_server.api_fixtures import (  # noqa: F401
    INSECURE,
    api_server,
    api_servers,
    next_event,
    next_item,
    sign,
    status,
    within,
)
from room_server.join_fixtures import join_probe, room_join_servers, tokens  # noqa: F401


def direct_token(tokens, server, rid="r1", **claims) -> str:
    return tokens(rid=rid, cid="c1", aud="sfu", adr=server.address, **claims)


async def statuses(events, count: int) -> list[tuple[str, str]]:
    """The next `count` room statuses of an event stream, as (status, message)."""
    return [status(await next_event(events, "RoomStatusChanged")) for _ in range(count)]


@pytest.mark.asyncio
async def test_user_data_changes_reach_the_peer_and_sent_positions_stay_in_the_hello(api_server):
    async with RavoConnectionPool() as pool:
        ann = pool.join_room("gw", authorization=api_server.direct(user_data={"name": "ann"}))
        ann_id, _, _ = await within(ann.joined())
        bob = pool.join_room("gw", authorization=api_server.direct())
        await within(bob.joined())
        bob_events = bob.rpcs()
        ann.send_rpc({"ChangeSelf": {"user_data": [1, "x"]}})
        assert await next_event(bob_events, "PeerChanged") == {"peer_id": ann_id, "user_data": [1, "x"]}
        # A media datagram's position (channel 2, x = 2) is kept for reconnects.
        bob.send_datagram(b"\x00\x00\x00" + msgpack.packb([[2, 32]]))
        assert bob.dump()["hello"]["positions"][0]["x"] == {"bits": 32}
        # Releasing the room leaves it.
        del ann
        gc.collect()
        assert await next_event(bob_events, "PeerLeft") == {"peer_id": ann_id}


@pytest.mark.asyncio
async def test_ended_session_rejoins_with_the_stored_hello(api_server):
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=api_server.direct(rid="r7", user_data={"n": 1}))
        events = room.rpcs()
        first_id, _, _ = await within(room.joined())
        token = api_server.wait_event("joined")["hello"]["token"]
        assert await statuses(events, 2) == [("joining", "initial connect"), ("joined", "")]
        room.send_rpc({"ChangeSelf": {"user_data": {"n": 2}}})
        api_server.wait_event("call", match=lambda e: "ChangeSelf" in e["value"])

        api_server.send(cmd="end_session", peer_id=first_id)
        assert await statuses(events, 2) == [("joining", "connection lost"), ("joined", "")]
        rejoin = api_server.wait_event("joined", match=lambda e: e["peer_id"] != first_id)["hello"]
        assert (rejoin["token"], rejoin["room_id"]) == (token, "r7")
        assert rejoin["user_data"] == {"bin": msgpack.packb({"n": 2}).hex()}
        second = await next_event(events, "Joined")
        assert second["own_peer_id"] == room.own_peer_id != first_id


async def everything_within(seconds: float, *streams) -> list[list]:
    """What each stream delivers in the next `seconds`."""
    got: list[list] = [[] for _ in streams]

    async def drain(stream, into: list) -> None:
        async for item in stream:
            into.append(item)

    with contextlib.suppress(asyncio.TimeoutError):
        await asyncio.wait_for(asyncio.gather(*map(drain, streams, got)), seconds)
    return got


@pytest.mark.asyncio
async def test_a_quiet_room_stays_joined_well_past_the_idle_timeout(api_server):
    # Nobody speaks. The client sends no keep-alive of its own and ends a
    # connection quiet for 30 s, so it is the room server that must keep
    # both connections alive.
    async with RavoConnectionPool() as ann_pool, RavoConnectionPool() as bob_pool:
        ann = ann_pool.join_room(api_server.gateway, token=api_server.gateway_token(), parameters=INSECURE)
        ann_events = ann.rpcs()
        ann_id, _, _ = await within(ann.joined())
        bob = bob_pool.join_room("gw", authorization=api_server.direct())
        bob_events = bob.rpcs()
        bob_id, _, _ = await within(bob.joined())
        await next_event(ann_events, "PeerJoined", match=lambda body: body["peer_id"] == bob_id)
        await next_event(bob_events, "PeerJoined", match=lambda body: body["peer_id"] == ann_id)

        # No status change, no new join and nobody leaving.
        assert await everything_within(40, ann_events, bob_events) == [[], []]
        assert (ann.own_peer_id, bob.own_peer_id) == (ann_id, bob_id)
        ann.send_rpc({"ChangeSelf": {"user_data": "still here"}})
        assert await next_event(bob_events, "PeerChanged") == {"peer_id": ann_id, "user_data": "still here"}


@pytest.mark.asyncio
async def test_reconnects_retry_until_the_third_hard_failure(api_server):
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=api_server.direct())
        events = room.rpcs()
        own_id, _, _ = await within(room.joined())
        assert await statuses(events, 2) == [("joining", "initial connect"), ("joined", "")]
        api_server.send(cmd="hello_reply", reply="rejected:full")
        api_server.send(cmd="end_session", peer_id=own_id)
        assert await statuses(events, 4) == [
            ("joining", "connection lost"),
            ("joining", "open room was rejected: full"),
            ("joining", "open room was rejected: full"),
            ("closed", "open room was rejected: full"),
        ]
        with pytest.raises(RavoError, match=r"^failed to join room: open room was rejected: full$"):
            await within(room.joined())


@pytest.mark.asyncio
@pytest.mark.parametrize("server_args, authorization, message", [
    ((), lambda s: {"token": sign(rid="r1", aud="sfu", adr=s.address)}, "token got rejected"),  # no customer
    ((), lambda s: '"not a token"', "invalid initial token"),
    (("--hello-reply", "rejected:full"), lambda s: s.direct(), "open room was rejected: full"),
    (("--gateway-reply", "error:room is full"), lambda s: {"token": s.gateway_token()}, "room is full"),
    (("--gateway-reply", 'raw:{"result":{"token":"garbage"}}'), lambda s: {"token": s.gateway_token()},
     "gateway returned invalid token"),
    (("--gateway-reply", "status:502:<html>"), lambda s: {"token": s.gateway_token()},
     "gateway returned invalid json; "),
])
async def test_hard_failures_close_the_first_join_at_once(api_servers, server_args, authorization, message):
    server = api_servers(*server_args)
    async with RavoConnectionPool() as pool:
        room = pool.join_room(server.gateway, authorization=authorization(server))
        events = room.rpcs()
        with pytest.raises(RavoError, match="^failed to join room: " + re.escape(message)):
            await within(room.joined())
        first, closed = await statuses(events, 2)
        assert first == ("joining", "initial connect")
        assert closed[0] == "closed" and closed[1].startswith(message)


@pytest.mark.asyncio
async def test_a_text_that_is_no_call_ends_the_session_and_the_room_rejoins(api_server):
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=api_server.direct())
        events = room.rpcs()
        await within(room.joined())
        assert await statuses(events, 2) == [("joining", "initial connect"), ("joined", "")]
        room.send_rpc(5)
        lost, rejoined = await statuses(events, 2)
        # The JSON reader's text, whatever its words.
        assert lost[0] == "joining" and lost[1] not in ("", "connection lost")
        assert rejoined == ("joined", "")


@pytest.mark.asyncio
async def test_a_server_that_never_confirms_the_handshake_never_has_the_room_joined(api_servers):
    server = api_servers("--no-handshake-done")
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=server.direct())
        events = room.rpcs()
        joined = asyncio.ensure_future(room.joined())
        seen = []
        # Long enough for two attempts, each within the session's 5-s limit.
        loop = asyncio.get_running_loop()
        end = loop.time() + 12
        while (left := end - loop.time()) > 0:
            try:
                event = await next_item(events, left)
            except asyncio.TimeoutError:
                break
            if "RoomStatusChanged" in event:
                seen.append(status(event["RoomStatusChanged"]))
        joined_by_then = joined.done()
        joined.cancel()
    assert seen[0] == ("joining", "initial connect")
    assert {state for state, _ in seen} == {"joining"}, seen
    assert {message for _, message in seen[1:]} - {"", "initial connect"}, seen
    assert not joined_by_then


def test_refused_connect_is_retried_after_the_back_off_then_closed(room_join_servers, join_probe, tokens):
    server = room_join_servers("--connect-status", "404")
    ann = join_probe(server.ca)
    ann.join("a", direct_token(tokens, server))
    assert ann.status("a")["message"] == "initial connect"
    failures = [ann.status("a") for _ in range(3)]
    assert [f["status"] for f in failures] == ["joining", "joining", "closed"]
    assert failures[0]["message"] == failures[1]["message"] == failures[2]["message"] != ""
    for _ in range(3):
        server.wait_event("connect")
    # Attempts at about 0, +0.1 and +0.2 s (each delay within 10 %): the
    # margins only rule out a missing or a runaway back-off.
    first_gap = failures[1]["t"] - failures[0]["t"]
    second_gap = failures[2]["t"] - failures[1]["t"]
    assert 0.08 <= first_gap < 1.0
    assert 0.17 <= second_gap < 1.5
    assert ann.state("a")["closed"] is True


def test_gateway_exchanges_the_token_then_the_room_server_is_joined(room_join_servers, join_probe, tokens):
    server = room_join_servers(gateway=True)
    ann = join_probe(server.ca)
    token = tokens(rid="r9", aud="gateway")
    ann.join("a", token, gateway=server.gateway_url)
    assert ann.wait_joined("a")["room_id"] == "r9"
    request = server.wait_event("gateway_request")
    assert (request["method"], request["target"]) == ("POST", "/rpc?v=1")
    headers = dict(request["headers"])
    assert headers["authorization"] == "Bearer " + token
    assert headers["content-type"] == "application/json"
    assert request["body"] == '{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}'
    # The room token from the gateway is what the room server got, and it
    # stays in the hello for reconnects.
    room_token = server.wait_event("joined")["hello"]["token"]
    assert room_token != token
    assert ann.state("a")["hello"]["token"] == room_token


def test_gateway_joins_of_one_pool_share_its_connection(room_join_servers, join_probe, tokens):
    server = room_join_servers(gateway=True)
    ann = join_probe(server.ca)
    for room in ("a", "b"):
        ann.join(room, tokens(rid="r9", aud="gateway"), gateway=server.gateway_url)
        ann.wait_joined(room)
    for _ in range(2):
        server.wait_event("gateway_request")
    assert len(server.events("gateway_connection")) == 1


def test_a_stalling_gateway_is_retried_after_its_connect_limit(room_join_servers, join_probe, tokens):
    server = room_join_servers("--gateway-reply", "stall", gateway=True)
    ann = join_probe(server.ca)
    ann.join("a", tokens(rid="r9", aud="gateway"), gateway=server.gateway_url)
    assert ann.status("a")["message"] == "initial connect"
    server.wait_event("gateway_connection")
    failed = ann.status("a")
    assert failed["status"] == "joining"
    assert failed["message"].startswith(f"error sending request for url ({server.gateway_url}): ")
    # About 5 s of connecting; the margin only rules out no limit at all.
    assert 4.5 <= failed["t"] - ann.events("status")[0]["t"] < 15
    server.wait_event("gateway_connection")


def test_sessions_ended_by_errors_leave_no_connection_open(room_join_servers, join_probe, tokens):
    server = room_join_servers()
    ann = join_probe(server.ca)
    ann.join("a", direct_token(tokens, server), no_backoff=True)
    ann.wait_joined("a")
    for _ in range(100):
        # A datagram no reader can read ends the session; the room rejoins.
        server.send(cmd="send_datagram", hex="c1")
        lost = ann.status("a")
        assert lost["status"] == "joining" and lost["message"].startswith("invalid datagram (")
        assert ann.status("a")["status"] == "joined"
    # Every ended session's connection was closed by us, and the pool keeps
    # only the one in use.
    closes = [server.wait_event("terminated") for _ in range(100)]
    assert {(c["code"], c["reason"]) for c in closes} == {(0, "bye")}
    ann.send(cmd="connections")
    assert len(ann.wait_event("connections")["entries"]) == 1
