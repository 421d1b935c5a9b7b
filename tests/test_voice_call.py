"""The voice call demo (scripts/voice_call.py) run as a user runs it, with a
short sentence: every figure it prints must be in range and its WAV files
must hold what it says, where --out names from the caller's directory; a
server named on the command line is joined with its certificate checked, or
as the authorizations given say; a call that fails or is interrupted
(Ctrl-C, SIGTERM, SIGHUP) says so in one line and leaves nothing behind, its
local room server stopped; one whose stdout has no reader left ends quietly
the same way, and one killed leaves a room server that stops by itself and
takes its key with it."""

import contextlib
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import time
import types
import wave

import msgpack
import numpy as np
import pytest

from conftest import SIGNALS_DEFAULT
from room_server.api_fixtures import api_server, api_servers  # noqa: F401

ROOT = pathlib.Path(__file__).resolve().parent.parent
SENTENCE = "The quick brown fox jumps over the lazy dog."

# What each figure must read; the named groups are the figures.
ROWS = {
    "speaker": r"joined in (?P<join>[\d.]+) s as peer (?P<peer>\d+)(?P<route>, .+)?",
    "listener": r"joined in (?P<join>[\d.]+) s as peer (?P<peer>\d+)(?P<route>, .+)?",
    "encryption": r"speaker sees the listener (?P<speaker>\w+), listener sees the speaker (?P<listener>\w+)",
    "packets": r"sent (?P<sent>\d+), received (?P<received>\d+), lost (?P<lost>\d+)",
    "playout": r"(?P<played>\d+) blocks played from packets, (?P<concealed>\d+) concealed, "
               r"(?P<dropped>\d+) packets dropped to catch up",
    "correlation": r"(?P<correlation>[\d.]+) between the heard and the clean speech's envelopes",
    "noise removed": r"(?P<removed>[\d.]+) dB in the pauses between words",
    "delay": r"(?P<delay>\d+) ms mouth to ear \(cross-correlation; the least of the blocks played\)",
    "said": r"(?P<seconds>[\d.]+) s of speech in white noise 10 dB below it, 20 ms blocks in real time",
}


def voice_call(*args: str, tmp: pathlib.Path = None, cwd: pathlib.Path = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "voice_call.py"), *args],
                          capture_output=True, text=True, timeout=300, env=temp_env(tmp), cwd=cwd)


def temp_env(tmp: pathlib.Path = None) -> dict:
    """The environment, with the temporary directory `tmp` when given.

    espeak-ng's sound library makes a runtime directory in TMPDIR whenever the
    one it made last is gone; it is kept out of `tmp`, which must stay empty.
    """
    if tmp is None:
        return None
    return {**os.environ, "TMPDIR": str(tmp), "PULSE_RUNTIME_PATH": str(tmp.parent / "pulse-runtime")}


def figures_of(output: str) -> dict[str, dict]:
    """Each row's figures: the first line of every label, read with ROWS."""
    rows = {}
    for line in output.splitlines():
        if (match := re.fullmatch(r"  (\S[\w ]*?) {2,}(.+)", line)) and match[1] not in rows:
            rows[match[1]] = match[2]
    figures = {}
    for label, pattern in ROWS.items():
        assert label in rows, output
        match = re.fullmatch(pattern, rows[label])
        assert match, f"{label}: {rows[label]!r}"
        figures[label] = match.groupdict()
    return figures


def check_the_call(figures: dict[str, dict]) -> None:
    assert figures["speaker"]["peer"] != figures["listener"]["peer"]
    assert float(figures["speaker"]["join"]) < 20 and float(figures["listener"]["join"]) < 20
    assert figures["encryption"] == {"speaker": "Encrypted", "listener": "Encrypted"}
    packets = {name: int(value) for name, value in figures["packets"].items()}
    assert packets["sent"] > 50 and packets["received"] == packets["sent"] and packets["lost"] == 0
    # Not every packet need be played: a busy machine can stall the playout.
    assert 0 < int(figures["playout"]["played"]) <= packets["received"]
    assert float(figures["correlation"]["correlation"]) > 0.8
    assert float(figures["noise removed"]["removed"]) > 10
    # Voice activity detection holds 40 ms, voice isolation 30 ms, the frame
    # 20 ms and the jitter buffer at least one more: never below 110 ms.
    assert 110 < int(figures["delay"]["delay"]) < 400


def read_wav(path: pathlib.Path) -> tuple[int, int, float]:
    with wave.open(str(path)) as file:
        return file.getframerate(), file.getnchannels(), file.getnframes() / file.getframerate()


