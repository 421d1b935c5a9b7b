"""Our HTTP/3 frames and varints against aioquic's own helpers, both ways."""

import random

import pylsqpack
import pytest
from aioquic.buffer import Buffer, encode_uint_var
from aioquic.h3.connection import FrameType, encode_frame, encode_settings, parse_settings

import h3_probe

CLIENT_CONTROL_STREAM = bytes.fromhex("00 04 17 08 01 33 01 80 FF D2 77 01 AB 60 37 42 01 C0 00 00 00 C6 71 70 6A 01")
CLIENT_SETTINGS = {0x08: 1, 0x33: 1, 0xFFD277: 1, 0x2B603742: 1, 0xC671706A: 1}


def encode_frame_with_probe(*args: str) -> bytes:
    (hexed,) = h3_probe.ok(h3_probe.run("encode-frame " + " ".join(args))[0])
    return bytes.fromhex(hexed)


def read_frames_with_aioquic(data: bytes):
    buf = Buffer(data=data)
    frames = []
    while not buf.eof():
        frame_type = buf.pull_uint_var()
        length = buf.pull_uint_var()
        frames.append((frame_type, buf.pull_bytes(length)))
    return frames


def test_client_settings_frame_is_exact_and_aioquic_reads_it():
    frame = encode_frame_with_probe("settings-client")
    assert b"\x00" + frame == CLIENT_CONTROL_STREAM
    ((frame_type, payload),) = read_frames_with_aioquic(frame)
    assert frame_type == FrameType.SETTINGS
    assert parse_settings(payload) == CLIENT_SETTINGS


def varint_values():
    values = [0, 63, 64, 16383, 16384, 2**30 - 1, 2**30, 2**62 - 1, 0x41, 0xFFD277, 0xC671706A]
    rng = random.Random(1)
    values += [rng.randrange(0, 2 ** rng.randrange(1, 63)) for _ in range(200)]
    return values


def test_varints_match_aioquic_both_ways():
    values = varint_values()
    ours = h3_probe.run(*(f"varint-encode {v}" for v in values))
    for value, answer in zip(values, ours):
        (hexed,) = h3_probe.ok(answer)
        encoded = bytes.fromhex(hexed)
        assert encoded == encode_uint_var(value)  # both write the shortest form
        assert Buffer(data=encoded).pull_uint_var() == value
    theirs = h3_probe.run(*(f"varint-decode {encode_uint_var(v).hex()}" for v in values))
    for value, answer in zip(values, theirs):
        assert answer == f"ok {value} {len(encode_uint_var(value))}"


def test_varint_bounds():
    assert h3_probe.run(f"varint-encode {2**62}") == ["err value too large for varint encoding"]
    assert h3_probe.run("varint-decode 40") == ["none"]


def test_aioquic_reads_our_frames():
    request = [(b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"."),
               (b":path", b"/?api-version=v2"), (b":protocol", b"webtransport"), (b"origin", b"null")]
    data = (
        encode_frame_with_probe("data", (b"x" * 70000).hex())
        + encode_frame_with_probe("data", "")
        + encode_frame_with_probe("reserved", str(0x21 + 0x1F * 77), "abcd")
        + encode_frame_with_probe("headers", *(h3_probe.field(n, v) for n, v in request))
    )
    frames = read_frames_with_aioquic(data)
    assert [t for t, _ in frames] == [FrameType.DATA, FrameType.DATA, 0x21 + 0x1F * 77, FrameType.HEADERS]
    assert frames[0][1] == b"x" * 70000
    assert frames[1][1] == b""
    assert frames[2][1] == b"\xab\xcd"
    decoder = pylsqpack.Decoder(max_table_capacity=0, blocked_streams=0)
    assert decoder.feed_header(0, frames[3][1])[1] == request

    # The WebTransport stream header has no length: 0x41 then the session id.
    wt = encode_frame_with_probe("wt", "4")
    buf = Buffer(data=wt)
    assert buf.pull_uint_var() == FrameType.WEBTRANSPORT_STREAM
    assert buf.pull_uint_var() == 4
    assert buf.eof()


