"""Our connection pool opening room sessions and using their two handles,
against the aioquic room server (tests/room_server/scripted.py): what the
server receives is read with msgpack, what it sends is made with msgpack."""

import time

import msgpack
import pytest

from room_server.room_fixtures import room_probe, scripted_servers  # noqa: F401

ROOM_EVENT = msgpack.packb({"PeerJoined": {"peer": {"peer_id": 7}}})


def uni_hello(address: int, priority: int, label: int) -> bytes:
    return msgpack.packb({"Socket": {"address": address, "priority": priority, "label": label}})


def test_session_opens_and_reads_events_from_every_source(scripted_servers, room_probe):
    server = scripted_servers()
    probe = room_probe(server.ca)
    opened = probe.open("a", server.url())
    assert opened["event"] == "opened", opened
    hello = server.wait_event("hello")["value"]
    assert hello["Room"]["token"] == "probe-token"
    probe.send(cmd="map")
    assert probe.wait_event("map")["entries"] == [[opened["id"], True]]

    probe.send(cmd="read", tag="a")
    server.send(cmd="room_send", hex=ROOM_EVENT.hex())
    assert probe.wait_event("rpc")["hex"] == ROOM_EVENT.hex()
    # The datagram comes whole: the session-id prefix (0) still in front.
    server.send(cmd="send_datagram", hex="01020304")
    assert probe.wait_event("datagram")["hex"] == "0001020304"
    body = uni_hello(0x1234, 3, 9) + b"\x03abc"
    server.send(cmd="open_uni", hex=body.hex(), fin=True)
    stream = probe.wait_event("uni_stream")
    assert stream["hello"] == {"address": 0x1234, "priority": 3, "label": 9}
    assert bytes.fromhex(stream["hex"]) == b"\x03abc"


def failed_opening(scripted_servers, room_probe, *server_args):
    server = scripted_servers(*server_args)
    probe = room_probe(server.ca)
    outcome = probe.open("a", server.url())
    assert outcome["event"] == "open_failed", outcome
    probe.send(cmd="map")
    assert probe.wait_event("map")["entries"] == []
    return outcome


@pytest.mark.parametrize(
    "reply, text",
    [
        ("rejected:full", "open room was rejected: full"),
        ("end", "unexpected end of file"),
        # A map whose only value is cut off by the end of the stream.
        ("raw:81a26964", "bytes remaining on stream"),
        ("raw:" + msgpack.packb({"Welcome": {}}).hex(), "unknown variant `Welcome`, expected `Ok` or `Rejected`"),
    ],
)
def test_server_answers_that_fail_the_opening(scripted_servers, room_probe, reply, text):
    outcome = failed_opening(scripted_servers, room_probe, "--hello-reply", reply)
    assert outcome["text"] == text


def test_room_stream_that_cannot_open_times_out(scripted_servers, room_probe):
    # Only the CONNECT stream may open: the room stream waits for credit.
    outcome = failed_opening(scripted_servers, room_probe, "--max-bidi", "1")
    assert outcome["text"] == "deadline has elapsed"


def test_two_rooms_on_one_server_use_two_connections(scripted_servers, room_probe):
    server = scripted_servers()
    probe = room_probe(server.ca)
    first = probe.open("a", server.url())
    second = probe.open("b", server.url())
    assert first["event"] == second["event"] == "opened"
    server.wait_event("connect")
    server.wait_event("connect")
    probe.send(cmd="map")
    assert probe.wait_event("map")["entries"] == [[first["id"], True], [second["id"], True]]


def open_reading(scripted_servers, room_probe, *server_args, slow_ms=0):
    server = scripted_servers(*server_args)
    probe = room_probe(server.ca)
    assert probe.open("a", server.url())["event"] == "opened"
    server.wait_event("hello")
    probe.send(cmd="read", tag="a", slow_ms=slow_ms)
    return server, probe


def test_concurrent_calls_arrive_as_whole_values(scripted_servers, room_probe):
    server, probe = open_reading(scripted_servers, room_probe)
    ids = list(range(1, 9))
    probe.send(cmd="send_rpc", tag="a", ids=ids)
    for _ in ids:
        assert probe.wait_event("rpc_sent")["ok"]
    received = [server.wait_event("room_message")["value"] for _ in ids]
    assert sorted(received, key=lambda v: v["Ping"]["id"]) == [{"Ping": {"id": i}} for i in ids]


