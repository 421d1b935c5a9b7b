#!/usr/bin/env python3
"""Real-time factor of our speech enhancer next to onnxruntime.

Makes about 20 s of speech (espeak-ng) in white noise at 5 dB SNR, lets
bench_speech_enhancer run our enhancer over it hop by hop on one thread, then
times onnxruntime running the same three original networks over the whole
sequence, one call each, on one thread (features computed beforehand, not
timed). Prints both real-time factors (processing time / audio time), our
figure as a ratio of onnxruntime's (goal: at most 0.75) and our heap
allocations per hop (goal: 0).

    bench/speech_enhancer_bench.py [--build build] [--repeats 3]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from arguments import Parser, above, stopping_on_signals  # noqa: E402


def parse_args() -> argparse.Namespace:
    parser = Parser(prog="bench/speech_enhancer_bench.py", description=__doc__.splitlines()[0])
    parser.add_build(str(ROOT / "build"), "bench/bench_speech_enhancer")
    parser.add_argument("--repeats", type=above(0), default=3,
                        help="runs over the speech of each, ours and onnxruntime's; the best counts "
                             "(default: %(default)s)")
    args = parser.parse_args()
    parser.check_built("--build", args.build)
    parser.check_modules("numpy", "onnxruntime", "audio_support", "speech_reference")
    return args


# --help and the refusals need the standard library alone, so they come
# before the imports below.
if __name__ == "__main__":
    parse_args()

import numpy as np  # noqa: E402

from audio_support import speech  # noqa: E402
from speech_reference import Reference  # noqa: E402

TEXT = (
    "The quick brown fox jumps over the lazy dog. We talk about the weather, the music we heard "
    "last night, and the plans for tomorrow morning. Please remember to bring the blue folder and "
    "two pencils. Seven hundred and forty people waited in the long queue outside the station."
)


def noisy_speech(seconds_min: float = 15.0) -> np.ndarray:
    s = speech(TEXT).astype(np.float64)
    while len(s) < seconds_min * 48000:
        s = np.concatenate([s, s])
    s = s[: len(s) // 480 * 480]
    n = np.random.default_rng(1).standard_normal(len(s))
    n *= np.sqrt(np.mean(s**2) / np.mean(n**2) / 10**0.5)
    return (s + n).astype(np.float32)


def onnxruntime_seconds(signal: np.ndarray, repeats: int) -> float:
    ref = Reference()  # sessions on one thread
    erb, spec = ref.features(ref.spectral(), signal.reshape(-1, ref.hop).astype(np.float64))
    c = np.asarray(spec)
    enc_in = {
        "feat_erb": np.asarray(erb, np.float32)[None, None],
        "feat_spec": np.stack([c.real, c.imag])[None].astype(np.float32),
    }
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        e0, e1, e2, e3, emb, c0, _ = ref.nets["enc"].run(None, enc_in)
        ref.nets["erb_dec"].run(None, {"emb": emb, "e3": e3, "e2": e2, "e1": e1, "e0": e0})
        ref.nets["df_dec"].run(None, {"emb": emb, "c0": c0})
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    args = parse_args()

    signal = noisy_speech()
    audio = len(signal) / 48000
    with tempfile.NamedTemporaryFile(suffix=".f32") as f:
        signal.tofile(f.name)
        binary = pathlib.Path(args.build) / "bench" / "bench_speech_enhancer"
        ours = json.loads(subprocess.run([str(binary), f.name, str(args.repeats)], check=True,
                                         capture_output=True, text=True).stdout)
    ort_rtf = onnxruntime_seconds(signal, args.repeats) / audio
    ratio = ours["rtf"] / ort_rtf
    print(f"{audio:.1f} s of speech in white noise at 5 dB, {ours['hops']} hops "
          f"(erb_dec on {ours['erb_dec_hops']}, df_dec on {ours['df_dec_hops']})")
    print(f"onnxruntime, whole sequence, 1 thread  rtf {ort_rtf:.4f}")
    print(f"our enhancer, hop by hop, 1 thread     rtf {ours['rtf']:.4f}  "
          f"({ratio:.2f}x onnxruntime, goal <= 0.75 {'ok' if ratio <= 0.75 else 'MISSED'})  "
          f"allocations/hop {ours['allocations_per_hop']:.3f}")


if __name__ == "__main__":
    with stopping_on_signals("bench/speech_enhancer_bench.py"):
        main()
