"""A voice call through ravo_voice, end to end, with the figures a user wants.

Two connection pools join one room, each with a RavoCipher of one shared
password: the speaker through the gateway, the listener straight to the room
server. The speaker says a few sentences (espeak-ng) over background noise,
in real time, 20 ms at a time, through a RavoEncoder whose pipeline holds
voice isolation, the audio processing module and voice activity detection,
and sends each packet as a datagram. The listener decodes what arrives with
one RavoDecoder per remote peer, plays it out on its own 20 ms clock and
writes what it heard to a WAV file. It prints each side's join as it happens
and the packets sent and received every few seconds of the call; at the end,
the encryption status each side sees, the packets, how the listener's
jitter buffer played them out, how closely the listener's audio follows the
clean speech, the noise removed and the mouth-to-ear delay.

Without --server the call goes through the local room server and gateway of
tests/room_server, whose certificate comes from a throwaway test CA: only
there is the room server's certificate left unchecked ("__internal").

    python scripts/voice_call.py [--text TEXT] [--out DIR]
    python scripts/voice_call.py --server URL --token TOKEN [--token TOKEN]
    python scripts/voice_call.py --server URL --authorization JSON [--authorization JSON]

With a real server, a second --token or --authorization is the listener's;
with one, both sides use it. Needs ravo_voice installed (pip install .).
scripts/demo installs it and runs this, so --help names scripts/demo.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import itertools
import json
import math
import os
import pathlib
import secrets
import signal
import sys
import tempfile
import time
import urllib.parse
import wave
from dataclasses import dataclass
from typing import Awaitable, Callable, Optional

SPEECH = (
    "Hello, can you hear me? I am calling from a busy room, with a fan running right beside me. "
    "The quick brown fox jumps over the lazy dog. "
    "If my voice comes through clearly and the noise is gone, the call works."
)
PROG = "scripts/demo"


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        self.exit(2, f"{self.prog}: {message} (--help lists the options)\n")


def gateway_url(text: str) -> str:
    """--server's type: a URL join_room can use, which puts "https://" in
    front of one that names no scheme. The module checks it whole; this
    catches what is plainly no URL before the set-up and the build."""
    url = text if "://" in text else "https://" + text
    try:
        parts = urllib.parse.urlsplit(url)
        host, _ = parts.hostname, parts.port  # the port's ValueError when it is no number from 0 to 65535
    except ValueError:
        host = None
    if not host or any(char.isspace() or not char.isprintable() for char in url):
        raise argparse.ArgumentTypeError(f"a gateway URL such as https://gateway.example/rpc, not {text!r}")
    return text


def authorization_json(text: str) -> str:
    """--authorization's type: JSON text, as join_room takes it."""
    try:
        json.loads(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"join_room's authorization JSON, not {text!r} ({error})") from None
    return text


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = Parser(prog=PROG, description=__doc__.split("\n\n")[0])
    parser.add_argument("--text", default=SPEECH, help="what the speaker says")
    parser.add_argument("--out", default=None, metavar="DIR",
                        help="directory for heard.wav and said.wav, relative to where you run it "
                             "(default: a new temporary one)")
    real = parser.add_argument_group("a real room server instead of the local one")
    real.add_argument("--server", metavar="URL", type=gateway_url, help="the gateway URL join_room is given")
    credentials = real.add_mutually_exclusive_group()
    credentials.add_argument("--token", action="append", default=[],
                             help="access token; given twice, the speaker's, then the listener's "
                                  "(given once, both sides use it)")
    credentials.add_argument("--authorization", action="append", default=[], metavar="JSON", type=authorization_json,
                             help="join_room's authorization JSON; given twice, the speaker's, then the "
                                  "listener's (given once, both sides use it)")
    args = parser.parse_args(argv)
    if not args.text.strip():
        parser.error("--text is empty: the speaker has nothing to say")
    given = args.token or args.authorization
    if args.server and not given:
        parser.error("--server goes with --token or --authorization")
    if given and not args.server:
        parser.error(f"{'--token' if args.token else '--authorization'} goes with --server")
    if len(given) > 2:
        parser.error("at most two --token or --authorization: the speaker's and the listener's")
    if args.out == "":
        # Not the current directory, as an empty path would be taken for.
        parser.error("--out is empty: name a directory for the recordings")
    if args.out is not None:
        # Now, not when the recordings are written, after the whole call.
        if unusable := unwritable(pathlib.Path(args.out)):
            parser.error(f"--out {args.out}: {unusable}")
        args.out = pathlib.Path(os.path.abspath(args.out))
    return args


