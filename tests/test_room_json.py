"""Room API JSON input: authorization and call texts in, the hello or call
out (read back from our MessagePack with Python's msgpack) or the exact
error text."""

import msgpack
import pytest

U64_MAX = 2**64 - 1
UNTAGGED = "data did not match any variant of untagged enum Authorization"
VARIANTS = "expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`"


@pytest.fixture(scope="module")
def probe(json_probe):
    return json_probe("token_probe")


def nested(depth):
    return [] if depth == 1 else [nested(depth - 1)]


def unpack(hexed, **kw):
    return msgpack.unpackb(bytes.fromhex(hexed), raw=False, strict_map_key=False, **kw)


CALLS = [
    ('{"SendMessage": {"message": {"text": "hi"}}}', {"SendMessage": {"peer_ids": [], "message": {"text": "hi"}}}),
    ('{"SendMessage": [[1, 2], null]}', {"SendMessage": {"peer_ids": [1, 2], "message": None}}),
    ('{"SetChannelMasks": {"masks": [[0, 18446744073709551615]]}}',
     {"SetChannelMasks": {"masks": [[0, U64_MAX]], "reset": False}}),
    ('{"Ping": [7]}', {"Ping": {"id": 7}}),
    ('\n {"Ping": {"id": 4294967295, "other": [{}]}} \n', {"Ping": {"id": 4294967295}}),
    ('{"ChangeSelf": {}}', {"ChangeSelf": {}}),
    ('{"ChangeSelf": {"user_data": null, "tags": ["a"]}}', {"ChangeSelf": {"tags": ["a"]}}),
    ('{"ChangeSelf": ["x", null, {"b": 1, "a": 2}]}', {"ChangeSelf": {"user_data": "x", "parameters": {"a": 2, "b": 1}}}),
    # failures
    ('{"SetChannelMasks": {"reset": true}}', "missing field `masks` at line 1 column 35"),
    ('{"SetChannelMasks": {"masks": [], "masks": []}}', "duplicate field `masks` at line 1 column 41"),
    ('{"SetChannelMasks": {"masks": [[1]]}}', "invalid length 1, expected a tuple of size 2 at line 1 column 34"),
    ('{"SetChannelMasks": {"masks": [], "reset": 1}}', "invalid type: integer `1`, expected a boolean at line 1 column 44"),
    ('{"Ping": {"id": 4294967296}}', "invalid value: integer `4294967296`, expected u32 at line 1 column 26"),
    ('{"Ping": {"id": -1}}', "invalid value: integer `-1`, expected u32 at line 1 column 18"),
    ('{"Ping": {"id": 1.0}}', "invalid type: floating point `1.0`, expected u32 at line 1 column 19"),
    ('{"Ping": 5}', "invalid type: integer `5`, expected struct variant Call::Ping at line 1 column 10"),
    ('{"Ping": []}', "invalid length 0, expected struct variant Call::Ping with 1 element at line 1 column 11"),
    ('{"Ping": [7, 8]}', "trailing characters at line 1 column 14"),
    ('{"SendMessage": []}',
     "invalid length 1, expected struct variant Call::SendMessage with 2 elements at line 1 column 18"),
    ('{"ChangeSelf": [null, null]}', "invalid length 2, expected struct PeerChange with 3 elements at line 1 column 27"),
    ('{"ChangeSelf": {"tags": "a"}}', 'invalid type: string "a", expected a sequence at line 1 column 27'),
    ('"Ping"', "invalid type: unit variant, expected struct variant"),
    ('"ChangeSelf"', "invalid type: unit variant, expected newtype variant"),
    ('"Joined"', f"unknown variant `Joined`, {VARIANTS} at line 1 column 8"),
    ('{"Joined": {}}', f"unknown variant `Joined`, {VARIANTS} at line 1 column 9"),
    ('{"Ping": {"id": 1}, "Ping": {"id": 2}}', "expected value at line 1 column 18"),
    ('{}', "expected value at line 1 column 2"),
    ('{1: {}}', "invalid type: integer `1`, expected variant identifier at line 1 column 2"),
    ('{"Ping" {"id": 1}}', "expected `:` at line 1 column 9"),
    ('{"Ping": {"id": 1}', "EOF while parsing an object at line 1 column 18"),
    ('[1]', "expected value at line 1 column 1"),
    ('{"Ping": {"id": 1}} {"Ping": {"id": 2}}', "trailing characters at line 1 column 21"),
    ('', "EOF while parsing a value at line 1 column 0"),
    ('{"SendMessage": {"message": ' + "[" * 125 + "]" * 125 + "}}", {"SendMessage": {"peer_ids": [], "message": nested(125)}}),
    ('{"SendMessage": {"message": ' + "[" * 126 + "]" * 126 + "}}", "recursion limit exceeded at line 1 column 154"),
]

