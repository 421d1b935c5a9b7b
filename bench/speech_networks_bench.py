#!/usr/bin/env python3
"""The speech enhancer's three networks: our runtime frame by frame against
onnxruntime running the original ONNX graphs over the whole sequence in one
call, both on one thread, in the same run.

Times onnxruntime (best of a few runs) on enc, then erb_dec and df_dec on
enc's outputs, over the same number of seeded random frames as
bench_speech_networks, which runs our runtime on every frame; prints the
microseconds per frame of each network, the real-time factor for 10 ms hops
and our time as a ratio of onnxruntime's.

    bench/speech_networks_bench.py [--frames 1000] [--build build]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from arguments import Parser, above, stopping_on_signals  # noqa: E402


def parse_args() -> argparse.Namespace:
    parser = Parser(prog="bench/speech_networks_bench.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=above(0), default=1000,
                        help="random frames each network runs over (default: %(default)s)")
    parser.add_build(str(ROOT / "build"), "bench/bench_speech_networks")
    args = parser.parse_args()
    parser.check_built("--build", args.build)
    parser.check_modules("numpy", "onnxruntime")
    return args


# --help and the refusals need the standard library alone, so they come
# before the imports below.
if __name__ == "__main__":
    parse_args()

import numpy as np  # noqa: E402
import onnxruntime as ort  # noqa: E402

MODEL_DIR = ROOT / "audio" / "speech_enhancement" / "data" / "source"
HOP_US = 10_000


def session(name: str) -> ort.InferenceSession:
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    return ort.InferenceSession(str(MODEL_DIR / f"{name}.onnx"), options,
                                providers=["CPUExecutionProvider"])


def best_of(runs: int, call) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def onnxruntime_us(frames: int) -> dict:
    rng = np.random.default_rng(20240519)
    features = {
        "feat_erb": rng.uniform(-1.2, 0.6, (1, 1, frames, 32)).astype(np.float32),
        "feat_spec": rng.normal(0.0, 1.0, (1, 2, frames, 96)).astype(np.float32),
    }
    enc, erb_dec, df_dec = session("enc"), session("erb_dec"), session("df_dec")
    names = [o.name for o in enc.get_outputs()]
    encoded = dict(zip(names, enc.run(None, features)))
    erb_in = {k: encoded[k] for k in ("emb", "e3", "e2", "e1", "e0")}
    df_in = {k: encoded[k] for k in ("emb", "c0")}
    per_frame = 1e6 / frames
    times = {
        "enc_us": best_of(5, lambda: enc.run(None, features)) * per_frame,
        "erb_dec_us": best_of(5, lambda: erb_dec.run(None, erb_in)) * per_frame,
        "df_dec_us": best_of(5, lambda: df_dec.run(["coefs"], df_in)) * per_frame,
    }
    times["total_us"] = sum(times.values())
    return times


def main() -> None:
    args = parse_args()

    reference = onnxruntime_us(args.frames)
    done = subprocess.run([pathlib.Path(args.build) / "bench" / "bench_speech_networks", str(args.frames)],
                          check=True, capture_output=True, text=True)
    ours = json.loads(done.stdout)

    print(f"{args.frames} frames, one thread; microseconds per frame "
          "(ours frame by frame, onnxruntime whole sequence)")
    for key, label in (("enc_us", "enc"), ("erb_dec_us", "erb_dec"), ("df_dec_us", "df_dec"),
                       ("total_us", "all three")):
        print(f"  {label:<10} ours {ours[key]:8.1f}  onnxruntime {reference[key]:8.1f}  "
              f"ratio {ours[key] / reference[key]:5.2f}x")
    print(f"  real-time factor (10 ms hops): ours {ours['total_us'] / HOP_US:.4f}, "
          f"onnxruntime {reference['total_us'] / HOP_US:.4f}")
    print(f"  allocations per frame (ours): {ours['allocations_per_frame']:.3f}")


if __name__ == "__main__":
    with stopping_on_signals("bench/speech_networks_bench.py"):
        main()
