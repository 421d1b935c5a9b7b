#!/usr/bin/env python3
"""Cost of the Python audio classes against the engine alone, per 20 ms block.

Encodes speech (espeak-ng, 48 kHz mono) with RavoEncoder (push of a list of
960 floats, then pop until None) and decodes the datagrams with RavoDecoder
(push of one datagram, pop of 960 samples), and times the same passes of the
C++ encoder and decoder on the same samples (bench_audio_engine_alone, built
with the tests). Rounds alternate between the two; the best of each counts.

Then one push of 960 samples as a list, an array('f') and a numpy float32
array (target: the array no dearer than the list), and how long the first
insert_vi, which loads the voice isolation model, keeps other threads from
running: the longest gap of a thread that ticks every millisecond.

    bench/audio_python_bench.py [--rounds 5] [--build build/bench]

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
sys.path.insert(0, str(ROOT / "bench"))
# numpy's BLAS threads would otherwise spin beside the timed thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from arguments import Parser, above, stopping_on_signals  # noqa: E402

BLOCK = 960
TARGET = 1.15
PUSH_TARGET = 1.0  # a float32 array push against a list push
QUEUE_BLOCKS = 500  # an encoder keeps ten seconds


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


def push_round(block: list[float]) -> dict:
    """Seconds per push of one block in each form, into an encoder whose queue
    is full: each push drops the oldest block, so the queue neither grows nor
    drains and the conversion is what differs."""
    import numpy as np
    from ravo_voice import RavoAudioEncoderConfig, RavoEncoder

    forms = {"list": list(block), "array('f')": array.array("f", block), "numpy float32": np.array(block, np.float32)}
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    for _ in range(QUEUE_BLOCKS + 10):
        encoder.push(forms["list"])
    return {name: min(timeit.repeat(lambda s=samples: encoder.push(s), number=500, repeat=3)) / 500
            for name, samples in forms.items()}


def insert_vi_round() -> dict:
    """The first insert_vi (the model loads again once the effect is removed):
    its duration, and the longest gap of a thread that sleeps 1 ms per tick."""
    import threading

    from ravo_voice import RavoAudioEncoderConfig, RavoEncoder, RavoViConfig

    pipeline = RavoEncoder(RavoAudioEncoderConfig()).pipeline
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.02)
    start = time.perf_counter()
    effect = pipeline.insert_vi(0, RavoViConfig())
    end = time.perf_counter()
    time.sleep(0.02)
    stop.set()
    ticker.join()
    pipeline.remove_effect(effect)
    first = max(i for i, t in enumerate(ticks) if t < start)
    last = next(i for i, t in enumerate(ticks) if t > end)
    return {"insert": end - start, "stall": max(b - a for a, b in zip(ticks[first:last], ticks[first + 1:last + 1]))}


def main() -> None:
    parser = Parser(prog="bench/audio_python_bench.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=above(0), default=5,
                        help="rounds of each measurement; the best counts (default: %(default)s)")
    parser.add_build(str(pathlib.Path(os.environ.get("RAVO_BUILD_DIR", ROOT / "build")) / "bench"),
                     "bench_audio_engine_alone")
    args = parser.parse_args()
    parser.check_built("--build", args.build)
    parser.check_modules("ravo_voice", "numpy", "audio_support")
    with stopping_on_signals(parser.prog):
        measure(args)


def measure(args: argparse.Namespace) -> None:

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

    pushes = [push_round(blocks[len(blocks) // 2]) for _ in range(args.rounds)]
    push = {name: min(p[name] for p in pushes) for name in pushes[0]}
    ratio = push["numpy float32"] / push["list"]
    verdict = "ok" if ratio <= PUSH_TARGET else "MISSED"
    print("push(960 samples) " + "  ".join(f"{name} {cost * 1e6:.1f} us" for name, cost in push.items()) +
          f"  float32 array / list {ratio:.2f}x (target <= {PUSH_TARGET}x {verdict})")

    loads = [insert_vi_round() for _ in range(args.rounds)]
    best = min(loads, key=lambda r: r["stall"])
    print(f"insert_vi loading the model: {best['insert'] * 1e3:.1f} ms; longest stall of a 1 ms ticker thread "
          f"{best['stall'] * 1e3:.1f} ms (worst of {args.rounds}: {max(r['stall'] for r in loads) * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
