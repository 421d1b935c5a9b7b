"""Cost of the Python audio classes against the engine alone, per 20 ms block.

Encodes speech (espeak-ng, 48 kHz mono) with RavoEncoder (push of a list of
960 floats, then pop until None) and decodes the datagrams with RavoDecoder
(push of one datagram, pop of 960 samples), and times the same passes of the
C++ encoder and decoder on the same samples (bench_audio_engine_alone, built
with the tests). Rounds alternate between the two; the best of each counts.

    python bench/audio_python_bench.py [--rounds 5] [--build build/bench]

Needs ravo_voice installed (or on PYTHONPATH).
"""

from __future__ import annotations

import argparse
import array
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
# numpy's BLAS threads would otherwise spin beside the timed thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

BLOCK = 960
TARGET = 1.15


def python_round(blocks: list[list[float]]) -> dict:
    from ravo_voice import RavoAudioDecoderConfig, RavoAudioEncoderConfig, RavoDecoder, RavoEncoder

    encoder = RavoEncoder(RavoAudioEncoderConfig())
    datagrams = []
    for block in blocks:  # warm-up, keeping the datagrams for the decoder
        encoder.push(block)
        while (packet := encoder.pop()) is not None:
            datagrams.append(packet[0])
    start = time.perf_counter()
    for block in blocks:
        encoder.push(block)
        while encoder.pop() is not None:
            pass
    encoding = time.perf_counter() - start

    def play(decoder):
        for datagram in datagrams:
            decoder.push(datagram)
            decoder.pop(BLOCK)

    play(RavoDecoder(RavoAudioDecoderConfig()))
    timed = RavoDecoder(RavoAudioDecoderConfig())
    start = time.perf_counter()
    play(timed)
    decoding = time.perf_counter() - start
    return {"encoder": encoding / len(blocks), "decoder": decoding / len(datagrams)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=str(pathlib.Path(os.environ.get("RAVO_BUILD_DIR", ROOT / "build")) / "bench"))
    args = parser.parse_args()

    from audio_support import TEXT, speech

    samples = speech(" ".join([TEXT] * 3))
    samples = samples[: len(samples) // BLOCK * BLOCK]
    blocks = [samples[i : i + BLOCK].tolist() for i in range(0, len(samples), BLOCK)]
    engine = pathlib.Path(args.build) / "bench_audio_engine_alone"

    best = {"python": {"encoder": float("inf"), "decoder": float("inf")},
            "engine": {"encoder": float("inf"), "decoder": float("inf")}}
    with tempfile.NamedTemporaryFile(suffix=".f32") as file:
        file.write(samples.astype("<f4").tobytes())
        file.flush()
        for _ in range(args.rounds):
            run = subprocess.run([str(engine), file.name], capture_output=True, text=True, check=True)
            for side, result in (("engine", json.loads(run.stdout)), ("python", python_round(blocks))):
                for path in ("encoder", "decoder"):
                    best[side][path] = min(best[side][path], result[path])

    print(f"audio classes over {len(blocks) * 0.02:.1f} s of 48 kHz mono speech, best of {args.rounds} rounds, "
          "per 20 ms block")
    for path, what in (("encoder", "push(960 floats) + pop"), ("decoder", "push(datagram) + pop(960)")):
        ours, engine_alone = best["python"][path], best["engine"][path]
        ratio = ours / engine_alone
        verdict = "ok" if ratio <= TARGET else "MISSED"
        print(f"{path:8} {what:26} python {ours * 1e6:8.1f} us  engine alone {engine_alone * 1e6:8.1f} us  "
              f"ratio {ratio:.3f}x (target <= {TARGET}x {verdict})")
    # The decoder must hand out a list of 960 float objects per block; this is
    # what CPython itself needs to make and free one such list.
    floats = array.array("f", blocks[len(blocks) // 2])
    floor = min(timeit.repeat(floats.tolist, number=1000, repeat=5)) / 1000
    print(f"  of which a list of 960 floats costs CPython itself {floor * 1e6:.1f} us (array.tolist, made and freed)")


if __name__ == "__main__":
    main()
