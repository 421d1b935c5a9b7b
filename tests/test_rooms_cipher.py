"""Rooms joined with a RavoCipher: two pools of ours in one room of the aioquic
room server (tests/room_server/sockets.py). What the server relays is checked
with the independent peer of crypto_peer.py: it sees only sealed units, which
open under keys derived here from the password and the salt that each sender's
user data carries."""

from __future__ import annotations

import asyncio
import gc

import msgpack
import pytest

from crypto_peer import MAGIC, open_body, open_datagram, seal_datagram, sender_key, user_data_salt
from ravo_voice import RavoCipher, RavoConnectionPool, RavoCryptoPeerStatus, RavoError
from room_server.api_fixtures import (  # noqa: F401
    api_server,
    api_servers,
    audio_datagram,
    next_event,
    next_item,
    stamped,
    until,
    within,
)

PASSWORD = "pässword"
# A datagram without audio (kind 0): no cipher seals or opens it, so it
# arrives whatever the keys; sent after the one under test, it marks that
# the other has had its chance to arrive.
MARKER = b"\x00\x00\x00\x90"
ALREADY_BOUND = "^cipher is already bound to another room$"


async def join_both(api_server, pools, passwords):
    """(cipher, room, own peer id) of Ann and of Bob, each joined with user
    data naming them and a cipher of the password given."""
    peers = []
    for pool, name, password in zip(pools, ("ann", "bob"), passwords):
        cipher = RavoCipher(password)
        room = pool.join_room("gw", authorization=api_server.direct(user_data={"name": name}), cipher=cipher)
        own_id, _, _ = await within(room.joined())
        peers.append((cipher, room, own_id))
    return peers


async def statuses(pairs, expected):
    """Waits until every (cipher, peer id) pair shows `expected`."""
    await within(until(lambda: all(cipher.peer_status(peer) == expected for cipher, peer in pairs)))


def bin_of(value: dict) -> bytes:
    """A bytes value as the room server writes it in its events."""
    return bytes.fromhex(value["bin"])


def own_key(password: bytes, user_data: bytes):
    """The sender's datagram and message key, from its sealed user data."""
    salt, _ = user_data_salt(user_data)
    return sender_key(password, salt)


def seen_datagram(api_server, peer_id: int) -> bytes:
    return bytes.fromhex(api_server.wait_event("datagram", match=lambda e: e["peer_id"] == peer_id)["hex"])


def seen_call(api_server, peer_id: int, name: str) -> dict:
    return api_server.wait_event("call", match=lambda e: e["peer_id"] == peer_id and name in e["value"])["value"][name]


async def datagrams_before_marker(sender, receiver, datagram: bytes) -> list[bytes]:
    """Sends `datagram` and the marker until a marker arrives; what arrived before it."""
    stream, before = receiver.datagrams(), []
    for _ in range(40):
        sender.send_datagram(datagram)
        sender.send_datagram(MARKER)
        try:
            while (got := (await next_item(stream, 0.5)).data)[1] != 0:
                before.append(got)
            return before
        except asyncio.TimeoutError:
            continue
    raise AssertionError("no marker arrived")


async def events_before_marker(api_server, events, peer_id: int) -> list[dict]:
    """Sends the peer an event that no cipher touches, a peer that never was
    leaving, and returns the events it received before it."""
    marker = {"PeerLeft": {"peer_id": 999}}
    api_server.send(cmd="send_event", peer_id=peer_id, hex=msgpack.packb(marker).hex())
    before = []
    while (event := await next_item(events)) != marker:
        before.append(event)
    return before


