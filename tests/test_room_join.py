"""Rooms joined through our room client (room_join_probe) on the aioquic
room server of tests/room_server/room.py, with its gateway."""

from __future__ import annotations

import json

import msgpack
import pytest

from room_server.join_fixtures import join_probe, room_join_servers, tokens  # noqa: F401


def direct_token(tokens, server, rid="r1", **claims) -> str:
    return tokens(rid=rid, cid="c1", aud="sfu", adr=server.address, **claims)


@pytest.fixture
def joined(room_join_servers, join_probe, tokens):
    """A room server and one client joined to room "a" on it."""
    server = room_join_servers()
    ann = join_probe(server.ca)
    ann.join("a", direct_token(tokens, server))
    ann.wait_joined("a")
    return server, ann


def media_datagram(channel: int, x: float) -> str:
    """Session prefix 0, kind 0 (media), sender 0, one position [channel, x]."""
    return (b"\x00\x00" + msgpack.packb(0) + msgpack.packb([[channel, int(x * 16)]])).hex()


def test_two_clients_see_each_others_events_messages_and_datagrams(room_join_servers, join_probe, tokens):
    server = room_join_servers()
    ann, bob = join_probe(server.ca), join_probe(server.ca)
    ann.join("a", json.dumps({"token": direct_token(tokens, server), "user_data": {"name": "ann"}}))
    joined_a = ann.wait_joined("a")
    assert joined_a == {"room_id": "r1", "own_peer_id": joined_a["own_peer_id"]}
    ann_id = joined_a["own_peer_id"]

    bob.join("b", direct_token(tokens, server))
    joined_b = bob.wait_joined("b")
    bob_id = joined_b["own_peer_id"]
    # Ann's user data arrives unpacked, as the value she joined with.
    assert bob.rpc("b", "PeerJoined") == {"peer_id": ann_id, "user_data": {"name": "ann"}}
    assert ann.rpc("a", "PeerJoined") == {"peer_id": bob_id, "user_data": []}
    assert ann.state("a")["own_peer_id"] == ann_id

    bob.send(cmd="send_rpc", room="b", text=json.dumps({"SendMessage": {"peer_ids": [ann_id], "message": {"hi": 1.0}}}))
    assert ann.rpc("a", "MessageReceived") == {"sender_peer_id": bob_id, "message": {"hi": 1.0}}
    ann.send(cmd="send_rpc", room="a", text=json.dumps({"ChangeSelf": {"user_data": [1, "x"]}}))
    assert bob.rpc("b", "PeerChanged") == {"peer_id": ann_id, "user_data": [1, "x"]}

    for x in (1.0, 2.0):
        bob.send(cmd="send_datagram", room="b", hex=media_datagram(2, x))
    got = sorted((ann.wait_event("media", match=lambda e: e["room"] == "a") for _ in range(2)),
                 key=lambda e: e["hex"])
    near, far = got
    # The sender is stamped by the room; the prefix travels with the bytes.
    assert near["sender"] == far["sender"] == bob_id
    assert [e["hex"] for e in got] == ["0000" + msgpack.packb(bob_id).hex() + "919202" + x for x in ("10", "20")]
    assert near["stream_id"] == 0
    # Distance 1 from the origin is audible on channel 2; 2 is not, so the
    # datagram falls back to all its channels, which is channel 2 again.
    assert near["mask"] == far["mask"] == 1 << 2
    # Sent positions are recorded in the sender's hello.
    assert bob.state("b")["hello"]["positions"][0]["x"] == {"bits": 32}

    ann.send(cmd="release", room="a")
    assert bob.rpc("b", "PeerLeft") == {"peer_id": ann_id}


