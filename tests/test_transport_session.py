"""Our QUIC / HTTP/3 / WebTransport client against the aioquic room server.

The server is an independent implementation: it reports the bytes and
headers it received, and we check what our client (driven by the
transport_probe) makes of its answers, streams, datagrams and closes.
"""

import platform
import signal
import time

import msgpack
import pylsqpack
import pytest

from room_server.fixtures import DEFAULT_TIMEOUT, room_servers, transport_probe  # noqa: F401
from room_server.room_fixtures import scripted_servers  # noqa: F401

HELLO = msgpack.packb({"Room": {"token": "t"}})
OUR_SETTINGS = "0004170801330180ffd27701ab60374201c0000000c671706a01"


def platform_text() -> str:
    machine = platform.machine().lower()
    return {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine) + "-linux"


def uni_hello(address: int, priority: int, label: int) -> bytes:
    return msgpack.packb({"Socket": {"address": address, "priority": priority, "label": label}})


def room_session(room_servers, transport_probe):
    """A server and our client's session on it, once the room stream has
    brought its first data; the client stays until the connection closes."""
    server = room_servers()
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(), "--wait-close")
    probe.wait_event("room_data")
    return server, probe


def test_session_opens_with_our_exact_settings_path_and_headers(room_servers, transport_probe):
    server = room_servers()
    probe = transport_probe("--ca", server.ca, "session", server.url(path="/room?x=1"),
                            "--room", HELLO.hex())
    connected = probe.wait_event("connected")
    assert connected["session_id"] == 0
    path = f"/room?api-version=v2&version=2.1.0&platform={platform_text()}&uid=probe-uid"
    connect = server.wait_event("connect")
    assert connect["headers"] == [
        [":method", "CONNECT"], [":scheme", "https"], [":authority", "."], [":path", path],
        [":protocol", "webtransport"], ["origin", "null"],
    ]
    assert server.wait_event("control_stream", match=lambda e: len(e["hex"]) >= len(OUR_SETTINGS))["hex"] \
        == OUR_SETTINGS
    assert server.wait_event("hello")["value"] == {"Room": {"token": "t"}}
    assert msgpack.unpackb(bytes.fromhex(probe.wait_event("room_data")["hex"])) == {"Ok": {}}


def test_the_server_sees_our_transport_parameters(room_servers, transport_probe):
    server = room_servers()
    transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex())
    params = server.wait_event("transport_parameters")
    assert (params["max_streams_bidi"], params["max_streams_uni"]) == (100, 20)
    assert params["max_datagram_frame_size"] == 65535
    assert params["max_idle_timeout"] == 30.0
    assert params["max_ack_delay"] == 0.025
    # The streams the server opens get a small window: the client refuses
    # them all, and those waiting to be judged hold little.
    assert (params["max_stream_data_bidi_local"], params["max_stream_data_bidi_remote"],
            params["max_stream_data_uni"]) == (1_250_000, 16384, 1_250_000)


def test_the_clients_packets_stay_within_1200_bytes(room_servers, transport_probe):
    # What every path carries: no path MTU discovery, whose probes are larger.
    server, probe = room_session(room_servers, transport_probe)
    for n in range(50):
        server.send(cmd="send_datagram", hex=f"{n:04x}")
        probe.wait_event("datagram", match=lambda e: e["hex"] == f"00{n:04x}")
    server.send(cmd="stats")
    assert 0 < server.wait_event("stats")["largest_packet"] <= 1200


def test_rejected_hello_answer_reaches_the_room_stream(room_servers, transport_probe):
    server = room_servers("--hello-reply", "rejected:full")
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex())
    answer = msgpack.unpackb(bytes.fromhex(probe.wait_event("room_data")["hex"]))
    assert answer == {"Rejected": {"message": "full"}}


def test_datagram_round_trips_with_its_session_prefix(room_servers, transport_probe):
    server = room_servers()
    payload = bytes(range(100))
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(),
                            "--datagram", (b"\x00" + payload).hex(), "--wait-close")
    assert server.wait_event("datagram")["hex"] == payload.hex()
    assert probe.wait_event("datagram")["hex"] == (b"\x00" + payload).hex()