def test_the_demo_call_prints_figures_in_range(tmp_path):
    # --out from where the call is run, the paths printed whole.
    run = voice_call("--text", SENTENCE, "--out", "rec", cwd=tmp_path)
    out = tmp_path / "rec"
    assert run.returncode == 0, run.stderr
    figures = figures_of(run.stdout)
    check_the_call(figures)
    # As it happens: the joins before the call, the packets so far every 3 s
    # of it, the figures after it.
    rows = [match.groups() for line in run.stdout.splitlines()
            if (match := re.fullmatch(r"  (\S[\w ]*?) {2,}(.+)", line))]
    labels = [label for label, _ in rows]
    progress = [tuple(map(int, re.fullmatch(r"sent (\d+), received (\d+)", text).groups()))
                for label, text in rows if label.startswith("at ")]
    assert labels[0] == "room server" and sorted(labels[1:3]) == ["listener", "speaker"]
    ticks = [f"at {3 * n} s" for n in range(1, len(progress) + 1)]
    assert labels[3:5 + len(progress)] == ["said", *ticks, "encryption"]
    assert progress and all(0 < sent and received <= sent for sent, received in progress)
    assert progress[-1][0] <= int(figures["packets"]["sent"])
    assert figures["speaker"]["route"] == ", through the gateway"
    assert figures["listener"]["route"] == ", straight to the room server"
    assert '"__internal"' in run.stdout

    said = float(figures["said"]["seconds"])
    rate, channels, seconds = read_wav(out / "said.wav")
    assert (rate, channels) == (48000, 1) and abs(seconds - said) < 0.05
    rate, channels, seconds = read_wav(out / "heard.wav")
    assert (rate, channels) == (48000, 1) and seconds > said
    assert f"{out / 'heard.wav'}: what the listener heard" in run.stdout
    assert f"{out / 'said.wav'}: what the speaker's microphone took in" in run.stdout


def test_a_named_server_is_joined_with_its_certificate_checked(api_server, tmp_path):
    # The local server's certificate comes from a CA that nothing trusts. The
    # failed join is all there is to say: no header of a call that never
    # began, no folder for its recordings.
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    run = voice_call("--server", api_server.gateway, "--token", api_server.gateway_token(rid="call"),
                     "--text", "Hello.", tmp=tmp)
    assert run.returncode == 1
    assert re.fullmatch(r"voice call failed: failed to join room: failed to secure connection because invalid "
                        r"peer certificate: .+\n", run.stderr), run.stderr
    assert run.stdout == ""
    assert list(tmp.iterdir()) == []


@contextlib.contextmanager
def call_under_way(tmp_path: pathlib.Path, ignoring: list[str] = ()):
    """The call with its whole default text, in a session of its own, once
    it is on: (its process, its gateway's port). `ignoring` is put before its
    command line. Its process group is killed if it is still running at the
    end."""
    call = subprocess.Popen([*SIGNALS_DEFAULT, *ignoring, sys.executable, str(ROOT / "scripts" / "voice_call.py")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=temp_env(tmp_path),
                            start_new_session=True)
    try:
        said, gateway = "", None
        while not said.lstrip().startswith("said"):  # once the call is on
            said = call.stdout.readline()
            assert said, call.stderr.read()
            gateway = gateway or re.search(r"gateway http://localhost:(\d+)/", said)
        yield call, int(gateway[1])
    finally:
        if call.poll() is None:
            os.killpg(call.pid, signal.SIGKILL)


def assert_stopped(gateway: int) -> None:
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("localhost", gateway), timeout=10)


@pytest.mark.parametrize("ignoring, signals", [
    # As a terminal sends Ctrl-C: to the whole process group, the local room
    # server included.
    ([], [(os.killpg, signal.SIGINT)]),
    # As kill sends SIGTERM: to the call alone.
    ([], [(os.kill, signal.SIGTERM)]),
    # As a terminal that is closed sends SIGHUP: to the whole process group.
    ([], [(os.killpg, signal.SIGHUP)]),
    # As nohup starts it: the SIGHUP goes unheard, the SIGTERM after it ends the call.
    (["env", "--ignore-signal=HUP"], [(os.killpg, signal.SIGHUP), (os.kill, signal.SIGTERM)]),
], ids=["ctrl-c", "sigterm", "sighup", "sighup-ignored"])
def test_a_signal_ends_the_call_with_one_line_and_stops_the_room_server(tmp_path, ignoring, signals):
    with call_under_way(tmp_path, ignoring) as (call, gateway):
        for send, signum in signals:
            send(call.pid, signum)
        out, err = call.communicate(timeout=60)
    # The status a shell gives a program that the signal ended.
    assert (call.returncode, err) == (128 + signals[-1][1], "voice call interrupted\n")
    assert "Traceback" not in out
    assert list(tmp_path.iterdir()) == []
    assert_stopped(gateway)


