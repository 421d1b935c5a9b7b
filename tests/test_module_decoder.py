"""RavoDecoder, RavoAudioDecoderConfig and RavoPosition: what a fresh decoder
plays, what it learns from datagrams (some written with Python's msgpack),
positions and their repr, argument and engine errors, thread binding."""

import msgpack
import numpy as np
import pytest

from audio_support import EXTREME_RATES, UNSUPPORTED_RATES, rate_refused, tone
from conftest import raises_with_note, run_in_thread
from ravo_voice import (
    RavoAudioDecoderConfig,
    RavoAudioEncoderConfig,
    RavoDecoder,
    RavoEncoder,
    RavoError,
    RavoPosition,
)


def decoder(**config):
    return RavoDecoder(RavoAudioDecoderConfig(**config))


def first_datagram(**positions):
    """The first datagram of a fresh encoder (peer 9), after `positions`
    (channel: (x, y, z)) were set."""
    encoder = RavoEncoder(RavoAudioEncoderConfig(), peer_id=9)
    for channel, (x, y, z) in positions.items():
        encoder.set_position(x, y, z, int(channel[1:]))
    encoder.push(tone())
    return encoder.pop()[0]


def media(peer_id, positions):
    """A media datagram without audio, packed by msgpack."""
    return b"\x00" + b"".join(msgpack.packb(item) for item in (0, peer_id, positions))


def test_config_defaults_and_read_backs():
    config = RavoAudioDecoderConfig()
    assert (config.sample_rate, config.stereo) == (48000, False)
    config.sample_rate, config.stereo = 44100, True
    assert (config.sample_rate, config.stereo) == (44100, True)
    assert (RavoAudioDecoderConfig(8000, True).sample_rate, RavoAudioDecoderConfig(stereo=True).stereo) == (8000, True)


def test_a_fresh_decoder_plays_silence():
    fresh = decoder()
    assert fresh.pop(960) == ([0.0] * 960, True)
    assert (fresh.peer_id, fresh.ssrc_id, fresh.active_channels, fresh.positions, fresh.is_silent) == (0, 0, 0, [],
                                                                                                         True)
    assert (fresh.sample_rate, fresh.stereo) == (48000, False)
    assert fresh.pipeline.effect_count == 0


def test_learns_peer_and_positions_from_the_first_datagram():
    received = decoder()
    data = first_datagram()
    assert received.push(data) is True
    assert received.push(data) is False
    assert (received.peer_id, received.ssrc_id, received.active_channels) == (9, 0, 1)
    [origin] = received.positions
    assert repr(origin) == "RavoPosition(channel=0, x=0, y=0, z=0)"
    assert repr(received.position(0)) == repr(origin)
    assert received.position(1) is None


def test_positions_read_back_exactly_in_datagram_order():
    received = decoder()
    assert received.push(first_datagram(c3=(1.0, -2.0, 0.0625), c40=(0.5, 0.0, 0.0)))
    assert [p.channel for p in received.positions] == [0, 3, 40]
    assert received.active_channels == 1 | 1 << 3 | 1 << 40
    p = received.position(3)
    assert (p.channel, p.x, p.y, p.z) == (3, 1.0, -2.0, 0.0625)
    assert repr(p) == "RavoPosition(channel=3, x=1, y=-2, z=0.0625)"
    # A media datagram, peer 5, positions in its own order.
    assert received.push(media(5, [[7, 24], [2, 0, 0, -1]]))
    assert (received.peer_id, [p.channel for p in received.positions]) == (5, [7, 2])
    assert received.push(media(5, [])) and received.positions == [] and received.active_channels == 0


@pytest.mark.parametrize("raw, text", [
    (24, "1.5"),
    (-32, "-2"),
    (1, "0.0625"),
    (-1, "-0.0625"),
    (1600004, "100000.25"),
    (2**31 - 1, "134217730"),  # beyond 2**24 sixteenths: the nearest f32
    (-(2**31), "-134217730"),
])
def test_position_repr_is_the_shortest_f32_text(raw, text):
    received = decoder()
    received.push(media(1, [[1, raw]]))
    assert repr(received.position(1)) == f"RavoPosition(channel=1, x={text}, y=0, z=0)"


def test_refused_datagrams_change_nothing():
    received = decoder()
    received.push(first_datagram(c3=(1.0, 0.0, 0.0)))
    socket = b"\x00" + b"".join(msgpack.packb(item) for item in (2, 5, 0, 0)) + b"hi"
    for data, cause in [(b"", "h3 frame id must be zero"), (b"\x01\x01", "h3 frame id must be zero"),
                        (socket, "not a media datagram")]:
        with pytest.raises(RavoError) as info:
            received.push(data)
        assert str(info.value) == f"failed to decode packet; {cause}"
    assert (received.peer_id, [p.channel for p in received.positions]) == (9, [0, 3])


@pytest.mark.parametrize("rate, stereo, count", [
    (48000, True, 1920),
    (44100, True, 1001),  # no whole number of frames: a trailing 0.0
    (16000, False, 320),
    (48000, False, 0),
])
def test_pop_fills_exactly_the_count_asked_for(rate, stereo, count):
    received = decoder(sample_rate=rate, stereo=stereo)
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    for _ in range(10):
        encoder.push(tone())
        received.push(encoder.pop()[0])
    for _ in range(10):
        samples, _ = received.pop(count)
        assert len(samples) == count and all(type(s) is float for s in samples)
    if count % 2:
        assert samples[-1] == 0.0


