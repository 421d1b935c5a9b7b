"""The speech enhancer's three networks, run frame by frame by our runtime from
the stored archive, against onnxruntime running the original ONNX graphs over
the whole sequence at once."""

import json
import subprocess

import numpy as np
import onnxruntime as ort
import pytest

from conftest import ROOT, find_probe

DATA = ROOT / "audio" / "speech_enhancement" / "data"
MODEL_DIR = DATA / "source"
# Distinct from every other dimension, so it marks the time axis.
FRAMES = 57


def session(name):
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    return ort.InferenceSession(str(MODEL_DIR / f"{name}.onnx"), options,
                                providers=["CPUExecutionProvider"])


def run_probe(name, inputs):
    """Runs our network on `inputs` (name -> array with the time axis of the
    ONNX graph) and returns name -> array shaped like onnxruntime's outputs."""
    probe = find_probe("speech_network_probe")
    described = json.loads(subprocess.run([probe, name, "--describe"], check=True,
                                          capture_output=True, text=True).stdout)
    frames = []
    for t in range(FRAMES):
        for spec in described["inputs"]:
            frames.append(time_slice(inputs[spec["name"]], t).astype("<f4").ravel())
    done = subprocess.run([probe, name], input=np.concatenate(frames).tobytes(),
                          capture_output=True, check=True)
    values = np.frombuffer(done.stdout, dtype="<f4")
    sizes = [int(np.prod(spec["shape"])) for spec in described["outputs"]]
    assert values.size == FRAMES * sum(sizes)
    per_frame = values.reshape(FRAMES, sum(sizes))
    outputs, at = {}, 0
    for spec, size in zip(described["outputs"], sizes):
        outputs[spec["name"]] = (per_frame[:, at:at + size], spec["shape"])
        at += size
    return outputs


def time_axis(shape):
    return list(shape).index(FRAMES)


def time_slice(array, t):
    return np.take(array, t, axis=time_axis(array.shape))


def stack_frames(frames, frame_shape, reference):
    """Our per-frame values back into the whole-sequence layout of `reference`."""
    axis = time_axis(reference.shape)
    shaped = frames.reshape([FRAMES] + [d for i, d in enumerate(frame_shape) if i != axis])
    return np.moveaxis(shaped, 0, axis)


@pytest.fixture(scope="module")
def features():
    rng = np.random.default_rng(20240519)
    # Normalised ERB features lie around [-1, 1]; complex features are unit-normalised.
    return {
        "feat_erb": rng.uniform(-1.2, 0.6, (1, 1, FRAMES, 32)).astype(np.float32),
        "feat_spec": rng.normal(0.0, 1.0, (1, 2, FRAMES, 96)).astype(np.float32),
    }


@pytest.fixture(scope="module")
def encoded(features):
    enc = session("enc")
    names = [o.name for o in enc.get_outputs()]
    return dict(zip(names, enc.run(None, features)))


def check(name, inputs, reference):
    ours = run_probe(name, inputs)
    for output, expected in reference.items():
        frames, frame_shape = ours[output]
        got = stack_frames(frames, frame_shape, expected)
        np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-4,
                                   err_msg=f"{name} output {output}")


def test_encoder_matches_onnxruntime(features, encoded):
    check("enc", features, encoded)


def test_erb_decoder_matches_onnxruntime(encoded):
    inputs = {k: encoded[k] for k in ("emb", "e3", "e2", "e1", "e0")}
    (mask,) = session("erb_dec").run(None, inputs)
    check("erb_dec", inputs, {"m": mask})


def test_df_decoder_matches_onnxruntime(encoded):
    inputs = {k: encoded[k] for k in ("emb", "c0")}
    coefs = session("df_dec").run(["coefs"], inputs)[0]
    check("df_dec", inputs, {"coefs": coefs})

