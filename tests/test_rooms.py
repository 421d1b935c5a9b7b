"""Rooms through the Python API: two connection pools of ours in one room of
the aioquic room server (tests/room_server/sockets.py), one joined through
the gateway with a token and one straight to the room server with an
authorization. What the server received is read with msgpack."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import json
import re
import socket as socketlib
import time

import msgpack
import pylsqpack
import pytest

from process_memory import allocated_bytes
from ravo_voice import RavoConnectionPool, RavoError, RavoSocketType
from room_server.api_fixtures import (  # noqa: F401
    INSECURE,
    api_server,
    api_servers,
    audio_datagram,
    join_silent,
    next_event,
    next_item,
    sign,
    stamped,
    status,
    until,
    within,
)


async def joined_pair(api_server, ann_pool, bob_pool):
    """Ann through the gateway with a token, Bob straight with an authorization."""
    ann = ann_pool.join_room(api_server.gateway, token=api_server.gateway_token(), user_data={"name": "ann"},
                             parameters=INSECURE)
    ann_id, room_id, customer = await within(ann.joined())
    assert (room_id, customer) == ("r1", "test-customer")
    bob = bob_pool.join_room("unused.example", authorization=api_server.direct())
    bob_id, room_id, customer = await within(bob.joined())
    assert (room_id, customer) == ("r1", "c1")
    return ann, ann_id, bob, bob_id


@pytest.mark.asyncio
async def test_two_pools_exchange_events_datagrams_messages_and_sockets(api_server):
    async with RavoConnectionPool() as ann_pool, RavoConnectionPool() as bob_pool:
        ann, ann_id, bob, bob_id = await joined_pair(api_server, ann_pool, bob_pool)
        assert (ann.own_peer_id, ann.name, ann.customer) == (ann_id, "r1", "test-customer")
        ann_events, bob_events = ann.rpcs(), bob.rpcs()

        # Statuses and server events, in the order they happened.
        assert status((await next_item(ann_events))["RoomStatusChanged"]) == ("joining", "initial connect")
        assert status((await next_item(ann_events))["RoomStatusChanged"]) == ("joined", "")
        assert await next_event(ann_events, "Joined") == {"own_peer_id": ann_id, "room_id": "r1",
                                                          "customer": "test-customer"}
        assert await next_event(ann_events, "PeerJoined") == {"peer_id": bob_id, "user_data": []}
        assert await next_event(bob_events, "PeerJoined") == {"peer_id": ann_id, "user_data": {"name": "ann"}}

        # Messages both ways.
        bob.send_rpc({"SendMessage": {"peer_ids": [ann_id], "message": {"hi": 1}}})
        assert await next_event(ann_events, "MessageReceived") == {"sender_peer_id": bob_id, "message": {"hi": 1}}
        ann.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": [1.5, None, "x"]}})
        assert await next_event(bob_events, "MessageReceived") == {"sender_peer_id": ann_id,
                                                                   "message": [1.5, None, "x"]}

        # Datagrams both ways: stamped with the sender's own id on the way
        # out, the audio bytes untouched, the session prefix in front.
        for sender, sender_id, receiver, receiver_id in ((ann, ann_id, bob, bob_id), (bob, bob_id, ann, ann_id)):
            sent = audio_datagram(0, 7, b"opus frame")
            sender.send_datagram(sent)
            got = await next_item(receiver.datagrams())
            assert got.data == stamped(sent, sender_id)
            # Channel 1 at distance 1 from the receiver's origin is in range.
            assert (got.peer_id, got.room_ref, got.channel_mask) == (sender_id, receiver.id, 1 << 1)
            seen = api_server.wait_event("datagram", match=lambda e: e["peer_id"] == sender_id)
            assert bytes.fromhex(seen["hex"]) == stamped(sent, sender_id)[1:]
            assert repr(got) == f"RavoDatagram(peer_id={sender_id}, ssrc_id=0, channel_mask=0x2, len={len(sent)})"

        # A reliable socket from Ann, answered on the socket Bob learnt of.
        socket = ann.create_socket(bob_id, label=5)
        socket.send(b"ping")
        opened = api_server.wait_event("socket_stream", match=lambda e: e["peer_id"] == ann_id)
        assert (opened["to"], opened["port"], opened["reply"]) == (bob_id, 1, False)  # the room's first port
        message = await next_item(bob.sockets())
        assert message.data == b"ping"
        inbound = message.socket
        assert (inbound.remote_peer_id, inbound.info.is_inbound, inbound.info.label) == (ann_id, True, 5)
        assert inbound.info.kind is RavoSocketType.Reliable
        inbound.send(b"pong")
        reply = await next_item(ann.sockets())
        assert (reply.data, reply.socket.id, reply.socket.info.is_inbound) == (b"pong", socket.id, False)
        assert repr(socket) == f"RavoSocket(id={socket.id}, remote_peer_id={bob_id}, kind=0, inbound=false)"

        # An unreliable socket from Bob: datagrams may be lost, so it sends
        # until one arrives.
        unreliable = bob.create_socket(ann_id, RavoSocketType.Unreliable)
        ann_sockets = ann.sockets()
        for _ in range(50):
            unreliable.send(b"fire and forget")
            try:
                message = await next_item(ann_sockets, 0.2)
                break
            except asyncio.TimeoutError:
                continue
        assert message.data == b"fire and forget"
        assert message.socket.info.kind is RavoSocketType.Unreliable
        assert repr(message) == f"RavoSocketMessage(socket_id={message.socket.id}, peer_id={bob_id}, len=15)"

        stats = ann.stats
        assert stats.udp_tx_datagrams > 0 and stats.udp_rx_bytes > 0 and stats.rtt > 0
        assert 0.0 <= stats.udp_tx_loss <= 100.0

        # close() only queues the close: the join fails once the room reports it.
        ann.close()
        await next_event(ann_events, "RoomStatusChanged", match=lambda b: b["status"] == "closed")
        with pytest.raises(RavoError, match=r"^failed to join room: room closed by user request$"):
            await within(ann.joined())
        # Ann's sockets still hold her connection; her pool's end closes it.
        ann_pool.shutdown()
        assert await next_event(bob_events, "PeerLeft") == {"peer_id": ann_id}


@pytest.mark.asyncio
async def test_close_fails_the_join_and_ends_the_streams(api_server):
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw.example", authorization=api_server.direct(room_id="r1"))
        assert room.stats is None
        own_id, _, _ = await within(room.joined())
        assert await within(room.joined()) == (own_id, "r1", "c1")
        events, datagrams = room.rpcs(), room.datagrams()
        room.close()
        closed = await next_event(events, "RoomStatusChanged", match=lambda b: b["status"] == "closed")
        assert closed["message"] == "room closed by user request"
        with pytest.raises(RavoError, match=r"^failed to join room: room closed by user request$"):
            await within(room.joined())
        api_server.wait_event("left", match=lambda e: e["peer_id"] == own_id)

        dump = room.dump()
        assert dump["join"] == "failed: room closed by user request"
        assert dump["hello"]["token"] == "<redacted>"
        assert dump["hello"]["platform_identifiers"][-2:] == ["veskp-2.0.0", "linux-x86_64"]
        assert (dump["gateway"], dump["cipher"], dump["own_peer_id"]) == ("https://gw.example/", False, own_id)
        assert "r1" == dump["hello"]["room_id"] and dump["id"] == room.id

        # Closed for good: the streams end once drained, new ones too.
        assert [e async for e in events] == []
        assert [d async for d in datagrams] == []
        assert [s async for s in room.sockets()] == []


@pytest.mark.asyncio
async def test_joined_raises_when_the_room_goes_while_joining():
    # A room server address that takes the handshake's packets and never answers.
    with socketlib.socket(socketlib.AF_INET, socketlib.SOCK_DGRAM) as hole:
        hole.bind(("127.0.0.1", 0))
        address = f"127.0.0.1:{hole.getsockname()[1]}"
        pool = RavoConnectionPool()
        room = pool.join_room("gw", token=sign(rid="r1", cid="c1", aud="sfu", adr=address), parameters=INSECURE)
        waiting = asyncio.ensure_future(room.joined())
        await asyncio.sleep(0.2)
        assert not waiting.done()
        del room  # no task of the pool holds the room
        # Release closes the room ahead of anything queued; whether the runner
        # reports that close or finds the room gone first is a race.
        gone = r"^(room has been closed|failed to join room: room closed by user request)$"
        with pytest.raises(RavoError, match=gone):
            await within(waiting)
        pool.shutdown()


@pytest.mark.asyncio
async def test_hello_from_fields_text_or_dict(api_server):
    token = sign(rid="r2", cid="c1", aud="sfu", adr=api_server.address)
    object_form = {"token": token, "room_id": "r2", "parameters": INSECURE, "platform_identifiers": ["app-1"]}
    joins = [
        lambda pool: pool.join_room("gw", authorization=json.dumps(object_form)),
        lambda pool: pool.join_room("gw", authorization=object_form),
        lambda pool: pool.join_room("gw", token=token, room_name="r2", parameters=INSECURE, user_data={"k": [1]},
                                    channel_masks={0: 2**64 - 1, 7: 0}),
    ]
    hellos = []
    async with RavoConnectionPool() as pool:
        for join in joins:
            room = join(pool)
            await within(room.joined())
            hellos.append(api_server.wait_event("joined")["hello"])
    platform = ["veskp-2.0.0", "linux-x86_64"]
    assert hellos[0] == hellos[1]
    assert hellos[0]["platform_identifiers"] == ["app-1", *platform]
    assert hellos[2]["platform_identifiers"] == platform
    assert hellos[2]["room_id"] == "r2"
    assert msgpack.unpackb(bytes.fromhex(hellos[2]["user_data"]["bin"])) == {"k": [1]}
    # The hello sent keeps only the default mask; the join parameter of the
    # TLS options stays at home.
    assert hellos[2]["channel_masks"] == [[0, 2**64 - 1]]
    assert "parameters" not in hellos[2]


@pytest.mark.asyncio
async def test_datagram_senders_are_checked_and_other_kinds_pass_unchanged(api_server):
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=api_server.direct())
        own_id, _, _ = await within(room.joined())
        with pytest.raises(RavoError, match=rf"^datagram claims sender 5, but own peer id is {own_id}$"):
            room.send_datagram(b"\x00\x00\x05\x90")
        own = b"\x00\x00" + msgpack.packb(own_id) + b"\x90"
        socket_kind = b"\x00\x02\x00\x00\x00payload"
        unreadable = b"\x00\xc1\x05"
        for data in (own, socket_kind, unreadable):
            room.send_datagram(data)
        # The server sees each as it was sent (aioquic strips the prefix).
        for data in (own, unreadable):
            seen = api_server.wait_event("datagram", match=lambda e: e["peer_id"] == own_id)
            assert bytes.fromhex(seen["hex"]) == data[1:]


@pytest.mark.asyncio
async def test_a_datagram_shorter_than_its_prefix_is_dropped_and_the_room_carries_on(api_server):
    # Without its whole session prefix it is no HTTP/3 datagram (a server's
    # HTTP/3 layer closes the connection over one): dropped, and the session
    # goes on.
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=api_server.direct())
        events = room.rpcs()
        own_id = (await next_event(events, "Joined"))["own_peer_id"]
        for short in (b"", b"\x40", b"\xc0\x00\x00"):
            room.send_datagram(short)
        sent = audio_datagram(0, 1, b"after")
        room.send_datagram(sent)
        seen = api_server.wait_event("datagram", match=lambda e: e["peer_id"] == own_id)
        assert bytes.fromhex(seen["hex"]) == stamped(sent, own_id)[1:]
        with pytest.raises(asyncio.TimeoutError):
            await next_item(events, 0.3)  # no reconnect


async def carries_voice(room, own_id: int, api_server, first: int = 0) -> None:
    """20 voice datagrams at the pace of a call reach the server, most of
    them: datagrams may be lost, not most of them on loopback."""
    voice = [audio_datagram(0, sequence, b"voice") for sequence in range(first, first + 20)]
    for datagram in voice:
        room.send_datagram(datagram)
        await asyncio.sleep(0.02)
    expected = {stamped(datagram, own_id)[1:].hex() for datagram in voice}
    for _ in range(len(voice) // 2):
        api_server.wait_event("datagram", match=lambda e: e["hex"] in expected)


async def joined_directly(pool, api_server):
    """A room of `pool` joined straight to the server, its own peer id, and
    its events past the two statuses of the join."""
    room = pool.join_room("gw", authorization=api_server.direct())
    own_id, _, _ = await within(room.joined())
    events = room.rpcs()
    assert status((await next_item(events))["RoomStatusChanged"]) == ("joining", "initial connect")
    assert status((await next_item(events))["RoomStatusChanged"]) == ("joined", "")
    return room, own_id, events


async def call_goes_on(room, own_id: int, api_server, events, first: int) -> None:
    """Voice reaches the server, whose connection never ended, and the room
    reported no status change."""
    await carries_voice(room, own_id, api_server, first=first)
    assert not api_server.events("terminated")
    later = []
    with contextlib.suppress(asyncio.TimeoutError):
        while True:
            later.append(await next_item(events, timeout=0.2))
    assert not [event for event in later if "RoomStatusChanged" in event]


@pytest.mark.asyncio
async def test_a_socket_whose_stream_the_server_stops_while_it_waits_for_credit_ends_and_the_call_goes_on(
        api_servers):
    # The server credits each of our streams 64 KiB, and never more.
    credit = 64 * 1024
    api_server = api_servers("--uni-credit", str(credit))
    async with RavoConnectionPool() as pool:
        room, own_id, events = await joined_directly(pool, api_server)
        socket = room.create_socket(own_id + 1)
        limit = 10485760
        socket.send(bytes(limit))
        socket.send(b"queued behind it")
        api_server.wait_event("socket_stream", match=lambda e: e["peer_id"] == own_id)
        # The stream took what it holds before its writer waits (4 MiB), and
        # sent all its credit allows.
        await within(until(lambda: socket.info.unsent_bytes <= limit - (4 << 20)))

        def received() -> list[int]:
            api_server.send(cmd="socket_streams", peer_id=own_id)
            return api_server.wait_event("socket_streams")["received"]

        await within(until(lambda: received() == [credit]))

        api_server.send(cmd="stop_socket_streams", peer_id=own_id, code=9)
        assert api_server.wait_event("socket_streams_stopped")["count"] == 1
        # The writer ends: what it held is let go, and the socket refuses more.
        await within(until(lambda: socket.info.unsent_bytes == 0))
        with pytest.raises(RavoError, match="^socket closed$"):
            socket.send(b"after")
        await call_goes_on(room, own_id, api_server, events, first=0)


def datagram_limit(socket) -> int:
    """The largest datagram an unreliable socket takes now, as its refusal
    of a far larger message names it."""
    with pytest.raises(RavoError, match=r"^message can be at most \d+ bytes long$") as refused:
        socket.send(bytes(65536))
    return int(re.search(r"\d+", str(refused.value)).group())


@pytest.mark.asyncio
async def test_a_longer_connection_id_leaves_no_datagram_in_the_way_and_the_limit_follows_it(api_server):
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=api_server.direct())
        own_id, _, _ = await within(room.joined())
        socket = room.create_socket(own_id + 1, RavoSocketType.Unreliable)
        limit = largest = datagram_limit(socket)
        while True:
            try:
                socket.send(bytes(largest))
                break
            except RavoError:
                largest -= 1  # the socket's header goes in the datagram too
        api_server.wait_event("socket_datagram", match=lambda e: e["size"] == largest)
        header = limit - largest

        # From the client's 8-byte connection IDs to one of 20 bytes: 12
        # bytes less room in every packet.
        api_server.send(cmd="new_connection_id", length=20)
        api_server.wait_event("connection_id_used")
        try:
            socket.send(bytes(largest))
        except RavoError as refused:
            assert re.fullmatch(r"message can be at most \d+ bytes long", str(refused))
        await carries_voice(room, own_id, api_server)

        # The limit follows the connection ID, and a message of it goes.
        now = datagram_limit(socket)
        assert now == limit - 12
        size = now - header
        socket.send(bytes(size))
        api_server.wait_event("socket_datagram", match=lambda e: e["size"] == size)


def request(method: bytes, path: bytes = b"/", protocol: bytes = b"") -> bytes:
    """A HEADERS frame of a request, with a section of the server's own QPACK encoder."""
    headers = [(b":method", method), (b":scheme", b"https"), (b":authority", b"x"), (b":path", path)]
    if protocol:
        headers.append((b":protocol", protocol))
    _, section = pylsqpack.Encoder().encode(0, headers)
    assert len(section) < 64
    return bytes([0x01, len(section)]) + section