@pytest.mark.parametrize("flood", ["datagrams", "messages"])
def test_a_flood_on_one_source_does_not_starve_the_other(scripted_servers, room_probe, flood):
    # The reader takes 2 ms per event, so the flood is still queued when the
    # other source's item arrives; fair polling picks that item up early.
    server, probe = open_reading(scripted_servers, room_probe, slow_ms=2)
    count = 400
    if flood == "datagrams":
        server.send(cmd="flood_datagrams", count=count, hex="aa" * 64)
        server.send(cmd="room_send", hex=ROOM_EVENT.hex())
        flooded, other = "datagram", "rpc"
    else:
        server.send(cmd="room_send", hex=(ROOM_EVENT * count).hex())
        server.send(cmd="send_datagram", hex="bb")
        flooded, other = "rpc", "datagram"
    probe.wait_event(other)
    before = [e for e in probe.seen if e.get("event") == flooded]
    assert len(before) < count / 2, f"{other} came after {len(before)} of {count} flooded items"


def test_datagrams_keep_their_prefix_and_stats_count_them(scripted_servers, room_probe):
    server, probe = open_reading(scripted_servers, room_probe)
    server.send(cmd="send_datagram", hex="00ff")
    assert probe.wait_event("datagram")["hex"] == "0000ff"
    probe.send(cmd="stats", tag="a")
    stats = probe.wait_event("stats")
    assert stats["sent_packets"] > 0 and stats["udp_tx_datagrams"] > 0 and stats["udp_rx_bytes"] > 0
    assert stats["rtt_ms"] > 0
    assert stats["udp_tx_loss"] == 0


def test_packets_lost_on_the_way_count_in_the_stats(scripted_servers, room_probe):
    server, probe = open_reading(scripted_servers, room_probe)
    for ping in range(1, 6):
        # The call's first packet is lost; its retransmission arrives.
        server.send(cmd="drop_incoming", count=1)
        probe.send(cmd="send_rpc", tag="a", ids=[ping])
        server.wait_event("room_message")
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            probe.send(cmd="stats", tag="a")
            if probe.wait_event("stats")["udp_tx_loss"] > 0:
                return
            time.sleep(0.02)
    pytest.fail("no packet was counted as lost")


@pytest.mark.parametrize(
    "command",
    [
        # A uni stream (type 0x54 as a varint) whose header names session 4, not ours (0).
        {"cmd": "open_raw_uni", "hex": "405404" + uni_hello(2, 0, 0).hex(), "fin": True},
        # The room stream ends inside a value: its first bytes are not delivered.
        {"cmd": "room_send", "hex": "81a26964", "fin": True},
        {"cmd": "close", "code": 5, "reason": "gone"},
    ],
    ids=["other-session-stream", "room-stream-cut", "connection-closed"],
)
def test_reader_ends(scripted_servers, room_probe, command):
    server, probe = open_reading(scripted_servers, room_probe)
    server.send(**command)
    probe.wait_event("reader_end")
    assert probe.events("rpc") == [] and probe.events("uni_stream") == []


def test_outgoing_socket_streams(scripted_servers, room_probe):
    server, probe = open_reading(scripted_servers, room_probe)
    address = (0x1234 << 21) | (0x55 << 1)
    probe.send(cmd="get_uni", tag="a", address=address, priority=2, label=-5, hex="03616263")
    assert probe.wait_event("uni_opened")["ok"]
    data = bytearray()
    while True:
        event = server.wait_event("uni_stream")
        data += bytes.fromhex(event["hex"])
        if len(data) >= len(uni_hello(address, 2, -5)) + 4:
            break
    unpacker = msgpack.Unpacker()
    unpacker.feed(bytes(data))
    assert next(unpacker) == {"Socket": {"address": address, "priority": 2, "label": -5}}
    assert bytes(data).endswith(b"\x03abc")
    # On a closed connection nothing is opened.
    probe.send(cmd="close_connection", tag="a")
    probe.wait_event("reader_end")
    probe.send(cmd="get_uni", tag="a", address=address, priority=0, label=0, hex="")
    probe.wait_event("uni_failed")
