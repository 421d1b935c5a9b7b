"""RavoEncoder and RavoAudioEncoderConfig: presets and read-backs, what pop
hands out (read back with Python's msgpack), positions, argument and engine
errors, and the binding to the creating thread."""

import array
import gc
import math
import re
import struct
import sys
import warnings
import wave

import numpy as np
import pytest

from audio_support import EXTREME_RATES, UNSUPPORTED_RATES, rate_refused, read_datagram, tone
from conftest import raises_with_note, run_in_thread
from ravo_voice import (
    RavoAudioDecoderConfig,
    RavoAudioEncoderConfig,
    RavoDecoder,
    RavoEncoder,
    RavoError,
    RavoPipeline,
    RavoVadConfig,
)

FIELDS = ("sample_rate", "stereo", "application_voip", "bitrate_bps", "packet_loss_perc",
          "position_update_interval_ms")


def fields(config):
    return tuple(getattr(config, name) for name in FIELDS)


@pytest.mark.parametrize("make, expected", [
    (lambda: RavoAudioEncoderConfig(), (48000, False, True, 32000, 15, 0)),
    (lambda: RavoAudioEncoderConfig(stereo=True), (48000, True, True, 128000, 15, 0)),
    (lambda: RavoAudioEncoderConfig(stereo=True, bitrate_bps=None), (48000, True, True, 128000, 15, 0)),
    (lambda: RavoAudioEncoderConfig(16000, True, False, 64000, 5, 1500), (16000, True, False, 64000, 5, 1500)),
    (lambda: RavoAudioEncoderConfig.voice_mono(16000), (16000, False, True, 32000, 15, 0)),
    (lambda: RavoAudioEncoderConfig.music_stereo(44100), (44100, True, False, 128000, 15, 0)),
])
def test_config_defaults_and_presets(make, expected):
    assert fields(make()) == expected


def test_config_properties_read_back_what_was_set():
    config = RavoAudioEncoderConfig()
    config.stereo = True
    assert config.bitrate_bps == 32000  # resolved once, at construction
    values = (22050, False, False, 2**32 - 1, 100, 2**64 - 1)
    for name, value in zip(FIELDS, values):
        setattr(config, name, value)
    assert fields(config) == values
    with pytest.raises(TypeError):
        config.bitrate_bps = None


@pytest.mark.parametrize("call, error, parameter", [
    (lambda: RavoAudioEncoderConfig(sample_rate=-1), OverflowError, "sample_rate"),
    (lambda: RavoAudioEncoderConfig(sample_rate=2**32), OverflowError, "sample_rate"),
    (lambda: RavoAudioEncoderConfig(stereo=1), TypeError, "stereo"),
    (lambda: RavoAudioEncoderConfig(bitrate_bps="fast"), TypeError, "bitrate_bps"),
    (lambda: RavoAudioEncoderConfig(position_update_interval_ms=2**64), OverflowError, "position_update_interval_ms"),
    (lambda: RavoAudioEncoderConfig.voice_mono(48000.0), TypeError, "sample_rate"),
    (lambda: RavoEncoder(None), TypeError, "config"),
    (lambda: RavoEncoder(RavoAudioEncoderConfig(), -1), OverflowError, "peer_id"),
    (lambda: RavoEncoder(RavoAudioEncoderConfig()).push("abc"), TypeError, "samples"),
    (lambda: RavoEncoder(RavoAudioEncoderConfig()).push(0.5), TypeError, "samples"),
    (lambda: RavoEncoder(RavoAudioEncoderConfig()).push([0.1, "x"]), TypeError, "samples"),
    (lambda: RavoEncoder(RavoAudioEncoderConfig()).set_position("a", 0, 0), TypeError, "x"),
    (lambda: RavoEncoder(RavoAudioEncoderConfig()).set_position(0, 0, 0, 256), OverflowError, "channel"),
    (lambda: RavoEncoder(RavoAudioEncoderConfig()).set_position(0, 0, 0, -1), OverflowError, "channel"),
    (lambda: RavoEncoder(RavoAudioEncoderConfig()).clear_position(256), OverflowError, "channel"),
])
def test_argument_errors_name_the_parameter(call, error, parameter):
    raises_with_note(error, parameter, call)