def test_ended_session_rejoins_with_the_stored_hello(room_join_servers, join_probe, tokens):
    server = room_join_servers()
    ann = join_probe(server.ca)
    token = direct_token(tokens, server, rid="r7")
    ann.join("a", json.dumps({"token": token, "user_data": {"n": 1}}))
    first_id = ann.wait_joined("a")["own_peer_id"]
    ann.send(cmd="send_rpc", room="a", text=json.dumps({"ChangeSelf": {"user_data": {"n": 2}}}))
    server.wait_event("call", match=lambda e: "ChangeSelf" in e["value"])

    server.send(cmd="end_session", peer_id=first_id)
    lost = ann.status("a")
    assert (lost["status"], lost["message"]) == ("joining", "connection lost")
    assert ann.status("a")["status"] == "joined"
    server.wait_event("joined", match=lambda e: e["peer_id"] == first_id)
    rejoin = server.wait_event("joined", match=lambda e: e["peer_id"] != first_id)["hello"]
    assert rejoin["token"] == token
    assert rejoin["room_id"] == "r7"
    assert rejoin["user_data"] == {"bin": msgpack.packb({"n": 2}).hex()}
    assert ann.rpc("a", "Joined")["own_peer_id"] != first_id


def test_reconnects_retry_until_the_third_hard_failure(joined):
    server, ann = joined
    server.send(cmd="hello_reply", reply="rejected:full")
    server.send(cmd="end_session", peer_id=ann.state("a")["own_peer_id"])
    statuses = [ann.status("a") for _ in range(4)]
    assert [(s["status"], s["message"]) for s in statuses] == [
        ("joining", "connection lost"),
        ("joining", "open room was rejected: full"),
        ("joining", "open room was rejected: full"),
        ("closed", "open room was rejected: full"),
    ]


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


def test_close_ends_the_room_by_user_request(joined):
    server, ann = joined
    ann.send(cmd="close", room="a")
    closed = ann.status("a")
    assert (closed["status"], closed["message"]) == ("closed", "room closed by user request")
    assert ann.state("a")["closed"] is True
    server.wait_event("left")


def test_ping_reaches_the_server_as_exact_msgpack(joined):
    server, ann = joined
    ann.send(cmd="send_rpc", room="a", text='{"Ping": {"id": 300}}')
    call = server.wait_event("call")
    assert bytes.fromhex(call["hex"]) == msgpack.packb({"Ping": {"id": 300}})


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


@pytest.mark.parametrize("reply, message", [
    ("error:room is full", "room is full"),
    ('raw:{"result":{"token":"garbage"}}', "gateway returned invalid token"),
    ("status:502:<html>", None),  # "gateway returned invalid json; ..."
])
def test_gateway_refusals_close_the_first_join(room_join_servers, join_probe, tokens, reply, message):
    server = room_join_servers("--gateway-reply", reply, gateway=True)
    ann = join_probe(server.ca)
    ann.join("a", tokens(rid="r9", aud="gateway"), gateway=server.gateway_url)
    assert ann.status("a")["message"] == "initial connect"
    closed = ann.status("a")
    assert closed["status"] == "closed"
    if message:
        assert closed["message"] == message
    else:
        assert closed["message"].startswith("gateway returned invalid json; ")


@pytest.mark.parametrize("server_args, authorization, message", [
    ((), lambda t, s: t(rid="r1", aud="sfu", adr=s.address), "token got rejected"),  # no customer, no gateway
    ((), lambda t, s: "not a token", "invalid initial token"),
    (("--hello-reply", "rejected:full"), lambda t, s: direct_token(t, s), "open room was rejected: full"),
])
def test_hard_failures_close_the_first_join_at_once(room_join_servers, join_probe, tokens,
                                                    server_args, authorization, message):
    server = room_join_servers(*server_args)
    ann = join_probe(server.ca)
    ann.join("a", authorization(tokens, server))
    assert ann.status("a")["message"] == "initial connect"
    closed = ann.status("a")
    assert (closed["status"], closed["message"]) == ("closed", message)


def test_a_text_that_is_no_call_ends_the_session_and_the_room_rejoins(joined):
    server, ann = joined
    ann.send(cmd="send_rpc", room="a", text="5")
    lost = ann.status("a")
    # The JSON reader's text, whatever its words.
    assert lost["status"] == "joining" and lost["message"] not in ("", "connection lost")
    assert ann.status("a")["status"] == "joined"
    assert len([e for e in server.seen if e.get("event") == "call"]) == 0
    server.wait_event("left")
    assert server.wait_event("joined", match=lambda e: "room_id" in e["hello"])["hello"]["room_id"] == "r1"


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