def test_an_empty_datagram_leaves_as_an_empty_datagram_frame(room_servers, transport_probe):
    # The server's QUIC layer takes it whole; having no room for the session
    # prefix, it is then refused by the server's HTTP/3 layer (RFC 9297:
    # H3_DATAGRAM_ERROR), which closes the connection.
    server = room_servers()
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(),
                            "--datagram", "", "--wait-close")
    closed = probe.wait_event("closed")
    assert closed["text"] == "closed by peer application: Could not parse quarter stream ID (code 0x33)"
    assert probe.proc.wait(timeout=10) == 0


def test_a_burst_of_datagrams_arrives_whole_and_in_order(scripted_servers, transport_probe):
    # The client is stopped while the packets come, so they queue up in its
    # socket and are read together; few enough that the socket's default
    # buffer holds them all.
    server = scripted_servers()
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(), "--wait-close")
    probe.wait_event("room_data")
    count = 120
    probe.proc.send_signal(signal.SIGSTOP)
    try:
        server.send(cmd="flood_datagrams", count=count, hex="ab" * 40, numbered=True)
        server.send(cmd="stats")
        server.wait_event("stats")  # after the flood: commands run in order
    finally:
        probe.proc.send_signal(signal.SIGCONT)
    got = [probe.wait_event("datagram")["hex"] for _ in range(count)]
    assert got == ["00" + "ab" * 40 + f"{i:04x}" for i in range(count)]


def test_a_listener_acknowledges_two_datagrams_with_one_packet(scripted_servers, transport_probe):
    # Datagrams a few milliseconds apart, each in a packet of its own and
    # read on its own: the server gets one ACK-only packet for two of them.
    # Every fourth of our ACKs also carries a PING (so that our ACKs are
    # acknowledged in turn), which is why the packets in all are a little more.
    server = scripted_servers("--qlog")
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(), "--wait-close")
    probe.wait_event("room_data")
    server.send(cmd="client_packets")
    before = server.wait_event("client_packets")
    count = 100
    server.send(cmd="trickle_datagrams", count=count, gap=0.002, hex="ab")
    for _ in range(count):
        assert probe.wait_event("datagram")["hex"] == "00ab"
    server.send(cmd="client_packets")
    after = server.wait_event("client_packets")
    assert after["ack_only"] - before["ack_only"] <= count // 2
    assert after["count"] - before["count"] <= count * 0.65


def test_datagrams_further_apart_than_the_ack_delay_are_each_acknowledged_alone(scripted_servers,
                                                                               transport_probe):
    # Each one's ACK is held for a second datagram that does not come, and
    # leaves on the client's own deadline, before the next datagram and
    # without a probe from the server (whose loss timer is seconds out). One
    # that follows the server's ACK-only packet (answering the PING of every
    # fourth of our ACKs) is acknowledged at once: ngtcp2 takes that packet
    # number gap as reordering.
    server = scripted_servers("--qlog")
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(), "--wait-close")
    probe.wait_event("room_data")
    count = 6
    server.send(cmd="trickle_datagrams", count=count, gap=0.1, hex="ab", patient=True)
    for _ in range(count):
        assert probe.wait_event("datagram")["hex"] == "00ab"
    deadline = time.monotonic() + DEFAULT_TIMEOUT
    while True:
        server.send(cmd="datagram_acks")
        seen = server.wait_event("datagram_acks")
        if all(seen["acks"]) or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    assert seen["probes"] == 0
    assert all(ack["before_next"] for ack in seen["acks"]), seen
    assert sum(ack["ack_delay"] >= 20 for ack in seen["acks"]) >= count // 2, seen


def test_datagrams_are_forwarded_between_two_clients(room_servers, transport_probe):
    server = room_servers("--no-echo", "--forward-datagrams")
    listener = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(), "--wait-close")
    listener.wait_event("room_data")
    sender = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(),
                             "--datagram", "00cafe", "--wait-close")
    assert listener.wait_event("datagram")["hex"] == "00cafe"
    assert not sender.events("datagram")


