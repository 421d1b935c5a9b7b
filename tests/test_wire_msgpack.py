"""The wire formats against an independent MessagePack implementation.

Python's msgpack must read every datagram and room message we write (and,
where the forms agree, pack the very same bytes), and we must read what it
packs, including legal forms our writer never uses (array 16, uint 64, ...).
"""

import random
import struct

import msgpack
import numpy as np
import pytest


@pytest.fixture(scope="module")
def wire(json_probe):
    return json_probe("wire_probe")


def _items(data: bytes):
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data)
    return list(unpacker)


def pack(*items) -> bytes:
    return b"".join(msgpack.packb(i, use_bin_type=True) for i in items)


def be32(v: int) -> bytes:
    return b"\xce" + struct.pack(">I", v)


# ---- datagrams ----------------------------------------------------------------

# The reference audio datagram, byte for byte.
REFERENCE_AUDIO = bytes.fromhex("00 01 00 91 92 00 10 83 01 CE 00 00 00 07 02 CE 00 00 07 08 04 C4 03") + b"abc"


def test_reference_audio_datagram(wire):
    reply = wire(op="datagram.write", datagram={
        "kind": "audio", "peer_id": 0, "positions": [[0, 16, 0, 0]], "seq": 7, "ts": 1800,
        "payload": b"abc".hex()})
    assert bytes.fromhex(reply["hex"]) == REFERENCE_AUDIO
    assert _items(REFERENCE_AUDIO[1:]) == [1, 0, [[0, 16]], {1: 7, 2: 1800, 4: b"abc"}]
    read = wire(op="datagram.read", hex=REFERENCE_AUDIO.hex())
    assert read == {"kind": "audio", "peer_id": 0, "positions": [[0, 16, 0, 0]], "seq": 7, "ts": 1800,
                    "flag": False, "payload": b"abc".hex()}


def cut_position(p):
    """The compact position array: [channel, x, y, z] cut after its last non-zero."""
    p = list(p)
    while p and p[-1] == 0:
        p.pop()
    return p


MEDIA_CASES = [
    (0, []),
    (5, [[0, 0, 0, 0]]),
    (300, [[2, 0, -1, 0], [3, 0, 0, 0], [7, -33, 200, -40000]]),
    (0xFFFFFFFF, [[c, (c - 6) * 1000, -(2 ** 31), 2 ** 31 - 1] for c in range(12)]),
]


@pytest.mark.parametrize("peer_id,positions", MEDIA_CASES)
def test_media_datagram_matches_msgpack(wire, peer_id, positions):
    hex_ = wire(op="datagram.write", datagram={"kind": "media", "peer_id": peer_id, "positions": positions})["hex"]
    data = bytes.fromhex(hex_)
    assert data[0] == 0  # session prefix
    compact = [cut_position(p) for p in positions]
    assert data[1:] == pack(0, peer_id, compact)
    assert _items(data[1:]) == [0, peer_id, compact]


@pytest.mark.parametrize("seq,ts,flag,size", [
    (0, 0, False, 0), (7, 1800, True, 3), (2 ** 32 - 1, 123456789, False, 255),
    (1, 2, True, 256), (9, 9, False, 70000)])
def test_audio_datagram_matches_msgpack(wire, seq, ts, flag, size):
    payload = bytes(random.Random(size).randrange(256) for _ in range(size))
    reply = wire(op="datagram.write", datagram={
        "kind": "audio", "peer_id": 42, "positions": [[1, 16, 0, 0]], "seq": seq, "ts": ts, "flag": flag,
        "payload": payload.hex()})
    data = bytes.fromhex(reply["hex"])[1:]
    body = {1: seq, 2: ts, **({3: True} if flag else {}), 4: payload}
    assert _items(data) == [1, 42, [[1, 16]], body]
    # Sequence number and timestamp are always 0xCE + 4 bytes; the rest is
    # what msgpack packs.
    expected_map = (bytes([0x80 + len(body)]) + b"\x01" + be32(seq) + b"\x02" + be32(ts)
                    + (b"\x03\xc3" if flag else b"") + b"\x04" + msgpack.packb(payload, use_bin_type=True))
    assert data == pack(1, 42, [[1, 16]]) + expected_map


