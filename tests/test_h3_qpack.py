"""Our QPACK field sections against pylsqpack, both ways."""

import random

import pylsqpack
import pytest

import h3_probe

# With no dynamic table, pylsqpack writes only static references and literals,
# Huffman-coding the literals whenever that is shorter.


def lsqpack_encode(headers):
    encoder = pylsqpack.Encoder()
    encoder.apply_settings(max_table_capacity=0, blocked_streams=0)
    encoder_stream, section = encoder.encode(0, headers)
    assert encoder_stream == b""
    return section


def lsqpack_decode(section):
    decoder = pylsqpack.Decoder(max_table_capacity=0, blocked_streams=0)
    _, headers = decoder.feed_header(0, section)
    return headers


def connect_request(path: bytes):
    return [
        (b":method", b"CONNECT"),
        (b":scheme", b"https"),
        (b":authority", b"."),
        (b":path", path),
        (b":protocol", b"webtransport"),
        (b"origin", b"null"),
    ]


def static_table():
    return h3_probe.parse_fields(h3_probe.ok(h3_probe.run("static-table")[0]))


def test_static_table_indices_agree_with_pylsqpack():
    table = static_table()
    assert len(table) == 99
    for index, (name, value) in enumerate(table):
        want = bytes([0xC0 | index]) if index < 63 else bytes([0xFF, index - 63])
        assert lsqpack_encode([(name, value)]) == b"\x00\x00" + want, (index, name, value)


# Sections in the order our encoder writes them: pseudo-headers first in
# their fixed order, then each name with all its values.
OUR_SECTIONS = {
    "connect": connect_request(b"/room?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=Zx9"),
    "response": [(b":status", b"200"), (b"content-type", b"application/json"), (b"server", b"x")],
    "status outside the table": [(b":status", b"299")],
    "long path": connect_request(b"/" + b"p" * 5000),
    "repeated name": [(b"set-cookie", b"a=1"), (b"set-cookie", b"b=2"), (b"vary", b"origin")],
    "literal names": [(b"x-custom", b""), (b"a!#$%&'*+-.^_`|~9", b"\tvalue with tab and \xff\x80 bytes")],
    "long literal name": [(b"n" * 200, b"v" * 127), (b"m" * 7, b"w" * 126)],
    "every static entry": None,  # filled from the table below
}


@pytest.mark.parametrize("name", sorted(OUR_SECTIONS))
def test_pylsqpack_decodes_our_sections(name):
    headers = OUR_SECTIONS[name] or [(n, v) for n, v in static_table() if not n.startswith(b":")]
    if name == "every static entry":
        # Our map groups values by name in first-insertion order.
        grouped: dict[bytes, list[bytes]] = {}
        for n, v in headers:
            grouped.setdefault(n, []).append(v)
        headers = [(n, v) for n, vs in grouped.items() for v in vs]
    section = h3_probe.encode_headers(headers)
    assert lsqpack_decode(section) == headers


def test_our_connect_section_is_exact():
    path = b"/room?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=U"
    section = h3_probe.encode_headers(connect_request(path))
    assert section == (
        b"\x00\x00\xcf\xd7\x50\x01."
        + b"\x51" + bytes([len(path)]) + path
        + b"\x27\x02:protocol\x0cwebtransport"
        + b"\x5f\x4b\x04null"
    )


def random_value(rng: random.Random, length: int) -> bytes:
    alphabet = bytes([9] + list(range(0x20, 0x7F)) + list(range(0x80, 0x100)))
    return bytes(rng.choice(alphabet) for _ in range(length))


def pylsqpack_sections():
    rng = random.Random(5)
    cases = [
        connect_request(b"/room?api-version=v2&version=2.1.0&uid=abc"),
        [(b":status", b"200"), (b"cache-control", b"no-cache"), (b"date", b"Sun, 13 Dec 2026 08:00:00 GMT")],
        [(b":status", b"501")],
        [(b"user-agent", b"ravo test agent/1.0"), (b"x-long", b"y" * 2000)],
    ]
    for _ in range(40):
        headers = [(b":status", b"%d" % rng.randrange(100, 600))]
        for i in range(rng.randrange(1, 6)):
            name = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789-_") for _ in range(rng.randrange(1, 40)))
            headers.append((b"x-" + name, random_value(rng, rng.randrange(0, 300))))
        cases.append(headers)
    return cases


def expected_order(headers):
    pseudo = [h for h in headers if h[0].startswith(b":")]
    grouped: dict[bytes, list[bytes]] = {}
    for n, v in headers:
        if not n.startswith(b":"):
            grouped.setdefault(n, []).append(v)
    order = [b":method", b":scheme", b":authority", b":path", b":protocol", b":status"]
    pseudo.sort(key=lambda h: order.index(h[0]))
    return pseudo + [(n, v) for n, vs in grouped.items() for v in vs]


def test_we_decode_pylsqpack_sections():
    cases = pylsqpack_sections()
    sections = [lsqpack_encode(h) for h in cases]
    answers = h3_probe.decode_headers_many(sections)
    for headers, answer in zip(cases, answers):
        assert h3_probe.parse_fields(h3_probe.ok(answer)) == expected_order(headers)


def test_huffman_decoding_of_every_symbol():
    # Each byte among frequent letters, so that pylsqpack prefers the Huffman
    # form; names and values both, checked without the header rules.
    cases = []
    for b in range(256):
        value = b"e" * 24 + bytes([b]) + b"t" * 8
        cases.append([(b"x-h" + bytes([b]) + b"aaaaaaaaaaaaaaaa", value)])
    sections = [lsqpack_encode(h) for h in cases]
    raw = sum(1 for h, s in zip(cases, sections) if h[0][1] in s)
    assert raw == 0, "pylsqpack wrote some values raw; the test would not exercise Huffman decoding"
    answers = h3_probe.decode_headers_many(sections, command="decode-lines")
    for headers, answer in zip(cases, answers):
        assert h3_probe.parse_fields(h3_probe.ok(answer)) == headers


@pytest.mark.parametrize(
    "section, error",
    [
        (b"\x01\x00", "not supported"),
        (b"\x00\x00\xff\x24", "malformed"),
        (b"\x00\x00\xd9\xd9", "repeated pseudo-header"),
        (b"\x00\x00\x5f\x4b\x86\xa8\xeb\x10\x64\x9c\xbe", "malformed"),
        (b"\x00\x00\x5f\x4b\x03a\nb", "failed to parse header value"),
        (b"\x00\x00\x23aBc\x00", "invalid HTTP header name"),
        (b"\x00\x00\x51\x05/", "unexpected end"),
    ],
)
def test_decode_errors(section, error):
    (answer,) = h3_probe.decode_headers_many([section])
    assert answer == f"err {error}"