def unwritable(directory: pathlib.Path) -> Optional[str]:
    """Why the recordings could not be written to `directory`, or None.
    What is made here to find out goes again: the directory is made only
    for a call that takes place."""
    made = [path for path in (directory, *directory.parents) if not os.path.lexists(path)]
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        return f"cannot make the directory: {error.strerror or error}"
    finally:
        for path in made:  # the deepest first
            with contextlib.suppress(OSError):
                path.rmdir()
    # One made here could be written to; of one that was there, the kernel
    # knows (root may write where the mode says no, nobody in /proc/sys).
    if not made and not os.access(directory, os.W_OK | os.X_OK):
        return "cannot write to the directory"
    return None


if __name__ == "__main__":
    # The usage and the refusals need the standard library alone, so they
    # come before the imports below; scripts/demo checks the arguments so
    # before its set-up and build.
    parse_args(None)
    if os.environ.get("RAVO_CHECK_ARGUMENTS") == "1":
        sys.exit(0)

import numpy as np  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from audio_support import delay_of, envelope_match, noise, noise_removed_db, read_datagram, speech  # noqa: E402

RATE = 48000
BLOCK = RATE // 50  # 20 ms of mono samples
BLOCK_SECONDS = BLOCK / RATE
TICKS_PER_BLOCK = 1800  # of the media clock (90 kHz) in a packet's timestamp
NOISE_DB = 10.0  # white noise this far below the speech
PAUSE_SECONDS = 0.5  # noise alone before and after the speech
# The listener's 20 ms clock runs half a block behind the speaker's: the
# mean offset between a microphone's clock and a loudspeaker's that run free.
PLAYOUT_PHASE = BLOCK // 2
TAIL_BLOCKS = 25  # played out after the speech, longer than the whole delay
TIMEOUT = 20.0  # for joins, for the peers to meet and for the last packets
PROGRESS_SECONDS = 3.0  # between two lines of packets so far during the call


class NothingToSpeak(Exception):
    """Text of which espeak-ng makes only silence: punctuation alone, say."""


def what_is_said(text: str) -> tuple[np.ndarray, np.ndarray]:
    """Clean speech with pauses around it, and the same in noise, whole blocks."""
    voice = speech(text, RATE)
    if not voice.any():
        raise NothingToSpeak(f"--text {text!r} has nothing to speak: espeak-ng makes only silence of it")
    level = np.sqrt(np.mean(np.square(voice, dtype=np.float64))) / 10 ** (NOISE_DB / 20)
    pause = int(PAUSE_SECONDS * RATE)
    clean = np.pad(voice, (pause, pause + -(len(voice) + 2 * pause) % BLOCK)).astype(np.float32)
    noisy = (clean + level * noise(len(clean), "white", seed=1)).astype(np.float32)
    return clean, noisy


def said_or_refused(text: str) -> tuple[np.ndarray, np.ndarray]:
    """what_is_said(text), or the one line refusing text with nothing to
    speak, as the arguments are refused: a call of silence would send
    nothing and measure nothing."""
    try:
        return what_is_said(text)
    except NothingToSpeak as refusal:
        Parser(prog=PROG).error(str(refusal))