@pytest.mark.parametrize("address,priority,label,payload", [
    (0x22, -1, 128, b"hi"), (2 ** 53 - 1, -(2 ** 31), 2 ** 31 - 1, b""), (0, 0, 0, b"\x00" * 1000)])
def test_socket_datagram_matches_msgpack(wire, address, priority, label, payload):
    reply = wire(op="datagram.write", datagram={
        "kind": "socket", "address": address, "priority": priority, "label": label, "payload": payload.hex()})
    data = bytes.fromhex(reply["hex"])[1:]
    header = pack(2, address, priority, label)
    assert data == header + payload
    unpacker = msgpack.Unpacker()
    unpacker.feed(data)
    assert [unpacker.unpack() for _ in range(4)] == [2, address, priority, label]
    assert data[unpacker.tell():] == payload


def u64(v):
    return b"\xcf" + struct.pack(">Q", v)


def i64(v):
    return b"\xd3" + struct.pack(">q", v)


def test_we_read_other_legal_forms(wire):
    # uint 64 peer id, array 16 of positions, array 32 position, int 64 and
    # int 16 coordinates, map 16 audio body, uint 64 timestamp, bin 16 payload,
    # a stream id (key 5) and an unknown key 9 with a map value.
    data = (b"\x00\x01" + u64(9) + b"\xdc\x00\x02" + b"\xdd\x00\x00\x00\x04\x05" + i64(-16) + b"\xd1\x00\x01" + b"\x00"
            + b"\x91\x3f" + b"\xde\x00\x05" + b"\x05\x07" + b"\x02" + u64(1800) + b"\x09" + pack({"a": [1, 2.5]})
            + b"\x04\xc5\x00\x02xy" + b"\x03\xc3")
    assert wire(op="datagram.read", hex=data.hex()) == {
        "kind": "audio", "peer_id": 9, "positions": [[5, -16, 1, 0], [63, 0, 0, 0]], "seq": 0, "ts": 1800,
        "flag": True, "payload": b"xy".hex()}


@pytest.mark.parametrize("data,error", [
    (b"\x00\x00\x00\x90\x00", "trailing bytes"),
    (b"\x00\x00\x00" + bytes([0x9D]), "too many channels"),
    (b"\x00\x00\x00\x91\x95\x00\x00\x00\x00\x00", "only 3d position supported"),
    (b"\x00\x00\x00\x91\x91\x40", "invalid channel"),
    (b"\x00\x02" + u64(2 ** 53) + b"\x00\x00", "out of range integral type conversion attempted"),
    (b"\x00\x01\x00\x90\x81\x04\xc4\x05ab", "failed to read MessagePack data"),
    (b"\x00", "failed to read MessagePack marker"),
])
def test_datagram_errors(wire, data, error):
    assert wire(op="datagram.read", hex=data.hex()) == {"error": error}


def test_socket_address_as_int64_is_taken(wire):
    data = b"\x00\x02" + i64(2 ** 53) + b"\xff\x03" + b"rest"
    assert wire(op="datagram.read", hex=data.hex()) == {
        "kind": "socket", "address": 2 ** 53, "priority": -1, "label": 3, "payload": b"rest".hex()}


def test_unknown_kind_keeps_a_clean_media_header(wire):
    assert wire(op="datagram.read", hex=(b"\x00\x05" + pack(7, [[2]]) + b"\xc1junk").hex()) == {
        "kind": "unknown", "header": {"peer_id": 7, "positions": [[2, 0, 0, 0]]}}
    assert wire(op="datagram.read", hex=b"\x00\x05\xc1".hex()) == {"kind": "unknown"}


def test_position_rounding_matches_numpy(wire):
    rng = random.Random(5)
    values = [0.03125, 0.09375, 0.15625, -0.09375, -0.0, 1.0, 134217728.0, 268435456.0, -268435488.0, 3.4e38]
    values += [rng.uniform(-1e3, 1e3) for _ in range(200)] + [rng.randrange(-4000, 4000) / 32 for _ in range(200)]
    values += [rng.uniform(-1e12, 1e12) for _ in range(50)]
    for v in values:
        f = np.float32(v)
        # Exact product, rounded half to even, wrapped modulo 2^32.
        raw = int(np.rint(np.float64(f) * 16.0))
        expected = (raw + 2 ** 31) % 2 ** 32 - 2 ** 31
        reply = wire(op="position.make", channel=1, x=float(f), y=0.0, z=0.0)
        assert reply["bits"][0] == expected, v