@pytest.mark.asyncio
async def test_one_password_seals_everything_the_server_sees(api_server):
    password = PASSWORD.encode()
    async with RavoConnectionPool() as ann_pool, RavoConnectionPool() as bob_pool:
        # One key, whether the password comes as str or as its UTF-8 bytes.
        (ann_cipher, ann, ann_id), (bob_cipher, bob, bob_id) = await join_both(
            api_server, (ann_pool, bob_pool), (PASSWORD, password))
        ann_events, bob_events = ann.rpcs(), bob.rpcs()
        assert ann.dump()["cipher"] is True
        await statuses([(ann_cipher, bob_id), (bob_cipher, ann_id)], RavoCryptoPeerStatus.Encrypted)
        assert await next_event(bob_events, "PeerJoined") == {"peer_id": ann_id, "user_data": {"name": "ann"}}

        # The user data reached the server sealed, under the sender's own salt.
        keys = {}
        for peer_id in (bob_id, ann_id):
            hello = api_server.wait_event("joined", match=lambda e: e["peer_id"] == peer_id)["hello"]
            user_data = bin_of(hello["user_data"])
            keys[peer_id] = own_key(password, user_data)
        assert b"ann" not in user_data
        _, offset = user_data_salt(user_data)
        assert open_body(keys[ann_id], user_data, offset, "user_data") == (1, msgpack.packb({"name": "ann"}))

        # A message: clear at the other end, sealed at the server.
        ann.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": {"secret": "m1"}}})
        assert await next_event(bob_events, "MessageReceived") == {"sender_peer_id": ann_id,
                                                                   "message": {"secret": "m1"}}
        sealed = bin_of(seen_call(api_server, ann_id, "SendMessage")["message"])
        assert sealed.startswith(MAGIC) and b"secret" not in sealed
        assert open_body(keys[ann_id], sealed, len(MAGIC) + 1, "message") == (1, msgpack.packb({"secret": "m1"}))

        # What cannot be sealed is refused, and nothing goes out in its place:
        # the first datagram the server sees is sealed, with counter 1.
        for invalid in (b"", b"\x00\x80\x00\x90"):
            with pytest.raises(RavoError, match="^invalid format$"):
                ann.send_datagram(invalid)

        # Datagrams both ways: clear at the other end, sealed at the server.
        for sender, sender_id, receiver in ((ann, ann_id, bob), (bob, bob_id, ann)):
            sent = audio_datagram(0, 7, b"opus frame")
            sender.send_datagram(sent)
            assert (await next_item(receiver.datagrams())).data == stamped(sent, sender_id)
            body = seen_datagram(api_server, sender_id)
            assert b"opus frame" not in body
            assert open_datagram(keys[sender_id], body) == (1, stamped(sent, sender_id)[1:])
        captured = body  # Bob's datagram with counter 1, as Ann received it

        # Replayed by the server, the captured datagram is dropped; one that
        # the test sealed under Bob's key with a later counter is taken.
        forged = stamped(audio_datagram(0, 8, b"sealed by the test"), bob_id)[1:]
        api_server.send(cmd="send_datagram", peer_id=ann_id, hex=captured.hex())
        api_server.send(cmd="send_datagram", peer_id=ann_id, hex=seal_datagram(keys[bob_id], 50, forged).hex())
        got = await next_item(ann.datagrams())
        assert (got.data, got.peer_id) == (b"\x00" + forged, bob_id)

        # A peer that leaves takes its key with it.
        bob_pool.shutdown()
        await next_event(ann_events, "PeerLeft", match=lambda body: body["peer_id"] == bob_id)
        assert ann_cipher.peer_status(bob_id) is RavoCryptoPeerStatus.Unknown


@pytest.mark.asyncio
async def test_different_passwords_deliver_nothing(api_server):
    async with RavoConnectionPool() as ann_pool, RavoConnectionPool() as bob_pool:
        (ann_cipher, ann, ann_id), (bob_cipher, bob, bob_id) = await join_both(
            api_server, (ann_pool, bob_pool), ("one", "two"))
        await statuses([(ann_cipher, bob_id), (bob_cipher, ann_id)], RavoCryptoPeerStatus.PasswordMismatch)
        # The peer is there, its user data unreadable.
        assert await next_event(bob.rpcs(), "PeerJoined") == {"peer_id": ann_id, "user_data": []}

        for sender, sender_id, receiver, receiver_id in ((ann, ann_id, bob, bob_id), (bob, bob_id, ann, ann_id)):
            events = receiver.rpcs()
            sender.send_rpc({"SendMessage": {"peer_ids": [receiver_id], "message": "hello"}})
            seen_call(api_server, sender_id, "SendMessage")  # relayed by now
            assert not [e for e in await events_before_marker(api_server, events, receiver_id)
                        if "MessageReceived" in e]
            assert await datagrams_before_marker(sender, receiver, audio_datagram(0, 1, b"opus frame")) == []