def test_server_uni_streams_arrive_and_a_stalled_header_blocks_nothing(room_servers, transport_probe):
    server = room_servers()
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(), "--uni", "2")
    server.wait_event("hello")
    # A stream that announces WebTransport and then never sends its session id.
    server.send(cmd="open_raw_uni", hex="54", fin=False)
    server.send(cmd="open_uni", hex=(uni_hello(5, 1, 2) + b"abc").hex(), fin=True)
    server.send(cmd="open_uni", hex=uni_hello(9, -1, 0).hex(), fin=True)
    first = probe.wait_event("uni_stream")
    second = probe.wait_event("uni_stream")
    assert (first["address"], first["priority"], first["label"], first["rest_hex"]) == (5, 1, 2, "616263")
    assert (second["address"], second["priority"], second["label"]) == (9, -1, 0)
    assert first["session_id"] == 0


@pytest.mark.parametrize("code, reason", [(0, "bye"), (0x10C, "room closed")])
def test_peer_close_is_reported_with_its_code_and_reason(room_servers, transport_probe, code, reason):
    server, probe = room_session(room_servers, transport_probe)
    server.send(cmd="close", code=code, reason=reason)
    closed = probe.wait_event("closed")
    assert (closed["code"], closed["reason"]) == (code, reason)
    assert closed["text"] == f"closed by peer application: {reason} (code {code:#x})"


def test_end_of_the_connect_stream_closes_the_session(room_servers, transport_probe):
    server, probe = room_session(room_servers, transport_probe)
    server.send(cmd="connect_stream", hex="00", fin=False)
    log = probe.wait_event("log", match=lambda e: "additional data" in e["message"])
    assert (log["level"], log["message"]) == ("ERROR", "received additional data on web transport session stream")
    server.send(cmd="connect_stream", hex="", fin=True)
    terminated = server.wait_event("terminated")
    assert (terminated["code"], terminated["reason"]) == (0x100, "webtransport session was closed")
    probe.wait_event("closed")


@pytest.mark.parametrize("stream_hex, code, reason", [
    ("00", 0x103, "multiple control streams per connection"),
])
def test_peer_stream_violations_close_with_http3_codes(room_servers, transport_probe, stream_hex, code, reason):
    server, probe = room_session(room_servers, transport_probe)
    server.send(cmd="open_raw_uni", hex=stream_hex, fin=False)
    terminated = server.wait_event("terminated")
    assert (terminated["code"], terminated["reason"]) == (code, reason)


@pytest.mark.parametrize("stream_hex, code, log_text", [
    ("21", 0x103, "failed reading stream type: No discriminant in enum `StreamType` matches the value `33`"),
    ("01", 0x103, "h3 push not implemented"),
])
def test_unknown_and_push_streams_are_stopped(room_servers, transport_probe, stream_hex, code, log_text):
    server, probe = room_session(room_servers, transport_probe)
    server.send(cmd="open_raw_uni", hex=stream_hex, fin=False)
    opened = server.wait_event("opened")
    assert server.wait_event("stop_sending", match=lambda e: e["stream_id"] == opened["stream_id"])["code"] == code
    assert probe.wait_event("log", match=lambda e: e["level"] == "ERROR")["message"] == log_text


def test_what_the_qpack_streams_carry_is_dropped_and_they_stay_open(room_servers, transport_probe):
    # Stopping either would end the connection at a server that keeps to
    # RFC 9204 (H3_CLOSED_CRITICAL_STREAM).
    server, probe = room_session(room_servers, transport_probe)
    qpack = []
    for stream_hex in ("02" + "3f01" * 100, "03" + "40" * 100):  # encoder, decoder: instructions
        server.send(cmd="open_raw_uni", hex=stream_hex, fin=False)
        qpack.append(server.wait_event("opened")["stream_id"])
    server.send(cmd="send_datagram", hex="0001")
    assert probe.wait_event("datagram")["hex"] == "000001"
    server.send(cmd="open_raw_uni", hex="21", fin=False)  # stopped: after the QPACK streams' data
    server.wait_event("stop_sending", match=lambda e: e["stream_id"] not in qpack)
    assert not [e for e in server.events("stop_sending") if e["stream_id"] in qpack]
    assert not server.events("terminated")