# The first bytes of each kind of stream a server may open, and whether it
# ends there; the client refuses every one.
SERVER_BIDI_STREAMS = [
    (bytes([0x40, 0x41, 0x00]), False),  # WebTransport, our session
    (bytes([0x40, 0x41, 0x04]), False),  # WebTransport, another session
    (request(b"GET"), False),
    (request(b"CONNECT", b"/?version=1.2&api-version=v2", b"webtransport"), False),
    (request(b"CONNECT", b"/?version=1.2.0&api-version=v2", b"webtransport"), False),
    (bytes([0x04, 0x00]), False),  # SETTINGS first
    (b"", True),
]


@pytest.mark.asyncio
async def test_streams_the_server_opens_are_refused_and_the_call_goes_on(api_server):
    # A server's HTTP/3 layer answers each reset of a request stream on its
    # QPACK decoder stream, which the client must let be.
    async with RavoConnectionPool() as pool:
        room, own_id, events = await joined_directly(pool, api_server)
        for first, fin in SERVER_BIDI_STREAMS:
            api_server.send(cmd="open_raw_bidi", hex=first.hex(), fin=fin)
        answered = [api_server.wait_event("opened")["stream_id"] for _ in SERVER_BIDI_STREAMS][:-1]
        for stream_id in answered:
            api_server.wait_event("stop_sending", match=lambda e, s=stream_id: e["stream_id"] == s)
        # Each was credited back. One whose first frame never comes holds up
        # the client's answers, and the server can open no more than the 100
        # the client holds, however long the call: the rest wait for credit.
        await within(until(lambda: bidi_streams_granted(api_server) == 100 + len(SERVER_BIDI_STREAMS),
                           interval=0.05))
        api_server.send(cmd="open_raw_bidi", hex="40")
        api_server.send(cmd="open_raw_bidi", hex="404100", count=150)
        for sequence in range(200):
            room.send_datagram(audio_datagram(0, sequence, bytes(900)))
            await asyncio.sleep(0.002)

        await call_goes_on(room, own_id, api_server, events, first=200)
        assert bidi_streams_granted(api_server) == 100 + len(SERVER_BIDI_STREAMS)
        # None of the later ones was refused: the client holds them all.
        assert len(api_server.events("stop_sending")) == len(SERVER_BIDI_STREAMS) - 1


