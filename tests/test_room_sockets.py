"""Sockets between two peers of a room: our room client (socket_probe) on
both ends, the aioquic room server of tests/room_server/sockets.py between
them, which relays socket streams and socket datagrams and reads them with
msgpack on the way."""

from __future__ import annotations

import json
import time

import msgpack
import pytest

from room_server.fixtures import DEFAULT_TIMEOUT, LineProcess, RoomServer, find_probe
from room_server.join_fixtures import tokens  # noqa: F401
from room_server.sockets import make_address

LIMIT = 10485760
LARGE_TIMEOUT = 120.0


class SocketProbe(LineProcess):
    """Our client: one pool, rooms and sockets by name."""

    def __init__(self, ca: str):
        super().__init__([str(find_probe("socket_probe"))])
        self.send(cmd="ca", path=ca)

    def join(self, room: str, token: str) -> None:
        self.send(cmd="join", room=room, authorization=json.dumps(token))
        self.wait_event("created", match=lambda e: e["room"] == room)

    def joined(self, room: str) -> int:
        """Waits for the joined status; returns the own peer id."""
        self.wait_event("status", match=lambda e: e["room"] == room and e["status"] == "joined")
        event = self.wait_event("rpc", match=lambda e: e["room"] == room and "Joined" in e["event_json"])
        return event["event_json"]["Joined"]["own_peer_id"]

    def socket(self, room: str, name: str, kind: str, peer: int, port: int, **extra) -> dict:
        self.send(cmd="socket", room=room, name=name, kind=kind, peer=peer, port=port, **extra)
        return self.wait_event("socket", match=lambda e: e["name"] == name)

    def send_message(self, socket: str, **message) -> dict:
        self.send(cmd="send", socket=socket, **message)
        return self.wait_event("sent", match=lambda e: e["socket"] == socket)

    def info(self, socket: str) -> dict:
        self.send(cmd="info", socket=socket)
        return self.wait_event("info", match=lambda e: e["socket"] == socket)

    def message(self, room: str, timeout: float = DEFAULT_TIMEOUT, **match) -> dict:
        return self.wait_event("socket_message", timeout,
                               lambda e: e["room"] == room and all(e[k] == v for k, v in match.items()))

    def wait_unsent(self, socket: str, expected: int) -> None:
        deadline = time.monotonic() + LARGE_TIMEOUT
        while (info := self.info(socket))["unsent"] != expected:
            assert time.monotonic() < deadline, info
            time.sleep(0.05)


@pytest.fixture
def room(tmp_path, tokens):  # noqa: F811
    """A started server and a function that joins a new probe to room "r1"."""
    started: list[LineProcess] = []
    server = RoomServer(tmp_path / "server", script="sockets.py")
    started.append(server)

    def token() -> str:
        return tokens(rid="r1", cid="c1", aud="sfu", adr=server.address)

    def peer(name: str, wait: bool = True) -> tuple[SocketProbe, int | None]:
        probe = SocketProbe(server.ca)
        started.append(probe)
        probe.join(name, token())
        return probe, (probe.joined(name) if wait else None)

    peer.server = server
    peer.token = token
    yield peer
    for process in started:
        process.stop()


def test_reliable_messages_sent_before_the_join_arrive_in_order_and_answers_come_back(room):
    bob, bob_id = room("b")
    # Ann's join waits at the server until her messages are queued.
    room.server.send(cmd="hold_hellos", on=True)
    ann, _ = room("a", wait=False)
    assert ann.socket("a", "s", "reliable", bob_id, 5, priority=3, label=-2)["id"] is not None
    for message in (dict(size=5000, seq=7), dict(hex=""), dict(hex="2a")):
        assert ann.send_message("s", **message)["ok"]
    # Held until the session exists; counted meanwhile.
    assert ann.info("s")["unsent"] == 5001
    room.server.send(cmd="hold_hellos", on=False)
    ann_id = ann.joined("a")

    got = [bob.message("b") for _ in range(3)]
    assert [m["size"] for m in got] == [5000, 0, 1]
    assert got[0]["seq"] == 7 and got[0]["pattern_ok"]
    assert got[2]["hex"] == "2a"
    # One socket answering Ann's: inbound, her address, one stream.
    assert {(m["socket"], m["peer"], m["port"], m["kind"], m["inbound"]) for m in got} == {
        (got[0]["socket"], ann_id, 5, "reliable", True)}
    stream = room.server.wait_event("socket_stream", match=lambda e: e["peer_id"] == ann_id)
    assert (stream["to"], stream["port"], stream["reply"]) == (bob_id, 5, False)
    ann.wait_unsent("s", 0)
    info = bob.info(got[0]["socket"])
    assert (info["peer"], info["priority"], info["label"], info["inbound"]) == (ann_id, 3, -2, True)

    # Bob answers on that socket; it reaches Ann's own socket.
    assert bob.send_message(got[0]["socket"], hex="6f6b")["ok"]
    answer = ann.message("a")
    assert (answer["socket"], answer["hex"], answer["peer"], answer["inbound"]) == ("s", "6f6b", bob_id, False)