def varint(value: int) -> bytes:
    for length, prefix in ((1, 0x00), (2, 0x40), (4, 0x80), (8, 0xC0)):
        if value < 1 << (8 * length - 2):
            return (value | prefix << (8 * length - 8)).to_bytes(length, "big")
    raise ValueError(value)


def headers_frame(headers: list[tuple[bytes, bytes]]) -> bytes:
    encoder = pylsqpack.Encoder()
    _, section = encoder.encode(0, headers)
    return b"\x01" + varint(len(section)) + section


GET = [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"x"), (b":path", b"/")]


@pytest.mark.parametrize("first_bytes, outcomes", [
    # Both sides with H3_REQUEST_REJECTED.
    (bytes([0x40, 0x41, 0x00]), [("stream_reset", 0x10B), ("stop_sending", 0x10B)]),
    (bytes([0x40, 0x41, 0x04]), [("stream_reset", 0x10B), ("stop_sending", 0x10B)]),
    (headers_frame(GET), [("status", "421")]),
    # A first frame far beyond the stream's window is still read whole...
    (headers_frame(GET + [(b"x-pad-%d" % i, b"p" * 3000) for i in range(40)]), [("status", "421")]),
    # ...up to 256 KiB: one announced larger is not waited for.
    (b"\x01" + varint(256 * 1024 + 1), [("stop_sending", 0x10D)]),
    (bytes([0x04, 0x00]), [("stop_sending", 0x10D)]),
])
def test_server_opened_bidi_streams_are_refused(room_servers, transport_probe, first_bytes, outcomes):
    server, probe = room_session(room_servers, transport_probe)
    server.send(cmd="open_raw_bidi", hex=first_bytes.hex(), fin=False)
    stream_id = server.wait_event("opened")["stream_id"]
    for kind, expected in outcomes:
        if kind == "status":
            data = server.wait_event("raw_stream_data", match=lambda e: e["stream_id"] == stream_id)
            frame = bytes.fromhex(data["hex"])
            assert frame[0] == 0x01 and frame[1] < 64
            decoder = pylsqpack.Decoder(4096, 16)
            _, headers = decoder.feed_header(stream_id, frame[2:2 + frame[1]])
            assert headers == [(b":status", expected.encode())]
            assert server.wait_event("stop_sending", match=lambda e: e["stream_id"] == stream_id)["code"] == 0x100
        else:
            assert server.wait_event(kind, match=lambda e: e["stream_id"] == stream_id)["code"] == expected
    # And the session goes on, once the server's HTTP/3 layer has had our
    # client's answer to its own (a reset draws a QPACK Stream Cancellation):
    # the datagram follows that, and the command's answer what came back.
    server.send(cmd="send_datagram", hex="0002")
    assert probe.wait_event("datagram", match=lambda e: e["hex"] == "000002")
    server.send(cmd="limits")
    server.wait_event("limits")
    assert not server.events("terminated")


@pytest.mark.parametrize("status_arg, text", [
    ("501", "server does not support api version"),
    ("404", '"404"'),
    ("none", '"444"'),
    ("data", '"444"'),
    ("end", "not enough data in buffer"),
])
def test_connect_statuses_other_than_200_fail_the_session(room_servers, transport_probe, status_arg, text):
    server = room_servers("--connect-status", status_arg)
    probe = transport_probe("--ca", server.ca, "session", server.url())
    error = probe.wait_event("error")
    assert error["text"] == text


def test_a_silent_server_times_out_after_ten_seconds(transport_probe, tmp_path):
    import socket

    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    try:
        port = silent.getsockname()[1]
        probe = transport_probe("session", f"https://127.0.0.1:{port}/room", "--timeout", "30")
        assert probe.wait_event("error", timeout=25)["text"] == "timed out"
    finally:
        silent.close()


def test_bracketed_ipv6_host_connects(room_servers, transport_probe):
    server = room_servers("--host", "::1")
    probe = transport_probe("--ca", server.ca, "session", server.url(host="[::1]"), "--room", HELLO.hex())
    assert probe.wait_event("connected")["session_id"] == 0


