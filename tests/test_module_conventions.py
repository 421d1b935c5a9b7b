"""What every class of ravo_voice shares, checked over every class the module exports.

A new class needs an entry in SAMPLES (how to get an instance) to be covered.
"""

import asyncio
import functools
import inspect
import pathlib
import tempfile
import weakref

import pytest

import ravo_voice
from room_server.api_fixtures import ApiServer, join_silent


@functools.cache
def live() -> dict:
    """Objects only a joined room gives: two pools of ours in one room of the
    test room server, trading a datagram and a socket message."""

    async def exchange(server: ApiServer) -> dict:
        async with ravo_voice.RavoConnectionPool() as pool_a, ravo_voice.RavoConnectionPool() as pool_b:
            room_a = pool_a.join_room("gw", authorization=server.direct())
            room_b = pool_b.join_room("gw", authorization=server.direct())
            await asyncio.wait_for(room_a.joined(), 20)
            peer_b, _, _ = await asyncio.wait_for(room_b.joined(), 20)
            room_a.create_socket(peer_b).send(b"x")
            room_a.send_datagram(b"\x00\x00\x00\x90")
            return {
                "stats": room_a.stats,
                "datagram": await asyncio.wait_for(room_b.datagrams().__anext__(), 20),
                "message": await asyncio.wait_for(room_b.sockets().__anext__(), 20),
            }

    with tempfile.TemporaryDirectory() as directory:
        server = ApiServer(pathlib.Path(directory))
        try:
            return asyncio.run(exchange(server))
        finally:
            server.stop()


@functools.cache
def room() -> ravo_voice.RavoRoom:
    """A room that never connects: its pool has nowhere to go."""
    return ravo_voice.RavoConnectionPool().join_room("localhost:9", token="t")


@functools.cache
def pool() -> ravo_voice.RavoConnectionPool:
    return ravo_voice.RavoConnectionPool()


def socket() -> ravo_voice.RavoSocket:
    """A socket of a room that is still joining (a closed room makes none)."""
    return join_silent(pool()).create_socket(1, ravo_voice.RavoSocketType.Unreliable)


# How to get one instance of each class (for enumerations: one member).
SAMPLES = {
    "RavoConnectionPool": lambda: ravo_voice.RavoConnectionPool(),
    "RavoRoom": room,
    "RavoConnectionStats": lambda: live()["stats"],
    "RavoDatagram": lambda: live()["datagram"],
    "RavoDatagramStream": lambda: room().datagrams(),
    "RavoRpcStream": lambda: room().rpcs(),
    "RavoSocket": socket,
    "RavoSocketInfo": lambda: socket().info,
    "RavoSocketMessage": lambda: live()["message"],
    "RavoSocketStream": lambda: room().sockets(),
    "RavoSocketType": lambda: ravo_voice.RavoSocketType.Reliable,
    "RavoTokenGenerator": lambda: ravo_voice.RavoTokenGenerator.generate(),
    "RavoEncoder": lambda: ravo_voice.RavoEncoder(ravo_voice.RavoAudioEncoderConfig()),
    "RavoDecoder": lambda: ravo_voice.RavoDecoder(ravo_voice.RavoAudioDecoderConfig()),
    "RavoAudioEncoderConfig": lambda: ravo_voice.RavoAudioEncoderConfig(),
    "RavoAudioDecoderConfig": lambda: ravo_voice.RavoAudioDecoderConfig(),
    "RavoPosition": lambda: _position(),
    "RavoPipeline": lambda: ravo_voice.RavoDecoder(ravo_voice.RavoAudioDecoderConfig()).pipeline,
    "RavoVadConfig": lambda: ravo_voice.RavoVadConfig(),
    "RavoVadSensitivity": lambda: ravo_voice.RavoVadSensitivity(),
    "RavoApmConfig": lambda: ravo_voice.RavoApmConfig(),
    "RavoNoiseSuppressionLevel": lambda: ravo_voice.RavoNoiseSuppressionLevel.Low,
    "RavoGainControllerVersion": lambda: ravo_voice.RavoGainControllerVersion.V1,
    "RavoViConfig": lambda: ravo_voice.RavoViConfig(),
    "RavoEffectType": lambda: ravo_voice.RavoEffectType.Vad,
    "RavoCipher": lambda: ravo_voice.RavoCipher(),
    "RavoCryptoPeerStatus": lambda: ravo_voice.RavoCryptoPeerStatus.Unknown,
}


def _position():
    encoder = ravo_voice.RavoEncoder(ravo_voice.RavoAudioEncoderConfig())
    encoder.push([0.1] * 960)
    decoder = ravo_voice.RavoDecoder(ravo_voice.RavoAudioDecoderConfig())
    decoder.push(encoder.pop()[0])
    return decoder.position(0)

CLASSES = [name for name in ravo_voice.__all__ if name not in ("RavoError", "__version__")]


def properties(cls):
    return [name for name, value in vars(cls).items() if inspect.isgetsetdescriptor(value)]


@pytest.fixture(params=CLASSES)
def cls(request):
    return getattr(ravo_voice, request.param)


@pytest.fixture
def sample(cls):
    assert cls.__name__ in SAMPLES, f"add a sample of {cls.__name__} to SAMPLES"
    return SAMPLES[cls.__name__]()


def test_names(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__


def test_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_have_no_dict_and_no_weak_references(cls, sample):
    assert type(sample) is cls
    assert not hasattr(sample, "__dict__")
    with pytest.raises(AttributeError):
        sample.not_an_attribute = 1
    with pytest.raises(TypeError):
        weakref.ref(sample)


def test_properties_cannot_be_deleted(cls, sample):
    for name in properties(cls):
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(sample, name)


def test_methods_carry_text_signatures(cls):
    for name, value in vars(cls).items():
        if name.startswith("__"):
            continue
        function = value.__func__ if isinstance(value, staticmethod) else value
        if callable(function):
            assert function.__text_signature__ is not None, name
            assert inspect.signature(function) is not None


def test_class_without_constructor_cannot_be_called(cls):
    if cls.__text_signature__ is None:
        with pytest.raises(TypeError):
            cls()


def enum_members(cls):
    return {name: value for name, value in vars(cls).items() if isinstance(value, cls)}


ENUMS = [name for name in CLASSES if enum_members(getattr(ravo_voice, name))]


@pytest.mark.parametrize("name", ENUMS)
def test_enumerations_share_one_behaviour(name):
    cls = getattr(ravo_voice, name)
    members = enum_members(cls)
    values = [int(member) for member in members.values()]
    assert len(set(values)) == len(values)
    for member_name, member in members.items():
        assert getattr(cls, member_name) is member
        assert repr(member) == f"{name}.{member_name}"
        assert member == int(member) and not (member != int(member))
        assert member != member_name
        with pytest.raises(TypeError):
            member < member
        with pytest.raises(TypeError):
            hash(member)
    with pytest.raises(TypeError):
        cls()
