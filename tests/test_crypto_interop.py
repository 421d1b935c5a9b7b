"""Our sealed datagrams, messages and user data against an independent peer
(crypto_peer.py). Our side is the cipher engine, driven through the
crypto_probe executable.
"""

import json
import os
import pathlib
import struct
import subprocess

import msgpack
import pytest
from cryptography.exceptions import InvalidTag

from crypto_peer import (
    DATAGRAM_MAGIC,
    MAGIC,
    datagram_header_end,
    open_body,
    seal_body,
    sender_key,
    user_data_salt,
)

ROOT = pathlib.Path(__file__).resolve().parent.parent

REPLAYED = "data has been replayed, or is outside of the replay window"


def audio_datagram(payload: bytes, sequence: int = 7) -> bytes:
    """Session prefix 0, kind 1, unstamped sender, one position (0, x = 1.0)."""
    header = bytes([0x00, 0x01, 0x00, 0x91, 0x92, 0x00, 0x10])
    section = bytes([0x83, 0x01, 0xCE]) + struct.pack(">I", sequence) + bytes([0x02, 0xCE]) + struct.pack(">I", 1800)
    return header + section + bytes([0x04]) + msgpack.packb(payload)


# ---- our side ----------------------------------------------------------------

class Probe:
    def __init__(self) -> None:
        build = pathlib.Path(os.environ.get("RAVO_BUILD_DIR", ROOT / "build"))
        path = build / "crypto_probe"
        if not path.exists():
            raise FileNotFoundError(f"{path} is missing: build with RAVO_BUILD_TESTS=ON")
        self.proc = subprocess.Popen([str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def __call__(self, **command) -> dict:
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=30)

    def new(self, password: bytes | None, random: bytes | None = None) -> None:
        command = {"op": "new", "password": None if password is None else password.hex()}
        if random is not None:
            command["random"] = random.hex()
        assert self(**command) == {"ok": True}

    def seal(self, unit: str, data: bytes) -> bytes:
        answer = self(op="seal", unit=unit, data=data.hex())
        assert "data" in answer, answer
        return bytes.fromhex(answer["data"])

    def open(self, unit: str, sender: int, data: bytes) -> bytes | str:
        answer = self(op="open", unit=unit, sender=sender, data=data.hex())
        return bytes.fromhex(answer["data"]) if "data" in answer else answer["error"]

    def status(self, peer: int) -> int:
        return self(op="status", peer=peer)["status"]


@pytest.fixture
def probe():
    p = Probe()
    yield p
    p.close()


PASSWORD = "correct horse".encode()
SALT = bytes(range(0x40, 0x60))


# ---- our units, opened by the peer ---------------------------------------------

def test_the_peer_opens_our_user_data_message_and_datagram(probe):
    probe.new(PASSWORD, random=SALT)
    user_data = msgpack.packb({"name": "ada", "seat": 3})
    sealed_user_data = probe.seal("user_data", user_data)
    salt, offset = user_data_salt(sealed_user_data)
    assert salt == SALT, "the salt comes from the injected random source"
    assert sealed_user_data[8:11] == bytes([0x93, 0xC4, 0x20])
    key = sender_key(PASSWORD, salt)
    assert open_body(key, sealed_user_data, offset, "user_data") == (1, user_data)

    message = msgpack.packb({"text": "hello"})
    sealed_message = probe.seal("message", message)
    assert sealed_message[:9] == MAGIC + b"\x92"
    assert open_body(key, sealed_message, 9, "message") == (1, message)
    assert open_body(key, probe.seal("message", message), 9, "message") == (2, message)

    plain = audio_datagram(b"\x11\x22\x33" * 30)
    sealed = probe.seal("datagram", plain)
    assert sealed[0] == 0x00, "the session prefix is kept"
    body = sealed[1:]
    end = datagram_header_end(body)
    assert body[:end] == plain[1:end + 1], "kind and header objects stay clear"
    assert body[end:end + 8] == bytes([0x81, 0x06, 0x93, 0xCE]) + struct.pack(">I", DATAGRAM_MAGIC)
    counter, audio = open_body(key, body, end + 8, "datagram")
    assert counter == 1
    assert body[:end] + audio == plain[1:], "the audio section is the plaintext"

    # The clear header is authenticated: moving the sender's position breaks the tag.
    moved = bytearray(body)
    moved[5] ^= 0x01
    with pytest.raises(InvalidTag):
        open_body(key, bytes(moved), end + 8, "datagram")


@pytest.mark.parametrize("last, encoded", [(126, b"\x7f"), (127, b"\xcc\x80"), (255, b"\xcd\x01\x00"),
                                           (65535, b"\xce\x00\x01\x00\x00")])
def test_the_peer_reads_every_counter_form(probe, last, encoded):
    probe.new(PASSWORD, random=SALT)
    assert probe(op="set_counter", unit="message", value=last) == {"ok": True}
    sealed = probe.seal("message", b"\xc0")
    assert sealed[9:9 + len(encoded)] == encoded
    assert open_body(sender_key(PASSWORD, SALT), sealed, 9, "message") == (last + 1, b"\xc0")


# ---- the peer's units, opened by us ---------------------------------------------

def peer_user_data(salt: bytes, counter: int, plain: bytes, password: bytes = PASSWORD) -> bytes:
    prefix = MAGIC + b"\x93" + msgpack.packb(salt)
    return seal_body(sender_key(password, salt), prefix, counter, plain, "user_data")


def test_we_open_the_peers_units_and_refuse_replays(probe):
    probe.new(PASSWORD)
    salt = os.urandom(32)
    key = sender_key(PASSWORD, salt)
    user_data = msgpack.packb({"name": "bob"})
    assert probe.open("user_data", 5, peer_user_data(salt, 1, user_data)) == user_data
    assert probe.status(5) == 2

    message = msgpack.packb(["hi", 1])
    sealed_message = seal_body(key, MAGIC + b"\x92", 1, message, "message")
    assert probe.open("message", 5, sealed_message) == message
    assert probe.open("message", 5, sealed_message) == REPLAYED

    plain = audio_datagram(b"\x55" * 100)
    end = datagram_header_end(plain[1:]) + 1
    prefix = plain[1:end] + bytes([0x81, 0x06, 0x93]) + msgpack.packb(DATAGRAM_MAGIC)
    datagrams = {c: b"\x00" + seal_body(key, prefix, c, plain[end:], "datagram") for c in (1, 3, 2)}
    for c in (1, 3, 2):
        assert probe.open("datagram", 5, datagrams[c]) == plain, c
    assert probe.open("datagram", 5, datagrams[2]) == REPLAYED
    assert probe.open("datagram", 6, datagrams[1]) == "missing peer key to decrypt data"


@pytest.mark.parametrize("counter, bin_header", [
    (128, None),                              # counter CC 80
    (65536, None),                            # counter CE 00 01 00 00
    (1, bytes([0xC5, 0x00, 0x12])),           # a bin16 header for a short length
    (1, bytes([0xC6, 0x00, 0x00, 0x00, 0x12])),
])
def test_we_accept_every_valid_form(probe, counter, bin_header):
    probe.new(PASSWORD)
    salt = b"\x07" * 32
    prefix = MAGIC + b"\x93" + msgpack.packb(salt)
    sealed = seal_body(sender_key(PASSWORD, salt), prefix, counter, b"\xa1a", "user_data", bin_header)
    assert probe.open("user_data", 9, sealed) == b"\xa1a"


def test_a_different_password_or_salt_does_not_open(probe):
    probe.new(b"another password")
    sealed = peer_user_data(b"\x01" * 32, 1, b"\xc0")
    assert probe.open("user_data", 4, sealed) == "data authentication failed"
    assert probe.status(4) == -1

    # Learning the right password later opens the stored user data once.
    changed = probe(op="password", password=PASSWORD.hex())
    assert changed["set_user_data"] == [[4, "c0"]]
    assert changed["resends"] == 1
    assert probe.status(4) == 2


def test_plain_and_sealed_rooms_refuse_each_other(probe):
    probe.new(None)
    assert probe.open("user_data", 3, peer_user_data(b"\x02" * 32, 1, b"\xc0")) == \
        "received encrypted data in an unencrypted room"
    assert probe.status(3) == -1
    assert probe.open("user_data", 8, b"\xc0") == b"\xc0"
    assert probe.status(8) == 1
    plain = audio_datagram(b"\x01")
    assert probe.seal("datagram", plain) == plain

    probe.new(PASSWORD)
    assert probe.open("user_data", 8, b"\xc0") == "received unecrypted data in an encrypted room"
    assert probe.open("datagram", 8, plain) == "received unecrypted data in an encrypted room"