# ---- room messages --------------------------------------------------------------

def test_hello_matches_msgpack(wire):
    hello = {"token": "tok", "room_id": "room", "user_data": {"binary": "01ff"},
             "parameters": {"b": 1, "a": -1.5, "c": {"z": [None, True, 18446744073709551615, -5]}},
             "channel_masks": [[0, 2 ** 64 - 1], [7, 3]],
             "positions": [[2, 16, -1, 200], [5, 0, 0, 0]],
             "platform_identifiers": ["veskp-2.0.0", "linux-x86_64"]}
    data = bytes.fromhex(wire(op="hello.write", hello=hello)["hex"])
    expected = {"Room": {
        "token": "tok", "room_id": "room", "user_data": b"\x01\xff",
        "parameters": {"a": -1.5, "b": 1, "c": {"z": [None, True, 18446744073709551615, -5]}},
        "channel_masks": [[0, 2 ** 64 - 1], [7, 3]],
        "positions": [{"x": {"bits": 16}, "y": {"bits": -1}, "z": {"bits": 200}, "channel": 2},
                      {"x": {"bits": 0}, "y": {"bits": 0}, "z": {"bits": 0}, "channel": 5}],
        "platform_identifiers": ["veskp-2.0.0", "linux-x86_64"]}}
    assert msgpack.unpackb(data, raw=False) == expected
    assert data == msgpack.packb(expected, use_bin_type=True)


@pytest.mark.parametrize("hello,expected", [
    ({"token": "t"}, {"token": "t"}),
    ({"token": "t", "user_data": {"binary": ""}, "parameters": {}, "channel_masks": [], "positions": [],
      "platform_identifiers": []}, {"token": "t"}),
    ({"token": "t" * 40, "user_data": {"structured": "c0"}}, {"token": "t" * 40, "user_data": None}),
])
def test_hello_leaves_out_empty_fields(wire, hello, expected):
    data = bytes.fromhex(wire(op="hello.write", hello=hello)["hex"])
    assert data == msgpack.packb({"Room": expected}, use_bin_type=True)


STRUCTURED = msgpack.packb({"text": "hi", "n": [1, -1, 2 ** 40, 0.5]}, use_bin_type=True)

CALLS = [
    ({"Ping": {"id": 300}}, {"Ping": {"id": 300}}),
    ({"Ping": {"id": 2 ** 32 - 1}}, {"Ping": {"id": 2 ** 32 - 1}}),
    ({"ChangeSelf": {}}, {"ChangeSelf": {}}),
    ({"ChangeSelf": {"user_data": {"binary": ""}}}, {"ChangeSelf": {"user_data": b""}}),
    ({"ChangeSelf": {"user_data": {"structured": STRUCTURED.hex()}, "tags": ["a", "b"], "parameters": {"y": 1, "x": "s"}}},
     {"ChangeSelf": {"user_data": msgpack.unpackb(STRUCTURED), "tags": ["a", "b"], "parameters": {"x": "s", "y": 1}}}),
    ({"SetChannelMasks": {"masks": [[0, 2 ** 64 - 1]], "reset": True}},
     {"SetChannelMasks": {"masks": [[0, 2 ** 64 - 1]], "reset": True}}),
    ({"SendMessage": {"peer_ids": [1, 70000, 2 ** 32 - 1], "message": {"binary": "00" * 300}}},
     {"SendMessage": {"peer_ids": [1, 70000, 2 ** 32 - 1], "message": b"\x00" * 300}}),
]


@pytest.mark.parametrize("call,expected", CALLS)
def test_calls_match_msgpack(wire, call, expected):
    data = bytes.fromhex(wire(op="call.write", call=call)["hex"])
    assert msgpack.unpackb(data, raw=False) == expected
    assert data == msgpack.packb(expected, use_bin_type=True)