def test_finished_server_streams_return_their_credit(room_servers, transport_probe):
    """The client grants 20 concurrent uni streams (the control and QPACK
    streams count too); streams that end must be credited back, or the
    server could open no more than that in the connection's whole life."""
    server = room_servers()
    total = 40
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(),
                            "--uni", str(total), "--timeout", "60")
    server.wait_event("hello")
    for i in range(total):
        # aioquic holds a stream back (STREAMS_BLOCKED) until our client
        # grants credit for it, so each stream is opened once: without the
        # credit back, stream 20 or so never arrives.
        server.send(cmd="open_uni", hex=uni_hello(i, 0, 0).hex(), fin=True)
        probe.wait_event("uni_stream", match=lambda e, i=i: e["address"] == i)


@pytest.mark.parametrize("settings, code, reason", [
    ('{"0x33": 2}', 0x10A, "datagrams must be enabled"),
    ('{"0x8": 1}', 0x10A, "datagrams must be enabled"),
])
def test_peer_settings_without_datagrams_close_the_connection(room_servers, transport_probe, settings, code, reason):
    server = room_servers("--settings", settings)
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(), "--wait-close")
    terminated = server.wait_event("terminated")
    assert (terminated["code"], terminated["reason"]) == (code, reason)
    log = probe.wait_event("log", match=lambda e: e["level"] == "ERROR")
    assert log["message"] == "rejected connection because of invalid settings: datagrams must be enabled"


def test_settings_with_only_the_draft_datagram_setting_are_accepted(room_servers, transport_probe):
    server = room_servers("--settings", '{"0xffd277": 1, "0x8": 1}')
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(),
                            "--datagram", "0001", "--wait-close")
    assert probe.wait_event("datagram")["hex"] == "0001"


@pytest.mark.parametrize("frames, code, reason", [
    ("070100", 0x105, "received unknown frame in control stream"),  # GOAWAY
    ("0400", 0x105, "received forbidden frame in control stream"),   # a second SETTINGS
    ("210100" + "0400", 0x105, "received forbidden frame in control stream"),  # reserved frame ignored first
])
def test_control_stream_frames_after_settings_are_policed(room_servers, transport_probe, frames, code, reason):
    server, probe = room_session(room_servers, transport_probe)
    server.send(cmd="control_send", hex=frames)
    terminated = server.wait_event("terminated")
    assert (terminated["code"], terminated["reason"]) == (code, reason)


@pytest.mark.parametrize("body, reason", [
    (b"", "unexpected end of file"),
    (b"\xc1", "failed to read MessagePack data"),
    # Readable but for its size: unknown fields are skipped, yet not without end.
    (msgpack.packb({"Socket": {"address": 1, "priority": 0, "label": 0, "pad": b"x" * 2000}}),
     "hello longer than 1024 bytes"),
    (msgpack.packb([1, 2]), None),  # a value that is no UniHello: the reader's own text
])
def test_unreadable_hellos_drop_the_stream_and_uncount_it(room_servers, transport_probe, body, reason):
    server = room_servers()
    probe = transport_probe("--ca", server.ca, "session", server.url(), "--room", HELLO.hex(), "--uni", "1")
    server.wait_event("hello")
    server.send(cmd="open_uni", hex=body.hex(), fin=True)
    log = probe.wait_event("log", match=lambda e: e["level"] == "WARN")
    assert (log["target"], log["message"]) == ("weft_common::streams", "reading hello for new uni stream failed")
    if reason is not None:
        assert log["fields"]["reason"] == reason
    else:
        assert log["fields"]["reason"]
    # The dropped stream no longer counts: the next one is the only one alive.
    server.send(cmd="open_uni", hex=uni_hello(1, 0, 0).hex(), fin=True)
    assert probe.wait_event("uni_stream")["open_streams"] == 1


def test_streams_still_sending_their_hello_never_raise_the_stream_limit(room_servers, transport_probe):
    server, probe = room_session(room_servers, transport_probe)
    for _ in range(30):
        server.send(cmd="open_uni", hex="81", fin=False)  # a map of one entry, and then nothing
    # The datagram leaves after the streams the limit let out: once it is
    # here, our client has seen them.
    server.send(cmd="send_datagram", hex="00")
    probe.wait_event("datagram")
    server.send(cmd="limits")
    assert server.wait_event("limits")["max_streams_uni"] == 20
