"""The speech enhancer on the stored model against a numpy model of the same
algorithm that runs the original ONNX networks with onnxruntime
(speech_reference.py)."""

import numpy as np
import pytest

import audio_support
from speech_reference import Reference, Settings

HOP = 480


@pytest.fixture(scope="module")
def reference():
    pytest.importorskip("onnxruntime")
    return Reference()


@pytest.fixture(scope="module")
def speech():
    s = audio_support.speech("The quick brown fox jumps over the lazy dog. Seven people waited outside.")
    return s[: len(s) // HOP * HOP]


def noisy(speech, seed, snr_db=5.0):
    rng = np.random.default_rng(seed)
    n = rng.standard_normal(len(speech))
    n *= np.sqrt(np.mean(speech.astype(np.float64) ** 2) / np.mean(n**2) / 10 ** (snr_db / 10))
    return (speech + n).astype(np.float32)


def enhance(json_probe, tmp_path, signal, **settings):
    src, dst = tmp_path / "in.f32", tmp_path / "out.f32"
    signal.astype(np.float32).tofile(src)
    reply = json_probe("speech_enhancer_probe")(input=str(src), output=str(dst), **settings)
    return np.fromfile(dst, np.float32), np.asarray(reply["lsnr"], np.float32)


def signals(speech):
    """Noisy speech, and clean speech, digital silence and noisy speech (the
    silence reads as clean and takes the quiet-hop shortcut, after which
    every network has skipped hops)."""
    a = noisy(speech, 1)
    b = np.concatenate([speech[: 100 * HOP], np.zeros(40 * HOP, np.float32), a[100 * HOP : 200 * HOP]])
    return {"speech in noise": a, "with silence": b}


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"atten_lim_db": 12.0, "post_filter": True},
    ],
    ids=["defaults", "limit 12 dB, post-filter"],
)
def test_enhancer_equals_the_reference(json_probe, tmp_path, reference, speech, settings):
    for name, x in signals(speech).items():
        y, lsnr = enhance(json_probe, tmp_path, x, **settings)
        want, records = reference.process(x, Settings(**settings))
        want_lsnr = np.asarray([-15.0 if r.silent else r.lsnr for r in records], np.float32)
        assert len(y) == len(want), name
        np.testing.assert_allclose(lsnr, want_lsnr, atol=1e-3, err_msg=name)
        # Measured: 2e-6 at most, from float32 against float64 arithmetic.
        err = np.abs(y - want)
        assert err.max() < 2e-5, (name, float(err.max()), int(err.argmax()))
        if name == "with silence":
            assert any(r.silent for r in records)