def test_we_read_aioquic_frames():
    encoder = pylsqpack.Encoder()
    encoder.apply_settings(max_table_capacity=0, blocked_streams=0)
    _, section = encoder.encode(0, [(b":status", b"200"), (b"server", b"aioquic")])
    data = (
        encode_frame(FrameType.SETTINGS, encode_settings({0x33: 1, 0x21: 7, 0x06: 4096, 0x1F * 3 + 0x21: 0}))
        + encode_frame(FrameType.HEADERS, section)
        + encode_frame(FrameType.GOAWAY, encode_uint_var(0))
        + encode_frame(0x21, b"grease")
        + encode_frame(FrameType.DATA, b"\x01\x02")
        + encode_uint_var(FrameType.WEBTRANSPORT_STREAM) + encode_uint_var(0)
        + encode_frame(FrameType.DATA, b"\x01\x02\x03")[:-1]
    )
    (answer,) = h3_probe.run(f"decode-frames {data.hex()}")
    assert h3_probe.ok(answer) == [
        "settings:6=4096,51=1",
        "headers:" + ",".join([h3_probe.field(b":status", b"200"), h3_probe.field(b"server", b"aioquic")]),
        "error:unknown_frame_of_type_0x7",
        "reserved:33:" + b"grease".hex(),
        "data:0102",
        "wt:0",
        "error:not_enough_data_in_buffer",
    ]


def test_repeated_setting_from_aioquic_bytes():
    payload = encode_uint_var(0x33) + encode_uint_var(1) + encode_uint_var(0x33) + encode_uint_var(1)
    (answer,) = h3_probe.run(f"decode-frames {encode_frame(FrameType.SETTINGS, payload).hex()}")
    assert answer == "ok error:failed_parsing_settings(0x33_was_repeated)"


def request_frame(headers) -> bytes:
    encoder = pylsqpack.Encoder()
    encoder.apply_settings(max_table_capacity=0, blocked_streams=0)
    _, section = encoder.encode(0, headers)
    return encode_frame(FrameType.HEADERS, section)


def wt_request(path: bytes):
    return [(b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"room.example"),
            (b":path", path), (b":protocol", b"webtransport")]


@pytest.mark.parametrize(
    "stream, verdict",
    [
        (encode_uint_var(0x41) + encode_uint_var(0) + b"payload", "reset 0x10b - -"),
        (encode_uint_var(0x41) + encode_uint_var(4), "reset 0x10b - webtransport_request_for_invalid_session_id"),
        (request_frame([(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"a"), (b":path", b"/")]),
         "reply 0x100 421 -"),
        (request_frame(wt_request(b"/?version=1.2&api-version=v2")), "reply 0x100 400 -"),
        (request_frame(wt_request(b"/?version=1.2.0&api-version=v2")), "reply 0x100 501 -"),
        (encode_frame(FrameType.SETTINGS, b""),
         "stop 0x10d - did_not_receive_an_initial_headers_frame_on_new_request"),
        (b"", "stop 0x10d - failed_reading_a_full_frame_in_h3_request_stream"),
    ],
    ids=["wt-own-session", "wt-other-session", "get", "bad-version", "good-version", "settings", "empty"],
)
def test_server_opened_streams_are_refused(stream, verdict):
    assert h3_probe.run(f"judge {stream.hex()}") == [verdict]


def test_frame_above_the_size_limit_is_refused_from_its_header():
    header = encode_uint_var(FrameType.DATA) + encode_uint_var(16 * 1024 * 1024 + 1)
    (answer,) = h3_probe.run(f"decode-frames {header.hex()}")
    assert answer == "ok error:frame_of_16777217_bytes_exceeds_the_limit_of_16777216_bytes"