def test_a_call_whose_stdout_has_no_reader_ends_quietly_and_stops_the_room_server(tmp_path):
    # As in `scripts/demo | head`, once head has gone: the next line, the
    # packets at 3 s, finds no reader.
    with call_under_way(tmp_path) as (call, gateway):
        call.stdout.close()
        _, err = call.communicate(timeout=60)
    assert (call.returncode, err) == (-signal.SIGPIPE, "")
    assert list(tmp_path.iterdir()) == []
    assert_stopped(gateway)


def children(pid: int) -> list[int]:
    found = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        with contextlib.suppress(OSError):
            if int(stat.read_text().rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(stat.parent.name))
    return found


def running(pid: int) -> bool:
    """Neither gone nor a zombie that nobody has reaped yet."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_a_killed_call_leaves_no_room_server_and_no_key_behind(tmp_path):
    # SIGKILL leaves the call no say: the room server stops by itself when
    # its stdin, the pipe from the call, ends.
    with call_under_way(tmp_path) as (call, _):
        server, = children(call.pid)
        try:
            call.kill()
            call.wait()
            deadline = time.monotonic() + 60
            while (running(server) or any(tmp_path.iterdir())) and time.monotonic() < deadline:
                time.sleep(0.1)
            assert not running(server)
            assert list(tmp_path.iterdir()) == []
        finally:
            if running(server):
                os.kill(server, signal.SIGKILL)


def test_a_named_server_is_joined_with_the_authorizations_given(api_server, tmp_path):
    # Taken verbatim, each with the join parameters it carries (here the
    # relaxed check that the test CA needs): one for each side.
    authorizations = [json.dumps(api_server.direct(rid="call", user_data={"name": name}))
                      for name in ("speaker", "listener")]
    run = voice_call("--server", "unused.example", "--authorization", authorizations[0],
                     "--authorization", authorizations[1], "--text", SENTENCE, "--out", str(tmp_path))
    assert run.returncode == 0, run.stderr
    check_the_call(figures_of(run.stdout))


def test_the_figures_of_a_call_whose_playout_stalled_are_those_of_what_was_played():
    # A busy machine holds up the packets for 0.4 s: the jitter buffer
    # conceals 20 blocks, plays the rest 20 blocks later, and drops one packet
    # in five until it has caught up. Compared as it was heard, the shifted
    # speech no longer matches (correlation 0.5); compared at the packets'
    # times, what was played matches whole.
    sys.path.insert(0, str(ROOT / "scripts"))
    import voice_call as call

    clean, noisy = call.what_is_said(SENTENCE)
    blocks = len(clean) // call.BLOCK
    codec = 2  # blocks of delay in the audio of each packet
    first = 3  # the first packet leaves after block 3 (the first is block 0)

    def datagram(block: int) -> bytes:
        content = {1: (7 + block) % 2**32, 2: (2**32 - 5 * 1800 + block * 1800) % 2**32, 4: b""}  # both wrap
        return b"\0" + b"".join(msgpack.packb(item) for item in (1, 2, [], content))

    def audio(block: int) -> np.ndarray:  # with the noise 40 dB down
        cleaned = clean + 0.01 * (noisy - clean)
        return cleaned[(block - codec) * call.BLOCK : (block - codec + 1) * call.BLOCK]

    played, late = [], 6
    for pop in range(blocks + 40):
        if 60 <= pop < 80:
            played.append(None)  # concealed
            continue
        late += 20 if pop == 80 else 0
        if pop > 80 and late > 6 and pop % 5 == 0:
            late -= 1  # a packet dropped to catch up
        played.append(pop - late if first <= pop - late < blocks else None)
    speaker = types.SimpleNamespace(sent=[(0.0, datagram(block)) for block in range(first, blocks)], first_block=first)
    listener = types.SimpleNamespace(
        played_packets=[None if block is None else (7 + block) % 2**32 for block in played],
        blocks=[np.zeros(call.BLOCK, np.float32) if block is None else audio(block) for block in played],
        playout={"audio_voice": 180, "audio_lost": 20, "audio_voice_accelerated": 20})
    figures = call.measure(clean, noisy, speaker, listener)
    assert figures.correlation > 0.9 and 35 < figures.noise_removed_db < 45
    assert figures.delay_ms == (codec * call.BLOCK + call.PLAYOUT_PHASE + 6 * call.BLOCK) * 1000 / call.RATE
    assert (figures.played, figures.concealed, figures.dropped) == (180, 20, 20)


def test_help_names_the_demo_and_the_credentials_given_twice():
    run = voice_call("--help")
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("usage: scripts/demo ")
    text = " ".join(run.stdout.split())
    for flag in ("--token TOKEN", "--authorization JSON"):
        assert re.search(re.escape(flag) + r" [^-]*given twice, the speaker's, then the listener's", text), text