# Streams the client stops that may stay open with their credit given back.
STOPPED_STREAMS_CREDITED = 1000


def bidi_streams_granted(api_server) -> int:
    """How many bidirectional streams the client has let the server open in all."""
    api_server.send(cmd="limits")
    return api_server.wait_event("limits")["max_streams_bidi"]


def uni_streams_left(api_server) -> int:
    """How many more unidirectional streams the client lets the server open."""
    api_server.send(cmd="limits")
    limits = api_server.wait_event("limits")
    return limits["max_streams_uni"] - limits["opened_uni"]


@pytest.mark.asyncio
@pytest.mark.parametrize("mode, streams, size", [
    # Each ends at once: tens of thousands over the call.
    ("finished", 30_000, 0),
    # Most of a megabyte out of order past a withheld byte, then reset: all
    # of it is the client's to drop.
    ("reset", 30, 800_000),
    # Stopped at once, then sent a megabyte out of order all the same and
    # never ended: each is credited when stopped, while fewer than 1,000
    # stopped streams are open; beyond them the server runs out of streams.
    ("ignore_stop", 100, 1_200_000),
    ("ignore_stop", 1_500, 1_000),
])
async def test_what_the_servers_unidirectional_streams_leave_behind_is_bounded(api_server, mode, streams, size):
    async with RavoConnectionPool() as pool:
        room, own_id, events = await joined_directly(pool, api_server)
        await carries_voice(room, own_id, api_server)
        left = uni_streams_left(api_server)
        before = allocated_bytes()

        api_server.send(cmd="flood_streams", mode=mode, count=streams, size=size)
        ended = api_server.wait_for(lambda e: e["event"] in ("flooded", "flood_blocked"), timeout=300)
        if mode == "ignore_stop" and streams > left + STOPPED_STREAMS_CREDITED:
            assert (ended["event"], ended["opened"]) == ("flood_blocked", left + STOPPED_STREAMS_CREDITED)
        else:
            assert (ended["event"], ended["opened"]) == ("flooded", streams)
            # The client has given every stream back.
            await within(until(lambda: uni_streams_left(api_server) >= left, interval=0.05), 120)
        # Out of order, what reached the client of each stream was up to a
        # megabyte, and of all of them together tens of megabytes; without
        # its end, a record of every stream could pile up.
        grown = allocated_bytes() - before
        assert grown < 3_000_000, grown

        await call_goes_on(room, own_id, api_server, events, first=20)


