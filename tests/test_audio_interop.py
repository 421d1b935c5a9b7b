"""Voice through the Python classes against independent peers: espeak-ng
speech through RavoEncoder and RavoDecoder, our packets decoded by ffmpeg
(its libopus decoder and its own Opus decoder), and the voice activity gate
that keeps silence off the network."""

import numpy as np
import pytest

from audio_support import (
    delay_of,
    envelope_match,
    ffmpeg_decode,
    ogg_opus,
    read_datagram,
    snr_db,
    speech,
)
from ravo_voice import (
    RavoApmConfig,
    RavoAudioDecoderConfig,
    RavoAudioEncoderConfig,
    RavoDecoder,
    RavoEncoder,
    RavoNoiseSuppressionLevel,
    RavoVadConfig,
)

BLOCK = 960  # 20 ms at 48 kHz


@pytest.fixture(scope="module")
def voice():
    samples = speech()
    assert len(samples) > 48000 * 3, "espeak-ng and sox are needed"
    return np.pad(samples, (0, -len(samples) % BLOCK))  # whole blocks


def encode(encoder, samples):
    """Pushes 20 ms at a time; for each push, the pops it allowed."""
    steps = []
    for start in range(0, len(samples), BLOCK):
        encoder.push(samples[start : start + BLOCK].tolist())
        popped = []
        while (packet := encoder.pop()) is not None:
            popped.append(packet)
        steps.append(popped)
    return steps


def play(decoder, steps, count=BLOCK, tail=25):
    """Delivers each step's datagrams at once and plays 20 ms after each."""
    out = []
    for popped in steps + [[]] * tail:
        for data, _, _ in popped:
            decoder.push(data)
        samples, _ = decoder.pop(count)
        out.extend(samples)
    return np.array(out, dtype=np.float32)


def with_vad_and_apm(config=None):
    encoder = RavoEncoder(config or RavoAudioEncoderConfig())
    pipeline = encoder.pipeline
    pipeline.insert_apm(0, 48000, False, RavoApmConfig(
        high_pass_filter=True, noise_suppression_level=RavoNoiseSuppressionLevel.Moderate))
    pipeline.insert_vad(1, RavoVadConfig())
    return encoder


def test_speech_round_trip_with_vad_and_apm(voice):
    pause = np.zeros(48000, dtype=np.float32)
    talk = np.concatenate([pause, voice, pause])
    encoder = with_vad_and_apm()
    steps = encode(encoder, talk)
    packets = [packet for popped in steps for packet in popped]

    # Nothing leaves before the voice starts; the spurt opens and closes once.
    assert all(not popped for popped in steps[:45])
    assert packets[0][1:] == (True, False)
    assert packets[-1][1:] == (True, True) and read_datagram(packets[-1][0])["flag"] is True
    assert all(not popped for popped in steps[-20:])
    spurts = [packet for packet in packets if packet[1]]
    assert len(spurts) % 2 == 0
    assert len(packets) < len(steps) - 80

    out = play(RavoDecoder(RavoAudioDecoderConfig()), steps)
    assert envelope_match(talk, 48000, out, 48000, max_lag=20) > 0.9


@pytest.mark.parametrize("vad, expected", [(True, 0), (False, 100)])
def test_silence_makes_no_packets_once_the_vad_is_in(vad, expected):
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    if vad:
        encoder.pipeline.insert_vad(0, RavoVadConfig())
    steps = encode(encoder, np.zeros(100 * BLOCK, dtype=np.float32))
    assert sum(len(popped) for popped in steps) == expected
    assert encoder.is_silent is vad


def packets_of(encoder, samples):
    steps = encode(encoder, samples)
    assert all(len(popped) == 1 for popped in steps)
    return steps, [read_datagram(popped[0][0])["payload"] for popped in steps]


def test_ffmpeg_libopus_decodes_the_default_stream_as_we_do(voice):
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    steps, payloads = packets_of(encoder, voice)
    lookahead = encoder.dump()["encoder"]["opus"]["lookahead"]
    theirs = ffmpeg_decode(ogg_opus(payloads, lookahead), "libopus")[0::2]
    ours = play(RavoDecoder(RavoAudioDecoderConfig(stereo=True)), steps, count=2 * BLOCK)[0::2]
    lag = delay_of(theirs, ours)
    # Our jitter buffer delays by whole blocks, and ffmpeg drops the pre-skip.
    assert (lag - lookahead) % BLOCK == 0
    assert snr_db(theirs, ours[lag:]) > 60  # the same decoder: equal up to rounding


def test_ffmpeg_native_decoder_reads_a_stream_without_inband_fec(voice):
    # ffmpeg's own decoder garbles frames that carry in-band FEC data, which
    # libopus adds when loss is expected; with none expected it has none.
    encoder = RavoEncoder(RavoAudioEncoderConfig(packet_loss_perc=0))
    steps, payloads = packets_of(encoder, voice)
    lookahead = encoder.dump()["encoder"]["opus"]["lookahead"]
    theirs = ffmpeg_decode(ogg_opus(payloads, lookahead), "opus")[0::2]
    assert envelope_match(voice, 48000, theirs, 48000, max_lag=5) > 0.9
    ours = play(RavoDecoder(RavoAudioDecoderConfig(stereo=True)), steps, count=2 * BLOCK)[0::2]
    lag = delay_of(theirs, ours)
    assert snr_db(theirs, ours[lag:]) > 10