if __name__ == "__main__" and os.environ.get("RAVO_CHECK_ARGUMENTS") == "2":
    # What espeak-ng makes of the text needs the set-up (espeak-ng, numpy)
    # but not the module: scripts/demo checks it so before its build.
    said_or_refused(parse_args(None).text)
    sys.exit(0)

from ravo_voice import (  # noqa: E402
    RavoApmConfig,
    RavoAudioDecoderConfig,
    RavoAudioEncoderConfig,
    RavoCipher,
    RavoConnectionPool,
    RavoCryptoPeerStatus,
    RavoDecoder,
    RavoEncoder,
    RavoError,
    RavoNoiseSuppressionLevel,
    RavoVadConfig,
    RavoViConfig,
)
from room_server.api_fixtures import INSECURE, ApiServer, next_event  # noqa: E402


@dataclass
class Join:
    """One side's way into the room: join_room's arguments."""

    gateway: str
    arguments: dict
    route: str = ""  # how it gets there, for the report


async def sleep_until(deadline: float) -> None:
    loop = asyncio.get_running_loop()
    await asyncio.sleep(max(0.0, deadline - loop.time()))


class Peer:
    """One side of the call: its pool, cipher and room."""

    def __init__(self, name: str, pool: RavoConnectionPool, join: Join, password: str):
        self.name, self.pool, self.join = name, pool, join
        self.cipher = RavoCipher(password)
        self.room = None
        self.peer_id = 0
        self.join_seconds = 0.0
        self.status = RavoCryptoPeerStatus.Unknown  # of the other peer, seen at the end of the call
        # CPU time of this side's own calls on the event loop's thread:
        # audio classes and sending.
        self.work_seconds = 0.0

    async def enter(self, joined: Callable[["Peer"], None] = lambda peer: None) -> None:
        """Joins the room; `joined` is told as soon as this side is in."""
        started = time.perf_counter()
        self.room = self.pool.join_room(self.join.gateway, cipher=self.cipher, **self.join.arguments)
        try:
            self.peer_id, _, _ = await asyncio.wait_for(self.room.joined(), TIMEOUT)
        except asyncio.TimeoutError:
            raise RuntimeError(f"the {self.name} did not get into the room in {TIMEOUT:.0f} s; "
                               f"last status: {await self.last_status()}") from None
        self.join_seconds = time.perf_counter() - started
        joined(self)

    async def last_status(self) -> str:
        """The message of the latest status change the room reported."""
        last = "none"
        events = self.room.rpcs()
        try:
            while True:
                event = await asyncio.wait_for(events.__anext__(), 0.1)
                if "RoomStatusChanged" in event:
                    last = "{status}, {message}".format(**event["RoomStatusChanged"])
        except (asyncio.TimeoutError, StopAsyncIteration):
            return last

    async def meet(self, other: "Peer") -> None:
        """Waits until the other peer is in the room and its key is known."""
        try:
            await next_event(self.room.rpcs(), "PeerJoined", TIMEOUT, lambda body: body["peer_id"] == other.peer_id)
        except asyncio.TimeoutError:
            raise RuntimeError(f"the {self.name} never saw the {other.name} join the room") from None
        deadline = time.monotonic() + TIMEOUT
        while self.status_of(other) != RavoCryptoPeerStatus.Encrypted and time.monotonic() < deadline:
            await asyncio.sleep(0.02)

    def status_of(self, other: "Peer") -> RavoCryptoPeerStatus:
        return self.cipher.peer_status(other.peer_id)


# The speaker's effects in pipeline order, each inserted by (pipeline, index):
# voice isolation cleans the speech, the audio processing module takes out
# rumble and what noise is left, and voice activity detection keeps the
# pauses off the network.
EFFECTS = {
    "voice isolation": lambda pipeline, index: pipeline.insert_vi(index, RavoViConfig()),
    "APM": lambda pipeline, index: pipeline.insert_apm(index, RATE, False, RavoApmConfig(
        high_pass_filter=True, noise_suppression_level=RavoNoiseSuppressionLevel.Moderate)),
    "VAD": lambda pipeline, index: pipeline.insert_vad(index, RavoVadConfig()),
}