async def talk(sender, receiver, sender_id: int, seconds: float) -> int:
    """Voice from `sender` every 20 ms for `seconds`, on a fixed clock; how
    many of its datagrams `receiver` had once they were all out."""
    sent = [audio_datagram(0, sequence, bytes(80)) for sequence in range(int(seconds * 50))]
    expected = {stamped(datagram, sender_id) for datagram in sent}
    received: set[bytes] = set()

    async def read() -> None:
        async for datagram in receiver.datagrams():
            if datagram.data in expected:
                received.add(datagram.data)

    reader = asyncio.ensure_future(read())
    loop = asyncio.get_running_loop()
    start = loop.time()
    for sequence, datagram in enumerate(sent):
        await asyncio.sleep(max(0.0, start + sequence * 0.02 - loop.time()))
        sender.send_datagram(datagram)
    await asyncio.sleep(1)  # the last ones on their way
    reader.cancel()
    return len(received)


@pytest.mark.asyncio
async def test_a_flood_of_streams_the_client_stops_leaves_the_call_going(api_servers):
    # Each stream the server opens as soon as the client gives the credit
    # back: a reserved type, then 1.25 MB out of order past a withheld byte,
    # and a reset once the client stops it. Two rooms talk all the while.
    # Sending saturates the server's CPU; its socket holds what the clients
    # send meanwhile, so that what the rooms lose is the clients' doing.
    api_server = api_servers("--receive-buffer", str(8 << 20))
    async with RavoConnectionPool() as ann_pool, RavoConnectionPool() as bob_pool:
        ann, ann_id, ann_events = await joined_directly(ann_pool, api_server)
        bob, bob_id, bob_events = await joined_directly(bob_pool, api_server)
        await next_event(ann_events, "PeerJoined")
        before = allocated_bytes()
        for peer_id in (ann_id, bob_id):
            api_server.send(cmd="flood_streams", mode="stopped", count=10**9, size=1_250_000, peer_id=peer_id)

        seconds = 40
        heard_by_bob, heard_by_ann = await asyncio.gather(talk(ann, bob, ann_id, seconds),
                                                          talk(bob, ann, bob_id, seconds))
        assert heard_by_bob >= 0.9 * seconds * 50, heard_by_bob
        assert heard_by_ann >= 0.9 * seconds * 50, heard_by_ann
        # Out of order, each stream brought up to 1.25 MB before the client
        # stopped it, and the streams together gigabytes.
        grown = allocated_bytes() - before
        assert grown < 10_000_000, grown
        assert not api_server.events("terminated")
        for events in (ann_events, bob_events):
            later = []
            with contextlib.suppress(asyncio.TimeoutError):
                while True:
                    later.append(await next_item(events, timeout=0.2))
            assert not [event for event in later if "RoomStatusChanged" in event]
        # The flood went on past the streams the client let the server open
        # at the start; voice granted the server no bidirectional streams.
        for peer_id in (ann_id, bob_id):
            api_server.send(cmd="limits", peer_id=peer_id)
            limits = api_server.wait_event("limits")
            assert limits["opened_uni"] > 200
            assert limits["max_streams_bidi"] == 100