def test_structured_data_keeps_pairs_keys_and_float_widths(wire):
    # Repeated and non-string keys in order, an f32, an extension.
    value = (b"\x84" + pack("b", 1) + pack(-1, "a") + pack("b") + b"\xca" + struct.pack(">f", 0.5)
             + pack([1]) + msgpack.packb(msgpack.ExtType(5, b"xyz")))
    data = bytes.fromhex(wire(op="call.write", call={"SendMessage": {"peer_ids": [], "message": {"structured": value.hex()}}})["hex"])
    assert data == pack({"SendMessage": {"peer_ids": [], "message": 0}})[:-1] + value
    pairs = msgpack.unpackb(data, raw=False, strict_map_key=False, object_pairs_hook=list, use_list=False)
    message = pairs[0][1][1][1]
    assert message == [("b", 1), (-1, "a"), ("b", 0.5), ((1,), msgpack.ExtType(5, b"xyz"))]


def test_uni_hello_matches_msgpack(wire):
    for address, priority, label in [(5, -1, 128), (2 ** 53 - 1, -(2 ** 31), 2 ** 31 - 1)]:
        data = bytes.fromhex(wire(op="uni_hello.write", address=address, priority=priority, label=label)["hex"])
        expected = {"Socket": {"address": address, "priority": priority, "label": label}}
        assert data == msgpack.packb(expected)


@pytest.mark.parametrize("data,reply", [
    (pack({"Ok": {}}), {"ok": True}),
    (pack({"Ok": {"x": 1}}), {"ok": True}),
    (pack({"Ok": []}), {"ok": True}),
    (pack({0: {}}), {"ok": True}),
    (b"\xde\x00\x01" + pack("Ok") + b"\xdf\x00\x00\x00\x00", {"ok": True}),
    (pack({"Ok": [1]}), {"error": "array had incorrect length, expected 0"}),
    (pack("Ok"), {"error": "invalid type: unit variant, expected struct variant"}),
    (pack({"Rejected": {"message": "full"}}), {"rejected": "full"}),
    (pack({"Rejected": ["full"]}), {"rejected": "full"}),
    (pack({b"Rejected": {b"message": b"full"}}), {"rejected": "full"}),
    (b"\x81" + pack("Rejected") + b"\xdc\x00\x01" + b"\xda\x00\x04full", {"rejected": "full"}),
    (pack({"Rejected": {}}), {"error": "missing field `message`"}),
    (pack({"Room": {}}), {"error": "unknown variant `Room`, expected `Ok` or `Rejected`"}),
    (pack({2: {}}), {"error": "invalid value: integer `2`, expected variant index 0 <= i < 2"}),
    (pack({"Ok": {}, "Rejected": {}}), {"error": "array had incorrect length, expected 2"}),
])
def test_we_read_responses_packed_by_msgpack(wire, data, reply):
    assert wire(op="response.read", hex=data.hex()) == reply


@pytest.mark.parametrize("data,reply", [
    (pack({"Socket": {"label": 3, "address": 5, "priority": -1, "extra": 0}}), {"address": 5, "priority": -1, "label": 3}),
    (pack({"Socket": [5, -1, 3]}), {"address": 5, "priority": -1, "label": 3}),
    (b"\x81" + pack("Socket") + b"\x93" + u64(5) + i64(-1) + b"\xd0\x03", {"address": 5, "priority": -1, "label": 3}),
    (pack({"Socket": [2 ** 64 - 1, 0, 0]}), {"address": 2 ** 64 - 1, "priority": 0, "label": 0}),
    (pack({"Socket": {"address": 5, "priority": -1}}), {"error": "missing field `label`"}),
    (pack({"Socket": [5, 2 ** 31, 3]}), {"error": "invalid value: integer `2147483648`, expected i32"}),
    (pack({"Socket": [-5, 0, 3]}), {"error": "invalid value: integer `-5`, expected u64"}),
])
def test_we_read_uni_hellos_packed_by_msgpack(wire, data, reply):
    assert wire(op="uni_hello.read", hex=data.hex()) == reply


@pytest.mark.parametrize("data", [
    u64(5), b"\xdc\x00\x01\x01", b"\xdd\x00\x00\x00\x01\xa1a", b"\xdf\x00\x00\x00\x01\x01\x02",
    b"\xda\x00\x02hi", b"\xd9\x01x", b"\xc6\x00\x00\x00\x01z", i64(1), b"\xd0\x05", i64(-200),
    b"\xc7\x01\x05q", b"\xd6\x01abcd",
])
def test_generic_values_in_other_forms_come_back_canonical(wire, data):
    value = msgpack.unpackb(data, raw=False, strict_map_key=False)
    assert bytes.fromhex(wire(op="value.roundtrip", hex=data.hex())["hex"]) == msgpack.packb(value, use_bin_type=True)


