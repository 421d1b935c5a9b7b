"""An independent peer of our end-to-end encryption, built only from
`hashlib` (PBKDF2-HMAC-SHA256), `cryptography` (AES-256-GCM) and `msgpack`,
following the published layouts: nonce = counter (u32 little-endian), 0x00,
unit kind + 1, six zero bytes; associated data = every byte of the unit
before the ciphertext."""

import functools
import hashlib
import struct

import msgpack
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"RAVO\x01Qel"
DATAGRAM_MAGIC = 0x5241564F
ROOM_SALT = b"wisp_lantern_gate_mode"
KIND = {"datagram": 0, "user_data": 1, "message": 2}
# What follows a datagram's clear header when its audio is sealed: a map of
# one entry, 6 -> [magic, counter, sealed bytes].
SEALED_AUDIO = bytes([0x81, 0x06, 0x93]) + msgpack.packb(DATAGRAM_MAGIC)


@functools.lru_cache(maxsize=None)
def master_key(password: bytes) -> bytes:
    return hashlib.pbkdf2_hmac("sha256", password, ROOM_SALT, 600000, 32)


def sender_key(password: bytes, salt: bytes) -> AESGCM:
    return AESGCM(hashlib.pbkdf2_hmac("sha256", master_key(password), salt, 600, 32))


def nonce(counter: int, unit: str) -> bytes:
    return struct.pack("<I", counter) + bytes([0, KIND[unit] + 1]) + bytes(6)


def open_body(key: AESGCM, unit: bytes, start: int, kind: str) -> tuple[int, bytes]:
    """Reads counter and bin from `start`; the bin must end the unit."""
    reader = msgpack.Unpacker(raw=True)
    reader.feed(unit[start:])
    counter = reader.unpack()
    sealed = reader.unpack()
    assert isinstance(sealed, bytes) and start + reader.tell() == len(unit)
    associated = unit[: len(unit) - len(sealed)]
    return counter, key.decrypt(nonce(counter, kind), sealed, associated)


def seal_body(key: AESGCM, prefix: bytes, counter: int, plain: bytes, kind: str,
              bin_header: bytes | None = None) -> bytes:
    head = prefix + msgpack.packb(counter)
    head += bin_header if bin_header is not None else msgpack.packb(b"\0" * (len(plain) + 16))[:-(len(plain) + 16)]
    return head + key.encrypt(nonce(counter, kind), plain, head)


def user_data_salt(unit: bytes) -> tuple[bytes, int]:
    """The sender's salt of a sealed user data, and where its counter starts."""
    assert unit[:8] == MAGIC
    reader = msgpack.Unpacker(raw=True)
    reader.feed(unit[8:])
    assert reader.read_array_header() == 3
    salt = reader.unpack()
    return salt, 8 + reader.tell()


def datagram_header_end(body: bytes) -> int:
    """Kind byte, then the sender id and the positions as two objects."""
    reader = msgpack.Unpacker(raw=True)
    reader.feed(body[1:])
    reader.skip()
    reader.skip()
    return 1 + reader.tell()


def open_datagram(key: AESGCM, body: bytes) -> tuple[int, bytes]:
    """(counter, plain body) of a sealed datagram body (no session prefix)."""
    end = datagram_header_end(body)
    assert body[end:end + len(SEALED_AUDIO)] == SEALED_AUDIO
    counter, audio = open_body(key, body, end + len(SEALED_AUDIO), "datagram")
    return counter, body[:end] + audio


def seal_datagram(key: AESGCM, counter: int, body: bytes) -> bytes:
    """A plain datagram body (no session prefix) with its audio sealed."""
    end = datagram_header_end(body)
    return seal_body(key, body[:end] + SEALED_AUDIO, counter, body[end:], "datagram")
