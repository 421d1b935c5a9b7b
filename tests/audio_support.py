"""Test signals and independent measures for the audio tests: a tone,
speech from espeak-ng resampled by sox, white and brown noise, 20 ms energy
envelopes, SNRs, our datagrams read with Python's msgpack, and Ogg Opus files
for ffmpeg's decoders."""

import math
import os
import struct
import subprocess

import crcmod
import msgpack
import numpy as np

TEXT = (
    "The quick brown fox jumps over the lazy dog. Seven hundred people waited in the long queue "
    "outside the station, and the blue folder stayed on the table."
)


# Rates the resamplers cannot convert to or from 48 kHz (the ratio stops at 256
# either way), and the extremes they can.
UNSUPPORTED_RATES = (0, 100, 187, 12_288_001, 2**32 - 1)
EXTREME_RATES = (188, 12_288_000)


def rate_refused(rate: int) -> str:
    """The text that refuses `rate`, as a pattern."""
    return rf"^sample rate {rate} Hz is not supported; must be in range 188\.\.=12288000$"


def tone(blocks=1, rate=48000, channels=1):
    """`blocks` x 20 ms of a 440 Hz tone, interleaved when stereo."""
    frames = blocks * rate // 50
    return [0.3 * math.sin(2 * math.pi * 440 * (i // channels) / rate) for i in range(frames * channels)]


def tool(argv: list[str], data: bytes = b"") -> bytes:
    """What an outside program writes for `data`. It runs without the
    sanitizer preload of scripts/pytest-sanitized, which is there for our
    code (espeak-ng hangs under it), and is not waited for past a
    minute."""
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    return subprocess.run(argv, input=data, check=True, capture_output=True, env=env, timeout=60).stdout


def speech(text: str = TEXT, rate: int = 48000) -> np.ndarray:
    """Mono speech of `text` at `rate`, float32, full scale 1.0."""
    # After "--", a text that starts with "-" is spoken, not taken as options.
    wav = tool(["espeak-ng", "-v", "en", "-s", "150", "--stdout", "--", text])
    raw = tool(["sox", "-q", "-t", "wav", "-", "-t", "raw", "-r", str(rate), "-e", "floating-point", "-b", "32", "-c",
                "1", "-"], wav)
    return np.frombuffer(raw, dtype="<f4")


def envelope(mono: np.ndarray, rate: int) -> np.ndarray:
    """RMS of each 20 ms window."""
    size = rate // 50
    count = len(mono) // size
    windows = np.asarray(mono[: count * size], dtype=np.float64).reshape(count, size)
    return np.sqrt(np.mean(np.square(windows), axis=1))


def best_correlation(a: np.ndarray, b: np.ndarray, max_lag: int) -> float:
    """Pearson correlation of a[i] and b[i + lag] at the best lag in 0..max_lag."""
    best = -1.0
    for lag in range(max_lag + 1):
        n = min(len(a), len(b) - lag)
        if n < 2:
            break
        best = max(best, float(np.corrcoef(a[:n], b[lag : lag + n])[0, 1]))
    return best


def envelope_match(reference: np.ndarray, reference_rate: int, output: np.ndarray, output_rate: int,
                   max_lag: int) -> float:
    """Envelope correlation at the best alignment: whole 20 ms windows of lag,
    and the output's windows started 0, 5, 10 or 15 ms late, since codec and
    resampler delays are no whole number of windows."""
    wanted = envelope(reference, reference_rate)
    return max(
        best_correlation(wanted, envelope(output[quarter * output_rate // 200 :], output_rate), max_lag)
        for quarter in range(4)
    )


def delay_of(reference: np.ndarray, delayed: np.ndarray) -> int:
    """The lag (in samples) at which `delayed` best matches `reference`."""
    n = len(reference) + len(delayed)
    spectrum = np.fft.rfft(delayed, n) * np.conj(np.fft.rfft(reference, n))
    return int(np.argmax(np.fft.irfft(spectrum, n)[: len(delayed)]))


def snr_db(reference: np.ndarray, other: np.ndarray) -> float:
    n = min(len(reference), len(other))
    reference, other = np.asarray(reference[:n], np.float64), np.asarray(other[:n], np.float64)
    error = np.sum(np.square(reference - other))
    return 10 * np.log10(np.sum(np.square(reference)) / max(error, 1e-30))


def scaled_snr_db(reference: np.ndarray, other: np.ndarray) -> float:
    """SNR of `other` against `reference` scaled by the best gain: noise and
    distortion both count against it, a change of level does not."""
    n = min(len(reference), len(other))
    reference, other = np.asarray(reference[:n], np.float64), np.asarray(other[:n], np.float64)
    scaled = reference * (np.dot(reference, other) / np.dot(reference, reference))
    return 10 * np.log10(np.sum(np.square(scaled)) / np.sum(np.square(other - scaled)))


def noise_removed_db(clean: np.ndarray, noisy: np.ndarray, heard: np.ndarray, rate: int,
                     quiet_db: float = -40.0) -> float:
    """How much quieter the background is in `heard` than in `noisy`, both
    aligned with `clean`, over the pauses between words that were sent: the
    20 ms windows where the clean speech and both its neighbours are more
    than `quiet_db` below its loudest window (the neighbours keep the
    smeared edges of words out) and `heard` holds no exact zero (a voice
    activity gate held back nothing). NaN when there is no such window."""
    size = rate // 50
    count = min(len(clean), len(noisy), len(heard)) // size
    level = envelope(clean[: count * size], rate)
    quiet = level < level.max() * 10 ** (quiet_db / 20)
    pauses = quiet & np.roll(quiet, 1) & np.roll(quiet, -1)
    pauses[[0, -1]] = False
    pauses &= np.all(np.asarray(heard[: count * size]).reshape(count, size) != 0, axis=1)
    if not pauses.any():
        return float("nan")
    before = np.sum(np.square(envelope(noisy[: count * size], rate)[pauses]))
    after = np.sum(np.square(envelope(heard[: count * size], rate)[pauses]))
    return float(10 * np.log10(before / after))


def noise(count: int, kind: str, seed: int) -> np.ndarray:
    """Unit-RMS "white" noise, or "brown" noise: white noise through a leaky
    integrator (pole 0.995), applied in the frequency domain."""
    rng = np.random.default_rng(seed)
    samples = rng.standard_normal(count)
    if kind == "brown":
        w = np.linspace(0, np.pi, count // 2 + 1)
        samples = np.fft.irfft(np.fft.rfft(samples) / (1 - 0.995 * np.exp(-1j * w)), count)
    return samples / np.sqrt(np.mean(np.square(samples)))


def read_datagram(data: bytes) -> dict:
    """A datagram as RavoEncoder.pop() gives it, read with msgpack: the
    session prefix 0, then kind, peer id, positions and for kind 1 the audio
    map (1 sequence number, 2 timestamp, 3 flag, 4 payload)."""
    assert data[0] == 0
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data[1:])
    items = list(unpacker)
    kind, peer_id, positions = items[:3]
    read = {"kind": kind, "peer_id": peer_id, "positions": positions}
    if kind == 1:
        assert len(items) == 4
        content = items[3]
        read.update(seq=content[1], ts=content[2], flag=content.get(3, False), payload=content[4])
    else:
        assert len(items) == 3
    return read


_ogg_crc = crcmod.mkCrcFun(0x104C11DB7, initCrc=0, rev=False, xorOut=0)


def _ogg_page(packet: bytes, flags: int, granule: int, sequence: int) -> bytes:
    lacing = bytes([255] * (len(packet) // 255) + [len(packet) % 255])
    page = bytearray(struct.pack("<4sBBqIIIB", b"OggS", 0, flags, granule, 0x5653454B, sequence, 0, len(lacing)))
    page += lacing + packet
    page[22:26] = struct.pack("<I", _ogg_crc(bytes(page)))
    return bytes(page)


def ogg_opus(packets: list[bytes], pre_skip: int) -> bytes:
    """A stereo 48 kHz Ogg Opus file with one 20 ms packet per page."""
    head = b"OpusHead" + struct.pack("<BBHIhB", 1, 2, pre_skip, 48000, 0, 0)
    tags = b"OpusTags" + struct.pack("<I", 4) + b"test" + struct.pack("<I", 0)
    pages = [_ogg_page(head, 0x02, 0, 0), _ogg_page(tags, 0, 0, 1)]
    for i, packet in enumerate(packets):
        last = i + 1 == len(packets)
        pages.append(_ogg_page(packet, 0x04 if last else 0, 960 * (i + 1), i + 2))
    return b"".join(pages)


def ffmpeg_decode(ogg: bytes, decoder: str) -> np.ndarray:
    """Interleaved stereo float32 at 48 kHz from ffmpeg's `decoder` ("libopus"
    or its own "opus"), pre-skip removed."""
    out = tool(["ffmpeg", "-v", "error", "-c:a", decoder, "-i", "pipe:0", "-f", "f32le", "-ac", "2", "-ar", "48000",
                "pipe:1"], ogg)
    return np.frombuffer(out, dtype="<f4")
