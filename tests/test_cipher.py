"""RavoCipher and RavoCryptoPeerStatus on their own, before any room joins them.

Every password given here costs a real key derivation (600000 PBKDF2
iterations), so the tables keep to one case per accepted form.
"""

import array
import threading
import time

import pytest

from ravo_voice import RavoCipher, RavoCryptoPeerStatus

NOT_A_PASSWORD = "password must be str or bytes"


@pytest.mark.parametrize(
    "password",
    ["", "pässword", b"", b"\x00\xff", bytearray(b"ab"), [0, 1, 255], (7,), memoryview(b"xy"),
     array.array("B", b"z")],
    ids=repr,
)
def test_every_form_of_password_is_taken(password):
    RavoCipher(password)


@pytest.mark.parametrize("password", [5, 1.5, {"a": 1}, {1, 2}, [256], [-1], ["a"], [1.0], object()], ids=repr)
def test_other_values_are_not_passwords(password):
    cipher = RavoCipher()
    for call in (RavoCipher, cipher.set_password):
        with pytest.raises(TypeError) as raised:
            call(password)
        assert str(raised.value) == NOT_A_PASSWORD
        assert raised.value.__notes__ == ["while processing 'password'"]


def test_no_password_and_changing_it():
    for cipher in (RavoCipher(), RavoCipher(None), RavoCipher(password=None)):
        assert cipher.set_password(None) is None
    cipher = RavoCipher(b"first")
    assert cipher.set_password(password="second") is None
    assert cipher.set_password(None) is None
    with pytest.raises(TypeError):
        cipher.set_password()
    with pytest.raises(TypeError):
        RavoCipher(None, None)


def test_an_unbound_cipher_knows_no_peer():
    cipher = RavoCipher()
    for peer_id in (0, 7, 2**32 - 1):
        assert cipher.peer_status(peer_id) is RavoCryptoPeerStatus.Unknown
    for peer_id in (-1, 2**32):
        with pytest.raises(OverflowError):
            cipher.peer_status(peer_id)
    with pytest.raises(TypeError):
        cipher.peer_status("7")


def test_peer_status_members():
    members = {name: int(getattr(RavoCryptoPeerStatus, name))
               for name in ("PasswordMismatch", "Unknown", "Unencrypted", "Encrypted")}
    assert members == {"PasswordMismatch": -1, "Unknown": 0, "Unencrypted": 1, "Encrypted": 2}
    assert RavoCryptoPeerStatus.PasswordMismatch == -1
    assert RavoCryptoPeerStatus.Encrypted == 2 and RavoCryptoPeerStatus.Encrypted == RavoCryptoPeerStatus.Encrypted
    assert RavoCryptoPeerStatus.Encrypted != RavoCryptoPeerStatus.Unknown
    assert repr(RavoCryptoPeerStatus.Unencrypted) == "RavoCryptoPeerStatus.Unencrypted"
    with pytest.raises(TypeError):
        RavoCryptoPeerStatus.Unknown < 1
    with pytest.raises(TypeError):
        1 > RavoCryptoPeerStatus.Unknown


def test_docstrings():
    assert RavoCipher.__text_signature__ == "(password=None)"
    assert RavoCipher.__doc__.startswith("End-to-end encryption cipher for RAVO rooms.\n\n")
    assert RavoCipher.__doc__.endswith("attaching it to a second room\nraises an error.")
    assert RavoCipher.set_password.__text_signature__ == "($self, password)"
    assert RavoCipher.set_password.__doc__.endswith(
        "Args:\n    password: New password as string or bytes, or None to disable encryption")
    assert RavoCipher.peer_status.__text_signature__ == "($self, peer_id)"
    assert RavoCipher.peer_status.__doc__.endswith(
        "Returns:\n    RavoCryptoPeerStatus indicating the peer's encryption state")
    assert RavoCryptoPeerStatus.__doc__ == (
        "Encryption status of a peer in an encrypted room.\n\n"
        "Use this to determine whether communication with a specific peer is secure.")


def test_other_threads_run_while_a_key_is_derived():
    # Holding the interpreter lock, six derivations would leave this thread
    # only a few ticks between them (about 25); released, it ticks all along.
    done = threading.Event()

    def derive():
        for _ in range(3):
            RavoCipher("a password").set_password("another")
        done.set()

    worker = threading.Thread(target=derive)
    ticks = 0
    worker.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
    worker.join()
    assert ticks > 100
