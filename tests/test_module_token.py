"""RavoTokenGenerator against independent implementations: PyJWT verifies what it
signs, `cryptography` and hashlib derive the same keys from the access key."""

import base64
import hashlib
import json
import re

import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from ravo_voice import RavoError, RavoTokenGenerator


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


@pytest.fixture(scope="module")
def generator():
    return RavoTokenGenerator.generate()


def test_generated_key_shapes(generator):
    assert len(generator.access_key) == 44
    assert re.fullmatch(r"A[Q-Za-f][A-Za-z0-9+/]{42}", generator.access_key)
    assert len(generator.key_id) == 12 and generator.key_id.startswith("A")
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", generator.public_key)


def test_pyjwt_verifies_a_signed_token(generator):
    claims = {"rid": "test", "uid": "user1", "aud": "gateway", "exp": 4102444800}
    token = generator.sign(json.dumps(claims))
    public = Ed25519PublicKey.from_public_bytes(b64url_decode(generator.public_key))
    assert jwt.decode(token, public, algorithms=["EdDSA"], audience="gateway") == claims
    assert jwt.get_unverified_header(token) == {"alg": "EdDSA", "kid": generator.key_id}


def test_cryptography_derives_the_same_public_key_and_key_id(generator):
    raw = base64.b64decode(generator.access_key, validate=True)
    assert len(raw) == 33 and raw[0] == 1
    seed = raw[1:33]  # the 31 random bytes and the check byte
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    assert b64url_decode(generator.public_key) == public
    digest = hashlib.sha512(public).digest()
    fold = bytes(
        digest[j] ^ digest[8 + j] ^ digest[16 + j] ^ digest[24 + j] ^ digest[32 + j] ^ digest[40 + j]
        ^ digest[48 + j] ^ digest[56 + j]
        for j in range(8)
    )
    assert base64.b64encode(b"\x01" + fold).decode() == generator.key_id


def test_token_layout(generator):
    header, payload, signature = generator.sign("abc").split(".")
    assert b64url_decode(header) == b'{"alg":"EdDSA","kid":"%s"}' % generator.key_id.encode()
    assert len(header) == 48 and len(signature) == 86
    assert payload == "YWJj"  # any text is signed as it is, JSON or not
    public = Ed25519PublicKey.from_public_bytes(b64url_decode(generator.public_key))
    public.verify(b64url_decode(signature), f"{header}.{payload}".encode())

    empty = generator.sign("")
    assert empty.count(".") == 2 and ".." in empty
    assert b64url_decode(generator.sign("grüß").split(".")[1]) == "grüß".encode()


def test_loaded_key_matches_and_signs_identically(generator):
    loaded = RavoTokenGenerator.from_access_key(generator.access_key)
    assert loaded.access_key == generator.access_key
    assert (loaded.key_id, loaded.public_key) == (generator.key_id, generator.public_key)
    payload = '{"rid": "r", "uid": "u"}'
    assert loaded.sign(payload) == generator.sign(payload)


def flip_one_character(key):
    # Position 20 is in the random bytes; any other Base64 character breaks the check byte.
    replacement = "B" if key[20] != "B" else "C"
    return key[:20] + replacement + key[21:]


BAD_KEYS = [
    ("", "token is not formatted correctly"),
    ("AAAA", "token is not formatted correctly"),
    (None, "token is not formatted correctly"),  # one character of a valid key changed
    ("AQ" + "A" * 41 + "!", r"token contains invalid base64 encoding \(.+\)"),
    ("AQ" + "A" * 41 + "-", r"token contains invalid base64 encoding \(.+\)"),  # URL-safe alphabet
    ("AQ" + "A" * 41, r"token contains invalid base64 encoding \(.+\)"),  # 43 characters
    (" " + "AQ" + "A" * 42, r"token contains invalid base64 encoding \(.+\)"),
]


@pytest.mark.parametrize("key, text", BAD_KEYS)
def test_bad_keys_are_refused_without_echoing_them(generator, key, text):
    if key is None:
        key = flip_one_character(generator.access_key)
    with pytest.raises(RavoError) as caught:
        RavoTokenGenerator.from_access_key(key)
    message = str(caught.value)
    assert re.fullmatch("invalid access key: " + text, message)
    assert caught.value.args == (message,)
    if len(key) > 2:
        assert key.strip() not in message and key[2:8] not in message


def test_version_byte_other_than_one_is_refused():
    raw = bytearray(base64.b64decode(RavoTokenGenerator.generate().access_key))
    raw[0] = 2  # the check byte covers only bytes 1..31, so only the version is wrong
    with pytest.raises(RavoError, match="^invalid access key: token is not formatted correctly$"):
        RavoTokenGenerator.from_access_key(base64.b64encode(bytes(raw)).decode())


@pytest.mark.parametrize(
    "call, parameter",
    [
        (lambda g: RavoTokenGenerator.from_access_key(b"AQ"), "access_key"),
        (lambda g: g.sign(b"{}"), "payload"),
        (lambda g: g.sign(None), "payload"),
    ],
)
def test_argument_types(generator, call, parameter):
    with pytest.raises(TypeError) as caught:
        call(generator)
    assert re.fullmatch(r"'(bytes' object|None') is not an instance of 'str'", str(caught.value))
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_generator_cannot_be_constructed_or_changed(generator):
    with pytest.raises(TypeError):
        RavoTokenGenerator()
    for name in ("access_key", "key_id", "public_key"):
        with pytest.raises(AttributeError):
            setattr(generator, name, "x")


def test_docstrings():
    assert RavoTokenGenerator.__doc__.startswith("RAVO token generator for creating authentication tokens.\n\n")
    assert RavoTokenGenerator.__text_signature__ is None  # no constructor
    assert RavoTokenGenerator.from_access_key.__text_signature__ == "(access_key)"
    assert RavoTokenGenerator.generate.__text_signature__ == "()"
    assert RavoTokenGenerator.sign.__text_signature__ == "($self, payload)"
    assert RavoTokenGenerator.sign.__doc__.startswith("Sign a token payload and return the complete JWT.\n")
    assert RavoTokenGenerator.public_key.__doc__.startswith("Get the public key as a Base64-encoded string.\n\n")