@pytest.mark.parametrize("rate", UNSUPPORTED_RATES)
def test_rates_the_resampler_cannot_convert_are_refused(rate):
    config = RavoAudioEncoderConfig()
    for call, parameter in [
        (lambda: RavoAudioEncoderConfig(sample_rate=rate), "sample_rate"),
        (lambda: RavoAudioEncoderConfig(rate, True), "sample_rate"),
        (lambda: RavoAudioEncoderConfig.voice_mono(rate), "sample_rate"),
        (lambda: RavoAudioEncoderConfig.music_stereo(sample_rate=rate), "sample_rate"),
        (lambda: setattr(config, "sample_rate", rate), "value"),
    ]:
        raises_with_note(ValueError, parameter, call, match=rate_refused(rate))
    assert config.sample_rate == 48000


@pytest.mark.parametrize("rate", EXTREME_RATES)
def test_the_extreme_rates_encode(rate):
    encoder = RavoEncoder(RavoAudioEncoderConfig.voice_mono(rate))
    encoder.push(array.array("f", [0.25]) * (rate // 10 + 1000))
    assert encoder.pop() is not None


def test_a_str_is_no_sample_sequence():
    with pytest.raises(TypeError) as info:
        RavoEncoder(RavoAudioEncoderConfig()).push("abc")
    assert str(info.value) == "Can't extract `str` to `Vec`"
    with pytest.raises(TypeError) as info:
        RavoEncoder(None)
    assert str(info.value) == "'None' is not an instance of 'RavoAudioEncoderConfig'"


@pytest.mark.parametrize("samples, match", [
    (b"\x00\x10" * 960, "not 'bytes': "),  # 16-bit PCM, as a sound card or a WAV file gives it
    (bytearray(1920), "not 'bytearray': "),
    (np.zeros((480, 2), np.float32), "^expected a one-dimensional sequence of numbers"),
])
def test_samples_that_are_not_a_row_of_numbers_are_refused(samples, match):
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    raises_with_note(TypeError, "samples", lambda: encoder.push(samples), match=match)
    assert encoder.dump()["queue"]["entries"] == 0


@pytest.mark.parametrize("as_input", [bytes, bytearray])
def test_raw_16_bit_pcm_is_refused_with_how_to_read_it(as_input):
    pcm = np.round(sine(8000, 1920)).astype(np.int16)
    samples = as_input(pcm.tobytes())  # as wave.readframes() gives it
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    message = (f"expected a sequence of numbers such as a list or a float32 array, not '{as_input.__name__}': "
               "for 16-bit PCM divide by 32768, as in numpy.frombuffer(samples, numpy.int16) / 32768")
    raises_with_note(TypeError, "samples", lambda: encoder.push(samples), match=f"^{re.escape(message)}$")
    assert encoder.dump()["queue"]["entries"] == 0
    # The conversion named, as written, reads the samples and is taken.
    converted = eval(message.rsplit("as in ", 1)[1], {"numpy": np, "samples": samples})
    assert np.array_equal(converted, pcm / 32768)
    encoder.push(converted)
    assert encoder.dump()["queue"]["entries"] == 2


# Refused like float(1+2j), not read as their real part with numpy's warning.
@pytest.mark.parametrize("samples, name", [
    (np.full(960, 0.25 + 0.5j, np.complex64), "complex64"),
    (np.array(tone(), np.complex128), "complex128"),  # nothing imaginary to lose: refused all the same
    (np.full(1920, 0.5j)[::2], "complex128"),  # strided, so not read as one row
    (memoryview(np.zeros(960, np.complex64)), "complex64"),
    (np.zeros(960, np.clongdouble), f"complex{np.dtype(np.clongdouble).itemsize * 8}"),
], ids=["complex64", "complex128", "strided", "memoryview", "clongdouble"])
def test_complex_arrays_are_refused(samples, name):
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        raises_with_note(TypeError, "samples", lambda: encoder.push(samples),
                         match=f"^{re.escape(f'expected float samples in [-1, 1], not a buffer of {name}')}$")
    assert encoder.dump()["queue"]["entries"] == 0


def test_16_bit_pcm_from_a_wav_file_is_refused_with_how_to_scale_it(tmp_path):
    # A voice at amplitude 8000 in a WAV file, read as a developer would.
    path = str(tmp_path / "voice.wav")
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(48000)
        out.writeframes((np.array(tone(10)) / 0.3 * 8000).astype("<i2").tobytes())
    with wave.open(path, "rb") as wav:
        pcm = np.frombuffer(wav.readframes(wav.getnframes()), dtype=np.int16)

    encoder = RavoEncoder(RavoAudioEncoderConfig())
    message = ("expected float samples in [-1, 1], not a buffer of int16: divide by 32768, "
               "as in numpy.asarray(samples, numpy.float32) / 32768")
    raises_with_note(TypeError, "samples", lambda: encoder.push(pcm), match=f"^{re.escape(message)}$")
    assert encoder.dump()["queue"]["entries"] == 0

    # Scaled as the message says, the listener hears it at its level.
    encoder.push(np.asarray(pcm, np.float32) / 32768)
    decoder = RavoDecoder(RavoAudioDecoderConfig())
    heard = []
    for _ in range(20):
        if (packet := encoder.pop()) is not None:
            decoder.push(packet[0])
        heard.extend(decoder.pop(960)[0])
    assert 0.2 < max(map(abs, heard)) < 0.3  # 8000 / 32768 = 0.244


def test_float_buffers_encode_like_their_list():
    samples = np.array(tone(3), np.float32)
    payloads = []
    for given in (samples.tolist(), samples, array.array("f", samples.tolist()), samples.astype(np.float64),
                  array.array("d", samples.tolist()), memoryview(samples)):
        encoder = RavoEncoder(RavoAudioEncoderConfig())
        encoder.push(given)
        payloads.append([read_datagram(packet[0])["payload"] for packet in iter(encoder.pop, None)])
    assert len(payloads[0]) == 3 and all(payload == payloads[0] for payload in payloads)


def sine(amplitude, count=960):
    """A 440 Hz sine at 48 kHz, as a list of floats."""
    return [amplitude * math.sin(2 * math.pi * 440 * i / 48000) for i in range(count)]


def heard_peak(encoder, blocks):
    """The loudest sample a decoder plays of the encoder's next `blocks` packets."""
    decoder = RavoDecoder(RavoAudioDecoderConfig())
    heard = []
    for _ in range(blocks + 5):
        if (packet := encoder.pop()) is not None:
            decoder.push(packet[0])
        heard.extend(decoder.pop(960)[0])
    return max(map(abs, heard))


def beyond_the_limit(index, value):
    return (f"expected float samples in [-1, 1], not PCM: sample {index} is {value!r}, outside [-4, 4]; "
            "for 16-bit PCM divide by 32768, as in numpy.asarray(samples, numpy.float32) / 32768")


def not_finite(index, value):
    return f"expected finite float samples: sample {index} is {value!r}"


PCM = np.round(sine(8000)).astype(np.int16)  # a tone at amplitude 8000 in a WAV file
ONE_BLOCK_F32 = np.array(tone(), np.float32)


@pytest.mark.parametrize("samples, message", [
    (sine(1000), beyond_the_limit(1, sine(1000)[1])),
    (sine(2000), beyond_the_limit(1, sine(2000)[1])),
    (list(array.array("h", PCM.tobytes())), beyond_the_limit(1, float(PCM[1]))),
    (struct.unpack(f"<{len(PCM)}h", PCM.astype("<i2").tobytes()), beyond_the_limit(1, float(PCM[1]))),
    (PCM.astype(float), beyond_the_limit(1, float(PCM[1]))),
    (PCM.astype(np.float32), beyond_the_limit(1, float(PCM[1]))),
    (memoryview(PCM.astype(np.float32)), beyond_the_limit(1, float(PCM[1]))),
    ([0.5, -4.5], beyond_the_limit(1, -4.5)),
    (np.array([1e39]), beyond_the_limit(0, 1e39)),  # no float32 holds it: not taken for infinite
    ([0.0, math.nan, 1000.0], not_finite(1, math.nan)),
    (np.append(ONE_BLOCK_F32, np.float32(math.inf)), not_finite(960, math.inf)),
    (np.insert(ONE_BLOCK_F32, 21, np.float32(math.nan)), not_finite(21, math.nan)),
    (array.array("d", [0.25, -math.inf]), not_finite(1, -math.inf)),
    ((math.inf,), not_finite(0, math.inf)),
], ids=["sine 1000", "sine 2000", "int list", "struct tuple", "float64 PCM", "float32 PCM", "memoryview",
        "just beyond", "beyond float32", "nan", "float32 inf", "float32 nan", "float64 -inf",
    "tuple inf"])
def test_samples_at_pcm_scale_or_not_finite_are_refused(samples, message):
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    raises_with_note(ValueError, "samples", lambda: encoder.push(samples), match=f"^{re.escape(message)}$")
    assert encoder.dump()["queue"]["entries"] == 0


@pytest.mark.parametrize("as_input", [list, lambda s: np.array(s, np.float32), lambda s: np.array(s, np.float64)],
                         ids=["list", "float32", "float64"])
def test_a_refused_block_pushes_nothing(as_input):
    # Two and a half blocks at 44.1 kHz stereo, then one bad sample: had any
    # of it gone in, the resampler and the half-built block would differ.
    config = RavoAudioEncoderConfig(sample_rate=44100, stereo=True)
    good = tone(3, rate=44100, channels=2)[:-1000]
    refused, fresh = RavoEncoder(config), RavoEncoder(config)
    with pytest.raises(ValueError):
        refused.push(as_input(good + [1000.0]))
    assert refused.dump()["queue"]["entries"] == 0
    payloads = []
    for encoder in (refused, fresh):
        encoder.push(as_input(good))
        encoder.push(as_input(tone(1, rate=44100, channels=2)))
        payloads.append([read_datagram(packet[0])["payload"] for packet in iter(encoder.pop, None)])
    assert len(payloads[0]) == 3 and payloads[0] == payloads[1]


@pytest.mark.parametrize("as_input", [list, lambda s: np.array(s, np.float32), lambda s: np.array(s, np.float64)],
                         ids=["list", "float32", "float64"])
def test_samples_up_to_4_are_heard_clipped_and_beyond_refused(as_input):
    square = [math.copysign(4.0, s) if s else 0.0 for s in tone(10)]  # at the limit, both ways
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    encoder.push(as_input(square))
    assert heard_peak(encoder, 10) == 1.0  # full scale: the codec and the decoder clip

    beyond = float(np.nextafter(np.float32(4), np.float32(5)))
    square[5] = beyond
    raises_with_note(ValueError, "samples", lambda: encoder.push(as_input(square)),
                     match=f"^{re.escape(beyond_the_limit(5, beyond))}$")


# Past the signed 32-bit range the codec sees negative values, among them its
# automatic (-1000) and maximum (-1) settings: all refused.
@pytest.mark.parametrize("settings", [
    {"bitrate_bps": 0},
    {"bitrate_bps": 2**31},
    {"bitrate_bps": 2**32 - 1},
    {"bitrate_bps": 2**32 - 1000},
    {"packet_loss_perc": 101},
    {"packet_loss_perc": 2**32 - 1},
])
def test_settings_the_codec_refuses(settings):
    with pytest.raises(RavoError, match=r"^opus_encoder_ctl: invalid argument$"):
        RavoEncoder(RavoAudioEncoderConfig(**settings))


def test_a_huge_position_interval_saturates():
    encoder = RavoEncoder(RavoAudioEncoderConfig(position_update_interval_ms=2**64 - 1))
    encoder.push(tone())
    assert encoder.pop() is not None


def test_first_voice_datagram_and_then_nothing():
    encoder = RavoEncoder(RavoAudioEncoderConfig(), peer_id=77)
    assert encoder.is_silent and encoder.pop() is None
    encoder.push(tone())
    data, silence_changed, is_silent = encoder.pop()
    assert (silence_changed, is_silent, encoder.is_silent) == (True, False, False)
    read = read_datagram(data)
    assert (read["kind"], read["peer_id"], read["positions"], read["flag"]) == (1, 77, [[]], False)
    assert 0 < len(read["payload"]) <= 1270
    assert encoder.pop() is None


def test_blocks_of_any_size_and_rate_make_20_ms_packets():
    encoder = RavoEncoder(RavoAudioEncoderConfig(sample_rate=44100, stereo=True))
    samples = tone(blocks=10, rate=44100, channels=2)
    for start in range(0, len(samples), 333):  # odd-sized pushes split frames
        encoder.push(samples[start:start + 333])
    datagrams = []
    while (packet := encoder.pop()) is not None:
        datagrams.append(read_datagram(packet[0]))
    assert 8 <= len(datagrams) <= 10  # the converter holds back a few ms
    assert [d["seq"] - datagrams[0]["seq"] for d in datagrams] == list(range(len(datagrams)))
    assert [d["ts"] - datagrams[0]["ts"] for d in datagrams] == [1800 * i for i in range(len(datagrams))]


def test_positions_travel_in_channel_order_as_sixteenths():
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    encoder.set_position(1.0, -2.0, 0.0625, 3)
    encoder.set_position(3 / 32, 1 / 32, 0.03, 63)  # 1.5 and 0.5 sixteenths round to even
    encoder.clear_position(0)
    assert encoder.clear_position(40) is None
    encoder.push(tone())
    assert read_datagram(encoder.pop()[0])["positions"] == [[3, 16, -32, 1], [63, 2]]


def test_channel_limits():
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    for channel in range(12):
        encoder.set_position(0.0, 0.0, channel + 1.0, channel)
    with pytest.raises(RavoError, match=r"^position limit reached \(12\)$"):
        encoder.set_position(0.0, 0.0, 0.0, 12)
    encoder.set_position(5.0, 0.0, 0.0, 5)
    for call in (lambda: encoder.set_position(0.0, 0.0, 0.0, 64), lambda: encoder.clear_position(255)):
        with pytest.raises(RavoError, match=r"^invalid channel; must be in range 0\.\.=63$"):
            call()
    for bad in (math.nan, math.inf):
        with pytest.raises(ValueError):
            encoder.set_position(0.0, bad, 0.0, 5)
    encoder.push(tone())
    positions = read_datagram(encoder.pop()[0])["positions"]
    assert [p[0] for p in positions] == list(range(12))
    assert positions[5] == [5, 80]


def test_pipeline_handles_share_the_chain_and_dump_shows_it():
    encoder = RavoEncoder(RavoAudioEncoderConfig(stereo=True))
    first, second = encoder.pipeline, encoder.pipeline
    assert first is not second and type(first) is RavoPipeline
    effect = first.insert_vad(0, RavoVadConfig())
    assert second.get_effect_id(0) == effect
    encoder.push(tone(blocks=3, channels=2))
    dump = encoder.dump()
    assert list(dump) == ["encoder", "pipeline", "queue", "sample_rate", "stereo"]
    assert (dump["sample_rate"], dump["stereo"], dump["queue"]["entries"]) == (48000, True, 3)
    assert dump["pipeline"][0]["type"] == "vad"
    assert dump["encoder"]["opus"]["bitrate"] == "Bits(128000)"
    assert (encoder.sample_rate, encoder.stereo) == (48000, True)


def test_bound_to_the_creating_thread():
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    members = [
        lambda: encoder.push([0.0]), encoder.pop, lambda: encoder.set_position(0.0, 0.0, 0.0),
        lambda: encoder.clear_position(0), encoder.dump, lambda: encoder.pipeline, lambda: encoder.sample_rate,
        lambda: encoder.stereo, lambda: encoder.is_silent,
    ]
    for member in members:
        error = run_in_thread(member)["error"]
        assert not isinstance(error, Exception)
        assert "ravo_voice::encoder::RavoEncoder is unsendable, but sent to another thread" in str(error)
    assert encoder.dump()["queue"]["entries"] == 0


def test_released_on_another_thread_it_warns(monkeypatch):
    made = run_in_thread(lambda: RavoEncoder(RavoAudioEncoderConfig()))["value"]
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(str(report.exc_value)))
    del made
    gc.collect()
    assert seen == ["ravo_voice::encoder::RavoEncoder is unsendable, but is being dropped on another thread"]