def sine_datagrams(amplitude, stereo, blocks=25):
    """The datagrams of `blocks` x 20 ms of a 440 Hz sine at `amplitude`, the
    same on both channels when stereo."""
    encoder = RavoEncoder(RavoAudioEncoderConfig(stereo=stereo))
    wave = amplitude * np.sin(2 * np.pi * 440 * np.arange(blocks * 960) / 48000)
    encoder.push(np.repeat(wave, 2 if stereo else 1))
    return [packet[0] for packet in iter(encoder.pop, None)]


def played(datagrams, rate=48000, stereo=False):
    """All a decoder plays of `datagrams`, 20 ms after each, as float32."""
    received = decoder(sample_rate=rate, stereo=stereo)
    heard = []
    for datagram in datagrams:
        received.push(datagram)
        heard.extend(received.pop(rate // 50 * (2 if stereo else 1))[0])
    return np.array(heard, np.float32)


# Unclipped, these peak at 1.03 to 1.46: the codec keeps up to 2, the mono
# downmix adds both channels, the resampler rings. A mono sine at full scale
# comes back from libopus 1.5 a little over it (from 1.3, one at 0.9 did).
@pytest.mark.parametrize("amplitude, sent_stereo, rate, stereo", [
    (0.9, True, 48000, False),
    (1.0, False, 48000, False),
    (2.0, True, 44100, False),
    (3.9, False, 16000, False),
    (3.9, True, 48000, True),
    (3.9, False, 48000, True),
    (3.9, True, 44100, True),
])
def test_loud_audio_plays_clipped_to_full_scale(amplitude, sent_stereo, rate, stereo):
    heard = played(sine_datagrams(amplitude, sent_stereo), rate, stereo)
    assert np.abs(heard).max() == 1.0  # reached and not passed: clipped, not scaled


def test_clipping_leaves_samples_in_range_bit_for_bit():
    # At 48 kHz the mono output is the downmix of the stereo one, computed here
    # as the decoder does. Stereo stays within full scale, the downmix does not.
    datagrams = sine_datagrams(0.8, stereo=True)
    both = played(datagrams, stereo=True)
    assert np.abs(both).max() < 1.0
    gain = np.float32(1.4142135)
    downmix = (both[0::2] * gain + both[1::2] * gain) * np.float32(0.5)
    assert np.abs(downmix).max() > 1.2 and np.count_nonzero(np.abs(downmix) < 1.0) > len(downmix) // 2
    mono = played(datagrams)
    assert mono.tobytes() == np.clip(downmix, np.float32(-1), np.float32(1)).tobytes()


def test_dump_describes_the_decoder():
    received = decoder(sample_rate=44100, stereo=True)
    dump = received.dump()
    assert list(dump) == ["decoder", "pipeline", "sample_rate", "stereo"]
    assert (dump["sample_rate"], dump["stereo"], dump["pipeline"]) == (44100, True, [])
    assert "jitter_buffer" in dump["decoder"]


@pytest.mark.parametrize("call, error, parameter", [
    (lambda: RavoAudioDecoderConfig(sample_rate=2**32), OverflowError, "sample_rate"),
    (lambda: RavoAudioDecoderConfig(stereo=None), TypeError, "stereo"),
    (lambda: RavoDecoder(RavoAudioEncoderConfig()), TypeError, "config"),
    (lambda: decoder().push(bytearray(b"\x00\x00")), TypeError, "datagram"),
    (lambda: decoder().push(memoryview(b"\x00\x00")), TypeError, "datagram"),
    (lambda: decoder().pop(-1), OverflowError, "num_samples"),
    (lambda: decoder().pop(2.0), TypeError, "num_samples"),
    (lambda: decoder().position(300), OverflowError, "channel"),
])
def test_argument_errors_name_the_parameter(call, error, parameter):
    raises_with_note(error, parameter, call)


@pytest.mark.parametrize("rate", UNSUPPORTED_RATES)
def test_rates_the_resampler_cannot_convert_are_refused(rate):
    config = RavoAudioDecoderConfig()
    for call, parameter in [
        (lambda: RavoAudioDecoderConfig(sample_rate=rate), "sample_rate"),
        (lambda: RavoAudioDecoderConfig(rate, True), "sample_rate"),
        (lambda: setattr(config, "sample_rate", rate), "value"),
    ]:
        raises_with_note(ValueError, parameter, call, match=rate_refused(rate))
    assert config.sample_rate == 48000


@pytest.mark.parametrize("rate", EXTREME_RATES)
def test_the_extreme_rates_play(rate):
    samples, silent = decoder(sample_rate=rate).pop(rate // 50)
    assert (len(samples), silent) == (rate // 50, True)


def test_invalid_channel_and_impossible_sizes():
    with pytest.raises(RavoError) as info:
        decoder().position(64)
    assert str(info.value) == "invalid channel; must be in range 0..=63"
    with pytest.raises(MemoryError):
        decoder().pop(2**62)
    with pytest.raises(TypeError):
        RavoPosition()


def test_bound_to_the_creating_thread():
    received = decoder()
    members = [
        lambda: received.push(b"\x00"), lambda: received.pop(10), lambda: received.position(0), received.dump,
        lambda: received.pipeline, lambda: received.sample_rate, lambda: received.stereo, lambda: received.peer_id,
        lambda: received.ssrc_id, lambda: received.is_silent, lambda: received.active_channels,
        lambda: received.positions,
    ]
    for member in members:
        error = run_in_thread(member)["error"]
        assert not isinstance(error, Exception)
        assert "ravo_voice::decoder::RavoDecoder is unsendable, but sent to another thread" in str(error)
    # A position taken out of it is a plain value.
    received.push(first_datagram())
    position = received.position(0)
    assert run_in_thread(lambda: position.channel)["value"] == 0