AUTHORIZATIONS = [
    ('"tok"', "tok"),
    ('{"token": "t", "extra": [1, {"a": null}]}', {"token": "t"}),
    ('{"token": "t", "room_id": null}', {"token": "t"}),
    ('{"token": "t", "user_data": null}', {"token": "t", "user_data": None}),
    ('{"token": "t", "user_data": {"b": [1, -1, 0.5]}}', {"token": "t", "user_data": {"b": [1, -1, 0.5]}}),
    ('["t", "r"]', {"token": "t", "room_id": "r"}),
    ('{"token": "t", "parameters": {"b": 1, "a": 2, "b": 3}, "channel_masks": [[1, 18446744073709551615]],'
     ' "platform_identifiers": ["p"]}',
     {"token": "t", "parameters": {"a": 2, "b": 3}, "channel_masks": [[1, U64_MAX]], "platform_identifiers": ["p"]}),
    ('{"token": "t", "positions": [[[16], {"bits": -32}, [0], 63]]}',
     {"token": "t", "positions": [{"x": {"bits": 16}, "y": {"bits": -32}, "z": {"bits": 0}, "channel": 63}]}),
    # failures: shapes give one message without a position
    ('{"room_id": "r"}', UNTAGGED),
    ('{"token": "t", "parameters": null}', UNTAGGED),
    ('{"token": "t", "token": "u"}', UNTAGGED),
    ('["t"]', UNTAGGED),
    ('["t", null, null, {}, [], [], [], 1]', UNTAGGED),
    ('{"token": "t", "positions": [{"x": {"bits": 0}, "y": [0], "z": [0], "channel": 64}]}', UNTAGGED),
    ('{"token": "t", "channel_masks": [[4294967296, 1]]}', UNTAGGED),
    ("5", UNTAGGED),
    ('"tok" x', "trailing characters at line 1 column 7"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"token": "t", "user_data": ' + "[" * 127, "recursion limit exceeded at line 1 column 155"),
]


TABLE = [("call", t, e) for t, e in CALLS] + [("authorization", t, e) for t, e in AUTHORIZATIONS]


@pytest.mark.parametrize("op,text,expected", TABLE, ids=[f"{op}-{i}" for i, (op, _, _) in enumerate(TABLE)])
def test_json_input(probe, op, text, expected):
    reply = probe(op=op, text=text)
    if isinstance(expected, str) and "error" in reply:
        assert reply["error"] == expected
    elif op == "call":
        assert "error" not in reply, reply
        assert unpack(reply["msgpack"]) == expected
    elif isinstance(expected, str):
        assert reply.get("token") == expected, reply
    else:
        assert "error" not in reply, reply
        assert unpack(reply["msgpack"]) == expected
        assert reply["hello"] == expected


def test_structured_maps_keep_text_order_and_parameters_are_sorted(probe):
    call = probe(op="call", text='{"SendMessage": {"message": {"b": 1, "a": 2, "b": 3}}}')
    pairs = unpack(call["msgpack"], object_pairs_hook=list)
    assert pairs == [("SendMessage", [("peer_ids", []), ("message", [("b", 1), ("a", 2), ("b", 3)])])]

    hello = probe(op="authorization", text='{"token": "t", "parameters": {"b": 1, "a": 2}}')
    assert unpack(hello["msgpack"], object_pairs_hook=list) == [("token", "t"), ("parameters", [("a", 2), ("b", 1)])]
    # The dump lists its members sorted by key.
    full = probe(op="authorization", text='{"user_data": 1, "token": "t", "room_id": "r", "positions": [[[1], [2], [3], 4]]}')
    assert list(full["hello"]) == ["positions", "room_id", "token", "user_data"]
    assert list(full["hello"]["positions"][0]) == ["channel", "x", "y", "z"]