@pytest.mark.asyncio
async def test_a_password_change_mid_call_rekeys_and_traffic_continues(api_server):
    async with RavoConnectionPool() as ann_pool, RavoConnectionPool() as bob_pool:
        (ann_cipher, ann, ann_id), (bob_cipher, bob, bob_id) = await join_both(
            api_server, (ann_pool, bob_pool), ("old", "old"))
        ann_events, bob_events = ann.rpcs(), bob.rpcs()
        pairs = [(ann_cipher, bob_id), (bob_cipher, ann_id)]
        await statuses(pairs, RavoCryptoPeerStatus.Encrypted)

        # Ann changes first: her new user data goes out at once, and neither
        # side can read the other until Bob follows.
        ann_cipher.set_password("new")
        ann_user_data = bin_of(seen_call(api_server, ann_id, "ChangeSelf")["user_data"])
        await statuses(pairs, RavoCryptoPeerStatus.PasswordMismatch)

        # Bob follows: Ann's user data, held back so far, now opens and is
        # handed over as a peer change; his own reaches Ann the usual way.
        bob_cipher.set_password("new")
        assert await next_event(bob_events, "PeerChanged") == {"peer_id": ann_id, "user_data": {"name": "ann"}}
        assert await next_event(ann_events, "PeerChanged") == {"peer_id": bob_id, "user_data": {"name": "bob"}}
        await statuses(pairs, RavoCryptoPeerStatus.Encrypted)

        # Traffic goes on, under Ann's new key from counter 1.
        sent = audio_datagram(0, 9, b"after the change")
        ann.send_datagram(sent)
        assert (await next_item(bob.datagrams())).data == stamped(sent, ann_id)
        body = seen_datagram(api_server, ann_id)
        assert open_datagram(own_key(b"new", ann_user_data), body) == (1, stamped(sent, ann_id)[1:])
        bob.send_rpc({"SendMessage": {"peer_ids": [ann_id], "message": "still here"}})
        assert await next_event(ann_events, "MessageReceived") == {"sender_peer_id": bob_id, "message": "still here"}


def test_a_cipher_serves_one_room():
    pool = RavoConnectionPool()
    cipher = RavoCipher()
    # Rooms of this gateway never connect; only the rooms themselves take ids.
    first = pool.join_room("localhost:9", token="t", cipher=cipher)
    first_id = first.id
    with pytest.raises(RavoError, match=ALREADY_BOUND):
        pool.join_room("localhost:9", token="t", cipher=cipher)
    first.close()
    with pytest.raises(RavoError, match=ALREADY_BOUND):
        pool.join_room("localhost:9", token="t", cipher=cipher)
    del first
    gc.collect()
    with pytest.raises(RavoError, match=ALREADY_BOUND):
        pool.join_room("localhost:9", token="t", cipher=cipher)
    # Still the released room's cipher: it takes a password and knows no peer.
    assert cipher.set_password(None) is None
    assert cipher.peer_status(1) is RavoCryptoPeerStatus.Unknown

    # The failed joins made no room.
    plain = pool.join_room("localhost:9", token="t")
    assert plain.id == first_id + 1
    assert plain.dump()["cipher"] is False

    # Without a password a bound cipher seals nothing, but still refuses
    # what no room could send.
    room = pool.join_room("localhost:9", token="t", cipher=RavoCipher(None))
    assert room.dump()["cipher"] is True
    room.send_datagram(audio_datagram(0, 1, b"x"))
    with pytest.raises(RavoError, match="^invalid format$"):
        room.send_datagram(b"")
    pool.shutdown()