@pytest.mark.asyncio
async def test_channel_masks_and_calls_reach_the_server(api_server):
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=api_server.direct())
        await within(room.joined())
        room.set_channel_masks({0: 3})
        room.set_channel_masks({}, reset=False)
        room.send_rpc({"Ping": {"id": 300}})
        calls = [api_server.wait_event("call") for _ in range(3)]
    assert [bytes.fromhex(c["hex"]) for c in calls] == [
        msgpack.packb({"SetChannelMasks": {"masks": [[0, 3]], "reset": True}}),
        msgpack.packb({"SetChannelMasks": {"masks": [], "reset": False}}),
        msgpack.packb({"Ping": {"id": 300}}),
    ]


@pytest.mark.asyncio
async def test_cancelled_awaits_lose_no_event_and_concurrent_streams_split_them(api_server):
    async with RavoConnectionPool() as ann_pool, RavoConnectionPool() as bob_pool:
        ann, ann_id, bob, bob_id = await joined_pair(api_server, ann_pool, bob_pool)
        events = ann.rpcs()
        await next_event(events, "PeerJoined")  # the last event so far

        # Cancelled after the message arrived but before the awaiting task
        # could resume (the loop is held meanwhile): the message goes to
        # the next await.
        pending = asyncio.ensure_future(events.__anext__())
        await asyncio.sleep(0)
        bob.send_rpc({"SendMessage": {"peer_ids": [ann_id], "message": "taken"}})
        time.sleep(1.0)
        pending.cancel()
        assert await next_item(events) == {"MessageReceived": {"sender_peer_id": bob_id, "message": "taken"}}

        count = 60
        for n in range(count):
            bob.send_rpc({"SendMessage": {"peer_ids": [ann_id], "message": n}})

        # One consumer that keeps giving up: every item it was not handed
        # comes to a later await, in order.
        got = []

        async def impatiently():
            while len(got) < count // 2:
                try:
                    event = await asyncio.wait_for(events.__anext__(), 0.0005)
                except asyncio.TimeoutError:
                    continue
                if "MessageReceived" in event:
                    got.append(event["MessageReceived"]["message"])

        await within(impatiently())
        assert got == list(range(count // 2))

        # Two streams at once split the rest, each message to one of them.
        async def drain(stream, into):
            async for event in stream:
                if "MessageReceived" in event:
                    into.append(event["MessageReceived"]["message"])

        shares = ([], [])
        drains = [asyncio.create_task(drain(ann.rpcs(), share)) for share in shares]
        await within(until(lambda: len(shares[0]) + len(shares[1]) >= count - count // 2))
        for task in drains:
            task.cancel()
        assert sorted(shares[0] + shares[1]) == list(range(count // 2, count))
        assert shares[0] == sorted(shares[0]) and shares[1] == sorted(shares[1])


def test_awaitables_need_a_running_loop():
    pool = RavoConnectionPool()
    room = pool.join_room("localhost:9", token="t")
    for make in (room.joined, room.rpcs().__anext__, room.datagrams().__anext__, room.sockets().__anext__,
                 pool.__aenter__):
        with pytest.raises(RuntimeError, match="no running event loop"):
            make()
    pool.shutdown()


def test_argument_errors():
    pool = RavoConnectionPool()
    room = join_silent(pool)
    socket = room.create_socket(1, RavoSocketType.Unreliable)
    cases = [
        (lambda: pool.join_room(), TypeError, "gateway"),
        (lambda: pool.join_room(5, token="t"), TypeError, "not an instance of 'str'"),
        (lambda: pool.join_room("gw"), TypeError, r"^join_room\(\) needs either `token` or `authorization`$"),
        (lambda: pool.join_room("gw", token="t", parameters=[1]), TypeError, "'dict'"),
        (lambda: pool.join_room("gw", token="t", channel_masks={-1: 0}), OverflowError, None),
        (lambda: pool.join_room("gw", token="t", channel_masks={0: 2**64}), OverflowError, None),
        (lambda: pool.join_room("gw", token="t", user_data=b"x"), TypeError, "bytes"),
        (lambda: pool.join_room("gw", authorization="bare-token"), RavoError, "^invalid authorization: "),
        (lambda: pool.join_room("gw", authorization={"room_id": "x"}), RavoError,
         "^invalid authorization: data did not match any variant of untagged enum Authorization$"),
        (lambda: pool.join_room("bad host", token="t"), RavoError,
         "^invalid gateway URL: invalid domain character$"),
        (lambda: pool.join_room("https://gw:99999", token="t"), RavoError,
         "^invalid gateway URL: invalid port number$"),
        (lambda: pool.join_room("gw", token="t", cipher=object()), TypeError, "'RavoCipher'"),
        (lambda: room.send_datagram("x"), TypeError, "'str' object is not an instance of 'bytes'"),
        (lambda: room.send_rpc(b"x"), TypeError, "bytes"),
        (lambda: room.set_channel_masks([]), TypeError, "'dict'"),
        (lambda: room.set_channel_masks({}, reset=1), TypeError, "'bool'"),
        (lambda: room.set_channel_masks({2**32: 1}), OverflowError, None),
        (lambda: room.create_socket(-1), OverflowError, None),
        (lambda: room.create_socket(1, kind=0), TypeError, "RavoSocketType"),
        (lambda: room.create_socket(1, priority=2**31), OverflowError, None),
        (lambda: socket.send("x"), TypeError, r"^'str' object is not an instance of 'bytes'"),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()
    with pytest.raises(TypeError) as raised:
        socket.send("x")
    assert raised.value.__notes__ == ["while processing 'data'"]

    # Joins given a quoted token are fine; the pool check comes first.
    pool.join_room("gw", authorization='"a-token"')
    pool.shutdown()
    pool.shutdown()
    with pytest.raises(RavoError, match="^connection pool has been shut down$"):
        pool.join_room("gw")
    with pytest.raises(RavoError, match="^connection pool has been shut down$"):
        pool.join_room("gw", token="t", user_data=b"not json")


def test_socket_limit_and_close():
    limit = 10485760
    pool = RavoConnectionPool()
    room = join_silent(pool)
    socket = room.create_socket(1)
    # Queued until a session exists, and counted meanwhile.
    socket.send(bytes(limit))
    assert socket.info.unsent_bytes == limit
    with pytest.raises(RavoError, match=f"^message can be at most {limit} bytes long$"):
        socket.send(bytes(limit + 1))
    socket.close()
    with pytest.raises(RavoError, match="^socket closed$"):
        socket.send(b"x")
    socket.close()
    pool.shutdown()


@pytest.mark.asyncio
async def test_pool_context_shuts_down_and_lets_exceptions_through():
    with pytest.raises(KeyError):
        async with RavoConnectionPool() as pool:
            assert isinstance(pool, RavoConnectionPool)
            raise KeyError("inner")
    with pytest.raises(RavoError, match="^connection pool has been shut down$"):
        pool.join_room("gw", token="t")
    assert await RavoConnectionPool().__aexit__(None, None, None) is False


@pytest.mark.asyncio
async def test_with_room_binds_none_and_closes_the_room(api_server):
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=api_server.direct())
        with pytest.raises(KeyError):
            with room as bound:
                assert bound is None
                await within(room.joined())
                raise KeyError("inner")
        closed = await next_event(room.rpcs(), "RoomStatusChanged", match=lambda b: b["status"] == "closed")
        assert closed["message"] == "room closed by user request"
