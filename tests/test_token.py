"""Access keys and tokens against independent implementations: PyJWT and
`cryptography` (Ed25519), crcmod (the check byte) and hashlib (the key id)."""

import base64
import hashlib
import json
import time

import crcmod
import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


@pytest.fixture(scope="module")
def probe(json_probe):
    return json_probe("token_probe")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def new_key(probe):
    text = probe(op="create_key")["key"]
    parsed = probe(op="parse_key", key=text)
    return text, parsed


def seed_of(access_key):
    raw = base64.b64decode(access_key, validate=True)
    assert len(raw) == 33
    return raw[1:33]


def test_access_key_matches_crc_key_id_and_public_key(probe):
    crc8 = crcmod.mkCrcFun(0x131, initCrc=0xFF, rev=False, xorOut=0)
    assert crc8(b"123456789") == 0xF7
    for _ in range(5):
        text, parsed = new_key(probe)
        raw = base64.b64decode(text, validate=True)
        assert len(text) == 44 and text[0] == "A" and raw[0] == 1
        assert raw[32] == crc8(raw[1:32])

        public = Ed25519PrivateKey.from_private_bytes(raw[1:33]).public_key().public_bytes(
            Encoding.Raw, PublicFormat.Raw
        )
        assert parsed["public_key"] == b64url(public)
        assert len(parsed["public_key"]) == 43

        digest = hashlib.sha512(public).digest()
        fold = bytes(
            digest[j] ^ digest[8 + j] ^ digest[16 + j] ^ digest[24 + j] ^ digest[32 + j]
            ^ digest[40 + j] ^ digest[48 + j] ^ digest[56 + j]
            for j in range(8)
        )
        assert parsed["key_id"] == base64.b64encode(b"\x01" + fold).decode()


@pytest.mark.parametrize("payload", ['{"uid":"u","rid":"r","aud":"sfu"}', "abc", ""])
def test_signature_is_the_one_cryptography_makes(probe, payload):
    text, parsed = new_key(probe)
    token = probe(op="sign", key=text, kid=parsed["key_id"], payload=payload)["token"]
    header, claims, signature = token.split(".")
    assert json.loads(b64url_decode(header)) == {"alg": "EdDSA", "kid": parsed["key_id"]}
    assert len(header) == 48 and len(signature) == 86
    assert b64url_decode(claims) == payload.encode()

    signing_input = f"{header}.{claims}".encode()
    expected = Ed25519PrivateKey.from_private_bytes(seed_of(text)).sign(signing_input)
    assert b64url_decode(signature) == expected
    Ed25519PublicKey.from_public_bytes(b64url_decode(parsed["public_key"])).verify(expected, signing_input)


def test_pyjwt_verifies_our_tokens(probe):
    text, parsed = new_key(probe)
    claims = {"uid": "user-1", "rid": ["room-a"], "aud": ["sfu", "gateway"], "exp": int(time.time()) + 300}
    token = probe(op="sign", key=text, kid=parsed["key_id"], payload=json.dumps(claims))["token"]
    public = Ed25519PublicKey.from_public_bytes(b64url_decode(parsed["public_key"]))

    assert jwt.get_unverified_header(token) == {"alg": "EdDSA", "kid": parsed["key_id"]}
    assert jwt.decode(token, public, algorithms=["EdDSA"], audience="sfu") == claims
    other = Ed25519PrivateKey.generate().public_key()
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(token, other, algorithms=["EdDSA"], audience="sfu")


SEED = bytes(range(32))


def pyjwt_token(claims, kid="issuer-1", seed=SEED):
    return jwt.encode(claims, Ed25519PrivateKey.from_private_bytes(seed), algorithm="EdDSA", headers={"kid": kid})


def test_we_verify_pyjwt_tokens(probe):
    now = 1_800_000_000
    claims = {"uid": "u", "cid": "c", "rid": "r", "adr": "room.example.net:4433", "sub": "connect",
              "aud": "sfu", "nbf": now - 10, "exp": now + 10, "pid": 7}
    token = pyjwt_token(claims)
    keys = {"issuer-1": SEED.hex()}
    reply = probe(op="parse", token=token, verify="all", aud="sfu", keys=keys, now=[now, 0])
    assert reply["kid"] == "issuer-1"
    got = reply["claims"]
    assert {k: got[k] for k in claims} == claims
    assert got["uri"] == "https://room.example.net:4433/"

    def error(**request):
        return probe(op="parse", **request).get("error")

    assert error(token=token, verify="all", aud="gateway", keys=keys, now=[now, 0]) == "token has invalid audience"
    assert error(token=token, verify="signature", keys={"issuer-1": bytes(32).hex()}) == "token has invalid signature"
    assert error(token=token, verify="signature", keys={"issuer-2": SEED.hex()}) == "token with unknown key id"
    assert error(token=token, verify="claims", now=[now + 100, 0]) == "token has expired; PT90S too late"
    assert error(token=token, verify="claims", now=[now + 100, 0], leeway=[91, 0]) is None
    assert error(token=token, verify="claims", now=[now - 11, 500_000_000]) == (
        "token is not yet valid; PT0.5S too early"
    )
    # Room clients read tokens without any check.
    assert error(token=pyjwt_token({"uid": "u", "rid": "r", "exp": 0}, seed=bytes(32)), verify="nothing") is None
