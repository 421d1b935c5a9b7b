"""The voice call demo (scripts/voice_call.py) run as a user runs it, with a
short sentence: every figure it prints must be in range, and its WAV files
must hold what it says."""

import pathlib
import re
import subprocess
import sys
import wave

ROOT = pathlib.Path(__file__).resolve().parent.parent
SENTENCE = "The quick brown fox jumps over the lazy dog."

# What each figure must read; the named groups are checked below.
ROWS = {
    "speaker": r"joined in (?P<join>[\d.]+) s as peer (?P<peer>\d+), through the gateway",
    "listener": r"joined in (?P<join>[\d.]+) s as peer (?P<peer>\d+), straight to the room server",
    "encryption": r"speaker sees the listener Encrypted, listener sees the speaker Encrypted",
    "packets": r"sent (?P<sent>\d+), received (?P<received>\d+), lost (?P<lost>\d+)",
    "correlation": r"(?P<correlation>[\d.]+) between the heard and the clean speech's envelopes",
    "noise removed": r"(?P<removed>[\d.]+) dB in the pauses between words",
    "delay": r"(?P<delay>\d+) ms mouth to ear \(cross-correlation\)",
    "said": r"(?P<seconds>[\d.]+) s of speech in white noise 10 dB below it, 20 ms blocks in real time",
}


def rows_of(output: str) -> dict[str, str]:
    rows = {}
    for line in output.splitlines():
        if match := re.fullmatch(r"  (\S[\w ]*?) {2,}(.+)", line):
            rows[match[1]] = match[2]
    return rows


def read_wav(path: pathlib.Path) -> tuple[int, int, int]:
    with wave.open(str(path)) as file:
        return file.getframerate(), file.getnchannels(), file.getnframes()


def test_the_demo_call_prints_figures_in_range(tmp_path):
    run = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "voice_call.py"), "--text", SENTENCE, "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=300,
    )
    assert run.returncode == 0, run.stderr
    rows = rows_of(run.stdout)
    figures = {}
    for label, pattern in ROWS.items():
        assert label in rows, run.stdout
        match = re.fullmatch(pattern, rows[label])
        assert match, f"{label}: {rows[label]!r}"
        figures[label] = {name: float(value) for name, value in match.groupdict().items()}

    assert figures["speaker"]["peer"] != figures["listener"]["peer"]
    assert figures["speaker"]["join"] < 20 and figures["listener"]["join"] < 20
    packets = figures["packets"]
    assert packets["sent"] > 50 and packets["received"] == packets["sent"] and packets["lost"] == 0
    assert figures["correlation"]["correlation"] > 0.8
    assert figures["noise removed"]["removed"] > 10
    # Voice activity detection holds 40 ms, voice isolation 30 ms, the frame
    # 20 ms and the jitter buffer at least one more: never below 110 ms.
    assert 110 < figures["delay"]["delay"] < 400

    seconds = figures["said"]["seconds"]
    rate, channels, frames = read_wav(tmp_path / "said.wav")
    assert (rate, channels) == (48000, 1) and abs(frames / rate - seconds) < 0.05
    rate, channels, frames = read_wav(tmp_path / "heard.wav")
    assert (rate, channels) == (48000, 1) and frames / rate > seconds
    assert f"{tmp_path / 'heard.wav'}: what the listener heard" in rows["recordings"]