# ---- stream codecs ----------------------------------------------------------------

def random_value(rng: random.Random, depth=0):
    kind = rng.randrange(9 if depth > 2 else 11)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.randrange(2 ** rng.choice([7, 8, 16, 32, 64]))
    if kind == 3:
        return -rng.randrange(1, 2 ** rng.choice([5, 7, 15, 31, 63]))
    if kind == 4:
        return rng.uniform(-1e9, 1e9)
    if kind == 5:
        return "x" * rng.choice([0, 5, 31, 32, 255, 256, 70000])
    if kind == 6:
        return bytes(rng.choice([0, 1, 255, 256, 65536]))
    if kind == 7:
        return msgpack.ExtType(rng.randrange(128), bytes(rng.choice([1, 2, 3, 4, 8, 16, 17, 300])))
    if kind == 8:
        return rng.randrange(2 ** 64)
    if kind == 9:
        return [random_value(rng, depth + 1) for _ in range(rng.choice([0, 3, 15, 16, 40]))]
    return {str(i): random_value(rng, depth + 1) for i in range(rng.choice([0, 2, 15, 16, 20]))}


@pytest.mark.parametrize("seed", range(6))
def test_room_stream_cut_in_random_chunks(wire, seed):
    rng = random.Random(seed)
    values = [msgpack.packb(random_value(rng), use_bin_type=True) for _ in range(40)]
    chunks = [rng.choice([1, 2, 3, 7, 64, 1000, 5000]) for _ in range(50)]
    reply = wire(op="stream.cut", hex=b"".join(values).hex(), chunks=chunks)
    assert reply == {"values": [v.hex() for v in values], "finish": None}


def test_room_stream_edges(wire):
    cut = lambda data, **kw: wire(op="stream.cut", hex=data.hex(), chunks=[1], **kw)
    assert cut(b"\x81\xa1\x61") == {"values": [], "finish": "bytes remaining on stream"}
    assert cut(b"\xc4\x05\x01\x02\x03\x04\x05\x00")["values"] == ["c4050102030405", "00"]
    assert cut(b"\xc8\x00\x01\x07\xaa\x00")["values"] == ["c8000107aa", "00"]
    assert cut(b"\x01\xc1") == {"values": ["01"], "error": "failed to read MessagePack data"}
    big = msgpack.packb(b"\x00" * 20000)
    assert cut(big, max_message=10000) == {"values": [], "error": "room stream message larger than 10000 bytes"}
    assert cut(big, max_message=20005)["values"] == [big.hex()]


def test_room_stream_refuses_16_mib_messages(wire):
    # Only the header is sent: the size is refused before the body arrives.
    header = b"\xc6" + struct.pack(">I", 16 * 2 ** 20)
    assert wire(op="stream.cut", hex=header.hex()) == {
        "values": [], "error": "room stream message larger than 16777216 bytes"}


@pytest.mark.parametrize("seed", range(3))
def test_socket_stream_in_random_chunks(wire, seed):
    rng = random.Random(seed)
    messages = [bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 127, 128, 300, 70000]))) for _ in range(20)]
    stream = b"".join(msgpack.packb(len(m)) + m for m in messages)
    reply = wire(op="socket_stream.cut", hex=stream.hex(), chunks=[rng.randrange(1, 600) for _ in range(30)])
    assert reply["finish"] is None
    got, expecting = [], 0
    for kind, value in reply["items"]:
        if kind == "L":
            assert expecting == 0
            got.append(b"")
            expecting = value
        else:
            got[-1] += bytes.fromhex(value)
            expecting -= len(bytes.fromhex(value))
    assert got == messages


def test_socket_stream_length_forms(wire):
    cut = lambda data: wire(op="socket_stream.cut", hex=data.hex())
    assert cut(b"\x03abc\x00\xcd\x01\x00" + b"z" * 256)["items"] == [
        ["L", 3], ["D", b"abc".hex()], ["L", 0], ["L", 256], ["D", (b"z" * 256).hex()]]
    assert cut(b"\xd0\xff")["error"] == "out of range integral type conversion attempted"
    assert cut(b"\xa1a")["error"] == "the type decoded isn't match with the expected one"
    assert cut(b"\xce\x00") == {"items": [], "finish": "bytes remaining on stream"}