def voice_encoder(effects=EFFECTS.values()) -> RavoEncoder:
    encoder = RavoEncoder(RavoAudioEncoderConfig())
    pipeline = encoder.pipeline
    for index, insert in enumerate(effects):
        insert(pipeline, index)
    return encoder


class Speaker(Peer):
    def __init__(self, *args, effects=EFFECTS.values()):
        super().__init__(*args)
        self.encoder = voice_encoder(effects)
        self.sent: list[tuple[float, bytes]] = []  # (loop time, datagram) of each packet
        self.first_block = 0  # the block at whose end the first packet left

    async def speak(self, samples: np.ndarray, start: float) -> None:
        """Block n is all spoken at start + (n + 1) x 20 ms; only then can it go."""
        loop = asyncio.get_running_loop()
        for n in range(len(samples) // BLOCK):
            await sleep_until(start + (n + 1) * BLOCK_SECONDS)
            began = time.thread_time()
            self.encoder.push(samples[n * BLOCK : (n + 1) * BLOCK].tolist())
            while (packet := self.encoder.pop()) is not None:
                if not self.sent:
                    self.first_block = n
                self.room.send_datagram(packet[0])
                self.sent.append((loop.time(), packet[0]))
            self.work_seconds += time.thread_time() - began


class Listener(Peer):
    def __init__(self, *args):
        super().__init__(*args)
        self.decoders: dict[int, RavoDecoder] = {}  # one per remote peer
        self.received: list[tuple[float, bytes]] = []  # the speaker's datagrams as they came
        self.blocks: list[np.ndarray] = []
        self.played_packets: list[Optional[int]] = []  # per pop: the sequence number of the speaker's packet it played
        self.playout: dict[str, int] = {}  # the speaker's jitter buffer's counters after the last pop

    async def receive(self, speaker: Peer) -> None:
        loop = asyncio.get_running_loop()
        async for datagram in self.room.datagrams():
            began = time.thread_time()
            decoder = self.decoders.get(datagram.peer_id)
            if decoder is None:
                decoder = self.decoders[datagram.peer_id] = RavoDecoder(RavoAudioDecoderConfig())
            try:
                decoder.push(datagram.data)
            except RavoError:  # no audio in it: nothing to play
                continue
            finally:
                self.work_seconds += time.thread_time() - began
            if datagram.peer_id == speaker.peer_id:
                self.received.append((loop.time(), datagram.data))

    async def play(self, speaker: Peer, start: float, count: int) -> None:
        """Plays `count` blocks, one every 20 ms from start + PLAYOUT_PHASE."""
        for m in range(count):
            await sleep_until(start + (PLAYOUT_PHASE + m * BLOCK) / RATE)
            began = time.thread_time()
            self.blocks.append(self.mix())
            self.work_seconds += time.thread_time() - began
            self.note_played(speaker)

    def note_played(self, speaker: Peer) -> None:
        decoder = self.decoders.get(speaker.peer_id)
        state = decoder.dump()["decoder"] if decoder else {"jitter_buffer": {}}
        counters = state["jitter_buffer"]
        played = counters.get("packets_processed", 0) > self.playout.get("packets_processed", 0)
        self.played_packets.append(state["sequence_number"] % 2**32 if played else None)
        self.playout = counters

    def mix(self) -> np.ndarray:
        mixed = np.zeros(BLOCK, dtype=np.float32)
        for decoder in self.decoders.values():
            mixed += np.asarray(decoder.pop(BLOCK)[0], dtype=np.float32)
        return mixed

    def heard(self) -> np.ndarray:
        """What was played, on the speaker's time line (index 0 is `start`)."""
        return np.concatenate([np.zeros(PLAYOUT_PHASE, dtype=np.float32), *self.blocks])


async def both(*steps: Awaitable[None]) -> None:
    """Runs the steps together; when one fails, the others are cancelled and
    awaited, so that no error of theirs is left for asyncio.run to report."""
    tasks = [asyncio.ensure_future(step) for step in steps]
    try:
        await asyncio.gather(*tasks)
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


async def connect(speaker: Speaker, listener: Listener, joined: Callable[[Peer], None] = lambda peer: None) -> None:
    await both(speaker.enter(joined), listener.enter(joined))
    await both(speaker.meet(listener), listener.meet(speaker))


async def talk(speaker: Speaker, listener: Listener, said: np.ndarray) -> float:
    """The speaker says `said` in real time and the listener plays it out;
    returns the loop time at which the first sample was said."""
    start = asyncio.get_running_loop().time() + 0.1
    receiving = asyncio.create_task(listener.receive(speaker))
    try:
        blocks = len(said) // BLOCK
        await asyncio.gather(speaker.speak(said, start), listener.play(speaker, start, blocks + TAIL_BLOCKS))
        deadline = time.monotonic() + TIMEOUT
        while len(listener.received) < len(speaker.sent) and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
    finally:
        receiving.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await receiving
    return start


async def show_progress(speaker: Speaker, listener: Listener) -> None:
    """The packets so far, every PROGRESS_SECONDS from now on."""
    start = asyncio.get_running_loop().time()
    for n in itertools.count(1):
        await sleep_until(start + n * PROGRESS_SECONDS)
        show([(f"at {n * PROGRESS_SECONDS:.0f} s", f"sent {len(speaker.sent)}, received {len(listener.received)}")])


@dataclass
class Figures:
    delay_ms: float
    correlation: float
    noise_removed_db: float
    played: int  # blocks played from the speaker's packets
    concealed: int  # blocks made up for packets not there in time
    dropped: int  # packets left out to shorten the jitter buffer


def placed(speaker: Speaker, listener: Listener) -> tuple[np.ndarray, list[int]]:
    """The blocks the listener played from the speaker's packets, each where
    its packet's timestamp puts it on the speaker's time line (index 0 is
    `start`, the first packet at the block it left after), and how late each
    was played against that place, in samples. Placed so, the speech is
    compared whole however the playout went: a busy machine that holds up
    packets or pops for a moment makes the jitter buffer conceal blocks,
    re-anchor and drop packets to catch up, which shifts the rest of the
    speech in what was heard."""
    timestamps = {(packet := read_datagram(data))["seq"] % 2**32: packet["ts"] for _, data in speaker.sent}
    if not timestamps:
        return np.zeros(0, dtype=np.float32), []
    first = next(iter(timestamps.values()))  # the first packet sent
    where = {seq: speaker.first_block + (ts - first) % 2**32 // TICKS_PER_BLOCK for seq, ts in timestamps.items()}
    played = [(pop, where[seq]) for pop, seq in enumerate(listener.played_packets) if seq in where]
    out = np.zeros((max(where.values()) + 1) * BLOCK, dtype=np.float32)
    for pop, block in played:
        out[block * BLOCK : (block + 1) * BLOCK] = listener.blocks[pop]
    return out, [PLAYOUT_PHASE + (pop - block) * BLOCK for pop, block in played]


def measure(clean: np.ndarray, noisy: np.ndarray, speaker: Speaker, listener: Listener) -> Figures:
    counters = listener.playout
    playout = {"played": counters.get("audio_voice", 0), "concealed": counters.get("audio_lost", 0),
               "dropped": counters.get("audio_voice_accelerated", 0)}
    speech, lateness = placed(speaker, listener)
    if not lateness:
        return Figures(delay_ms=math.nan, correlation=math.nan, noise_removed_db=math.nan, **playout)
    lag = delay_of(clean, speech)  # what the effects and the codec add
    aligned = speech[lag:]
    return Figures(
        # A stall delays the blocks after it until the jitter buffer has
        # caught up, which the playout row shows: the least is the call's own.
        delay_ms=(lag + min(lateness)) * 1000 / RATE,
        correlation=envelope_match(clean, RATE, aligned, RATE, max_lag=1),
        noise_removed_db=noise_removed_db(clean, noisy, aligned, RATE),
        **playout,
    )


def write_wav(path: pathlib.Path, samples: np.ndarray) -> None:
    pcm = (np.clip(samples, -1.0, 1.0) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as file:
        file.setnchannels(1)
        file.setsampwidth(2)
        file.setframerate(RATE)
        file.writeframes(pcm.tobytes())


def status_name(status: RavoCryptoPeerStatus) -> str:
    return repr(status).split(".", 1)[1]


def show(rows: list[tuple[str, str]]) -> None:
    for label, text in rows:
        say(f"  {label:14} {text}")


def say(line: str) -> None:
    """Prints a line as it happens. With no reader left (`scripts/demo |
    head`), the call ends as on Ctrl-C, and the program then as a Unix tool
    does: quietly, by SIGPIPE."""
    try:
        print(line, flush=True)
    except BrokenPipeError:
        # What is left to print goes nowhere, the flush at exit included.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        stop_as_ctrl_c(signal.SIGPIPE, None)


def join_row(peer: Peer) -> tuple[str, str]:
    return peer.name, f"joined in {peer.join_seconds:.2f} s as peer {peer.peer_id}{peer.join.route}"


def report(speaker: Speaker, listener: Listener, figures: Figures, out: pathlib.Path) -> None:
    lost = len(speaker.sent) - len(listener.received)
    rows = [
        ("encryption", f"speaker sees the listener {status_name(speaker.status)}, "
                       f"listener sees the speaker {status_name(listener.status)}"),
        ("packets", f"sent {len(speaker.sent)}, received {len(listener.received)}, lost {lost}"),
        ("playout", f"{figures.played} blocks played from packets, {figures.concealed} concealed, "
                    f"{figures.dropped} packets dropped to catch up"),
        *([("correlation", "none measured: no packet was played")] if np.isnan(figures.delay_ms) else [
            ("correlation", f"{figures.correlation:.3f} between the heard and the clean speech's envelopes"),
            ("", "each played block compared at its packet's time, wherever the playout put it"),
            ("noise removed", "none measured: no pause between words was sent" if np.isnan(figures.noise_removed_db)
                              else f"{figures.noise_removed_db:.1f} dB in the pauses between words"),
            ("delay", f"{figures.delay_ms:.0f} ms mouth to ear (cross-correlation; the least of the blocks played)"),
        ]),
        ("recordings", f"{out / 'heard.wav'}: what the listener heard"),
        ("", f"{out / 'said.wav'}: what the speaker's microphone took in"),
    ]
    show(rows)


def remote_joins(args: argparse.Namespace) -> tuple[Join, Join]:
    def join(n: int, name: str) -> Join:
        if args.token:
            token = args.token[min(n, len(args.token) - 1)]
            return Join(args.server, {"token": token, "user_data": {"name": name}})
        return Join(args.server, {"authorization": args.authorization[min(n, len(args.authorization) - 1)]})

    return join(0, "speaker"), join(1, "listener")


def local_joins(server: ApiServer) -> tuple[Join, Join]:
    room = "voice-call"
    speaker = Join(server.gateway, {"token": server.gateway_token(rid=room, uid="speaker"), "parameters": INSECURE,
                                    "user_data": {"name": "speaker"}}, ", through the gateway")
    listener = Join(server.gateway, {"authorization": server.direct(rid=room, user_data={"name": "listener"})},
                    ", straight to the room server")
    return speaker, listener


async def run(joins: tuple[Join, Join], noisy: np.ndarray, header: list[tuple[str, str]],
              said: list[tuple[str, str]]) -> tuple[Speaker, Listener]:
    # One random password for both sides, made for this call alone.
    password = secrets.token_urlsafe(16)
    in_room: list[Peer] = []

    def joined(peer: Peer) -> None:
        # Only a call that has begun says what it is about: a join that fails
        # before either side is in prints nothing but the failure.
        if not in_room:
            say("Voice call through ravo_voice")
            show(header)
        in_room.append(peer)
        show([join_row(peer)])

    async with RavoConnectionPool() as speaker_pool, RavoConnectionPool() as listener_pool:
        speaker = Speaker("speaker", speaker_pool, joins[0], password)
        listener = Listener("listener", listener_pool, joins[1], password)
        await connect(speaker, listener, joined)
        show(said)
        progress = asyncio.create_task(show_progress(speaker, listener))
        try:
            await talk(speaker, listener, noisy)
        finally:
            progress.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await progress
        # Read while both are in the room: a room that closes forgets its
        # peers' keys.
        speaker.status, listener.status = speaker.status_of(listener), listener.status_of(speaker)
    return speaker, listener


def call(args: argparse.Namespace) -> int:
    clean, noisy = said_or_refused(args.text)
    with contextlib.ExitStack() as stack:
        if args.server:
            joins = remote_joins(args)
            header = [("room server", f"{args.server} (certificates verified)")]
        else:
            # Its stdin is a pipe from here: should this process end unasked
            # (SIGKILL), the server stops and removes its directory itself.
            server = ApiServer(pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory())), "--end-with-stdin")
            stack.callback(server.stop)
            joins = local_joins(server)
            header = [("room server", f"local, {server.address}, gateway {server.gateway}"),
                      ("", 'its certificate is from a test CA: left unchecked ("__internal") for this server only')]
        said = [("said", f"{len(clean) / RATE:.1f} s of speech in white noise {NOISE_DB:.0f} dB below it, "
                         "20 ms blocks in real time"),
                ("", "through voice isolation, APM (high-pass filter, noise suppression) and VAD")]
        try:
            speaker, listener = asyncio.run(run(joins, noisy, header, said))
        except (RavoError, RuntimeError, asyncio.TimeoutError) as error:
            print(f"voice call failed: {error or 'no answer in time'}", file=sys.stderr)
            return 1
    # A folder is made only for a call that took place.
    out = args.out or pathlib.Path(tempfile.mkdtemp(prefix="ravo_call_"))
    out.mkdir(parents=True, exist_ok=True)
    write_wav(out / "heard.wav", listener.heard())
    write_wav(out / "said.wav", noisy)
    report(speaker, listener, measure(clean, noisy, speaker, listener), out)
    return 0


# The first signal that stopped the call, SIGPIPE for a reader of stdout that
# has gone; None for Ctrl-C, whose handler while the call runs is asyncio.run's.
stopped_by: Optional[signal.Signals] = None


def stop_as_ctrl_c(signum: int, frame) -> None:
    """SIGTERM's and SIGHUP's handler: what Ctrl-C does, so that the local
    room server stops and its keys go. While the call runs, SIGINT's handler is
    asyncio.run's, which cancels the call; elsewhere, or with SIGINT ignored
    as in a background job, KeyboardInterrupt."""
    global stopped_by
    stopped_by = stopped_by or signal.Signals(signum)
    handler = signal.getsignal(signal.SIGINT)
    (handler if callable(handler) else signal.default_int_handler)(signal.SIGINT, frame)


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    # SIGHUP too: a closed terminal must not leave the room server running.
    # One ignored stays so, as nohup wants.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, stop_as_ctrl_c)
    try:
        return call(args)
    except KeyboardInterrupt:
        # asyncio.run has cancelled the call and left the room by then.
        if stopped_by == signal.SIGPIPE:
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            signal.raise_signal(signal.SIGPIPE)
        with contextlib.suppress(OSError):  # a terminal closed meanwhile
            print("voice call interrupted", file=sys.stderr)
        # As a shell reports a program that the signal ended.
        return 128 + (stopped_by or signal.SIGINT)


if __name__ == "__main__":
    sys.exit(main())