def test_message_over_the_limit_is_refused_or_skipped(room):
    bob, bob_id = room("b")
    ann, ann_id = room("a")
    ann.socket("a", "s", "reliable", bob_id, 6)
    over = ann.send_message("s", size=LIMIT + 1)
    assert (over["ok"], over["error"]) == (False, f"message can be at most {LIMIT} bytes long")
    assert ann.send_message("s", size=LIMIT, seq=1)["ok"]
    exact = bob.message("b", LARGE_TIMEOUT)
    assert (exact["size"], exact["seq"], exact["pattern_ok"]) == (LIMIT, 1, True)

    # A stream from elsewhere announcing one byte too many, then 3 bytes.
    room.server.send(cmd="socket_stream", peer_id=bob_id, from_peer=ann_id, port=7,
                     messages=[{"size": LIMIT + 1}, {"hex": "010203"}])
    skipped = bob.message("b", LARGE_TIMEOUT, port=7)
    assert (skipped["size"], skipped["hex"]) == (3, "010203")


def test_sends_after_a_reconnect_fail_with_socket_closed(room):
    bob, bob_id = room("b")
    ann, ann_id = room("a")
    ann.socket("a", "r", "reliable", bob_id, 8)
    ann.socket("a", "u", "unreliable", bob_id, 8)
    assert ann.send_message("r", hex="01")["ok"] and ann.send_message("u", hex="02")["ok"]
    assert bob.message("b", kind="reliable")["hex"] == "01"

    room.server.send(cmd="end_session", peer_id=ann_id)
    ann.wait_event("status", match=lambda e: e["status"] == "joining" and e["message"] == "connection lost")
    new_id = ann.joined("a")
    for name in ("r", "u"):
        sent = ann.send_message(name, hex="03")
        assert (sent["ok"], sent["error"]) == (False, "socket closed")
    # The owner makes new sockets on the new session.
    ann.socket("a", "r2", "reliable", bob_id, 8)
    assert ann.send_message("r2", hex="04")["ok"]
    again = bob.message("b", hex="04")
    assert again["peer"] == new_id


def test_unreliable_datagram_limit_and_answers(room):
    bob, bob_id = room("b")
    ann, ann_id = room("a")
    ann.socket("a", "u", "unreliable", bob_id, 9)
    ann.send(cmd="max_datagram", room="a")
    most = ann.wait_event("max_datagram")["size"]
    assert most and most > 100
    # Session prefix 0, kind 2, then address, priority 0 and label 0.
    header = 2 + len(msgpack.packb(make_address(bob_id, 9, False))) + 2
    over = ann.send_message("u", size=most - header + 1)
    assert (over["ok"], over["error"]) == (False, f"message can be at most {most} bytes long")
    assert ann.send_message("u", size=most - header)["ok"]
    relayed = room.server.wait_event("socket_datagram", match=lambda e: e["peer_id"] == ann_id)
    assert (relayed["to"], relayed["port"], relayed["reply"], relayed["size"]) == (bob_id, 9, False, most - header)

    # A small one reaches Bob, who answers on the socket it made for Ann.
    for attempt in range(20):
        assert ann.send_message("u", hex="aa")["ok"]
        try:
            got = bob.message("b", 1.0, hex="aa")
            break
        except AssertionError:
            continue
    assert (got["kind"], got["peer"], got["port"], got["inbound"]) == ("unreliable", ann_id, 9, True)
    for attempt in range(20):
        assert bob.send_message(got["socket"], hex="bb")["ok"]
        try:
            answer = ann.message("a", 1.0, hex="bb")
            break
        except AssertionError:
            continue
    assert (answer["socket"], answer["peer"], answer["inbound"]) == ("u", bob_id, False)


def test_many_sockets_each_keep_their_own_order(room):
    bob, bob_id = room("b")
    ann, _ = room("a")
    ports = range(1, 9)
    count = 30
    for port in ports:
        ann.socket("a", f"s{port}", "reliable", bob_id, port)
    for port in ports:
        sizes = [4 + (port * 997 + i * 613) % 9000 for i in range(count)]
        ann.send(cmd="send_many", socket=f"s{port}", sizes=sizes)
    for port in ports:
        assert ann.wait_event("sent_many", match=lambda e, p=port: e["socket"] == f"s{p}")["ok"] == count
        # Closed at once: what was queued is still written.
        ann.send(cmd="close_socket", socket=f"s{port}")
    received: dict[int, list[int]] = {port: [] for port in ports}
    for _ in range(len(ports) * count):
        message = bob.message("b", LARGE_TIMEOUT)
        assert message["pattern_ok"]
        received[message["port"]].append(message["seq"])
    assert received == {port: list(range(count)) for port in ports}
    closed = ann.send_message("s1", hex="00")
    assert closed["error"] == "socket closed"
    # Sockets, their tasks and the pool all end cleanly.
    for probe in (ann, bob):
        probe.send(cmd="shutdown")
        probe.wait_event("shutdown_done")
        assert probe.proc.wait(timeout=DEFAULT_TIMEOUT) == 0, probe.proc.stderr.read()
