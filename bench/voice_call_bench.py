#!/usr/bin/env python3
"""Mouth-to-ear delay of the demo's voice call on loopback, part by part,
and the CPU each side spends per second of call.

Runs the call of scripts/voice_call.py (espeak-ng speech in noise, 20 ms
blocks in real time, both sides encrypted, default jitter settings) through
the local room server twice: with the speaker's effects and, as the
baseline, with an empty pipeline. The delay is measured end to end by
cross-correlation and split into its parts:
- frame: a block leaves only once all of it has been spoken;
- encoder: the delay the effects and the codec's look-ahead put into the
  audio (measured offline, each effect alone against the bare codec), and
  the time from a block's end to the send of its packet (the encoder's work
  and the event loop's lateness);
- network: send_datagram() to the listener's datagrams(), packet by packet
  (both pools, the room server, sealing and opening);
- jitter buffer: a packet's arrival to the pop that plays it (read from the
  decoder's count of packets played); the listener pops half a block after
  each block's end, and a spurt whose first packet misses that pop plays a
  whole block later;
- decoder: its delay (offline, what is left of the bare codec's delay).
The sum is printed beside the measured delay and the floor that the frame
size and the codec's look-ahead set. CPU per second of call: each side's
calls on the event loop's thread (audio classes, sending) and its pool's
thread; the asyncio bridge's threads and the rest of the loop's thread
serve both sides.

    bench/voice_call_bench.py [--text TEXT]

Needs the installed module (pip install .).
"""

from __future__ import annotations

import argparse
import asyncio
import bisect
import itertools
import os
import pathlib
import secrets
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))
# numpy's BLAS threads would otherwise spin beside the timed threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from arguments import ROOM_SERVER_MODULES, Parser, stopping_on_signals  # noqa: E402


def parse_args() -> argparse.Namespace:
    parser = Parser(prog="bench/voice_call_bench.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--text", help="what the speaker says (default: the demo's sentences)")
    args = parser.parse_args()
    if args.text is not None and not args.text.strip():
        parser.error("--text is empty: the speaker has nothing to say")
    # Its own, and those of the local room server its call starts.
    parser.check_modules("ravo_voice", "voice_call", *ROOM_SERVER_MODULES)
    return args


# --help and the refusals need the standard library alone, so they come
# before the imports below.
if __name__ == "__main__":
    parse_args()

import numpy as np  # noqa: E402

import voice_call as call  # noqa: E402
from audio_support import delay_of, read_datagram  # noqa: E402
from ravo_voice import RavoAudioDecoderConfig, RavoConnectionPool, RavoDecoder  # noqa: E402

MS = 1000.0


def thread_cpu() -> dict[int, tuple[str, float]]:
    """Each thread of this process: (name, CPU seconds so far)."""
    ticks = os.sysconf("SC_CLK_TCK")
    threads = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as file:
                stat = file.read()
        except FileNotFoundError:  # ended meanwhile
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        threads[int(tid)] = (stat[stat.index("(") + 1 : stat.rindex(")")], (int(fields[11]) + int(fields[12])) / ticks)
    return threads


def sequence_of(datagram: bytes) -> int:
    return read_datagram(datagram)["seq"]


def packet_times(speaker: call.Speaker, listener: call.Listener, start: float) -> dict[str, list[float]]:
    """Per packet, in seconds: from the end of its block to its send, from
    the send to its arrival, and from the arrival to the pop that played it
    (for the packets played by the listener's last pop; on a loaded machine
    more can have arrived). Blocks end and pops fall due on the call's
    clock; a late wake-up of the speaker counts in the send, one of the
    listener nowhere, as a sound card's clock would not wait for it."""
    sent = {sequence_of(data): at for at, data in speaker.sent}
    arrived = {sequence_of(data): at for at, data in listener.received}
    first = min(sent, key=lambda seq: sent[seq])
    times = {"encoder": [], "network": [], "jitter buffer": []}
    played = list(itertools.accumulate(seq is not None for seq in listener.played_packets))  # so far, per pop
    for rank, seq in enumerate(sorted(arrived, key=lambda seq: (seq - first) % 2**32)):  # played in this order
        times["encoder"].append((sent[seq] - start) % call.BLOCK_SECONDS)
        times["network"].append(arrived[seq] - sent[seq])
        if rank < played[-1]:
            pop = bisect.bisect_right(played, rank)  # the first pop that played more than `rank` packets
            times["jitter buffer"].append(start + (call.PLAYOUT_PHASE + pop * call.BLOCK) / call.RATE - arrived[seq])
    return times


def offline_delay(clean: np.ndarray, noisy: np.ndarray, effects) -> tuple[float, float]:
    """(delay of the audio, jitter buffer hold) in seconds when each block's
    packets go straight into the decoder before its next pop."""
    encoder, decoder = call.voice_encoder(effects), RavoDecoder(RavoAudioDecoderConfig())
    out, holds, pushed = [], [], []
    for n in range(len(noisy) // call.BLOCK):
        encoder.push(noisy[n * call.BLOCK : (n + 1) * call.BLOCK].tolist())
        while (packet := encoder.pop()) is not None:
            decoder.push(packet[0])
            pushed.append(n)
        out.extend(decoder.pop(call.BLOCK)[0])
        played = decoder.dump()["decoder"]["jitter_buffer"]["packets_processed"]
        holds.extend(n - step for step in pushed[len(holds) : played])
    lag = delay_of(clean, np.asarray(out, dtype=np.float32)) / call.RATE
    return lag, statistics.median(holds) * call.BLOCK_SECONDS


def pool_with_thread() -> tuple[RavoConnectionPool, int]:
    """A new pool and the id of the thread it started."""
    before = set(thread_cpu())
    pool = RavoConnectionPool()
    (thread,) = set(thread_cpu()) - before
    return pool, thread


async def one_call(joins, clean, noisy, effects) -> dict:
    password = secrets.token_urlsafe(16)
    (speaker_pool, speaker_thread), (listener_pool, listener_thread) = pool_with_thread(), pool_with_thread()
    async with speaker_pool, listener_pool:
        speaker = call.Speaker("speaker", speaker_pool, joins[0], password, effects=effects)
        listener = call.Listener("listener", listener_pool, joins[1], password)
        await call.connect(speaker, listener)
        before, loop_before, wall = thread_cpu(), time.thread_time(), time.perf_counter()
        start = await call.talk(speaker, listener, noisy)
        after, loop_after, wall = thread_cpu(), time.thread_time(), time.perf_counter() - wall

    def spent(tid: int) -> float:
        return after[tid][1] - before[tid][1]

    bridge = sum(spent(tid) for tid, (name, _) in after.items() if name in ("ravo bridge", "ravo handover"))
    loop_rest = loop_after - loop_before - speaker.work_seconds - listener.work_seconds
    return {
        "delay": delay_of(clean, listener.heard()) / call.RATE,
        "times": packet_times(speaker, listener, start),
        "packets": (len(speaker.sent), len(listener.received)),
        "cpu": {"speaker": (speaker.work_seconds / wall, spent(speaker_thread) / wall),
                "listener": (listener.work_seconds / wall, spent(listener_thread) / wall),
                "bridge": bridge / wall, "loop": loop_rest / wall},
    }


def main() -> None:
    args = parse_args()
    try:
        clean, noisy = call.what_is_said(call.SPEECH if args.text is None else args.text)
    except call.NothingToSpeak as refusal:
        print(f"bench/voice_call_bench.py: {refusal} (--help lists the options)", file=sys.stderr)
        sys.exit(2)
    lookahead = call.voice_encoder(()).dump()["encoder"]["opus"]["lookahead"] / call.RATE
    floor = call.BLOCK_SECONDS + lookahead

    bare_lag, hold = offline_delay(clean, noisy, ())
    alone = {name: offline_delay(clean, noisy, [insert])[0] - bare_lag for name, insert in call.EFFECTS.items()}
    effects_delay = offline_delay(clean, noisy, call.EFFECTS.values())[0] - bare_lag

    with tempfile.TemporaryDirectory() as directory:
        server = call.ApiServer(pathlib.Path(directory), "--count-datagrams")
        try:
            joins = call.local_joins(server)
            calls = {"effects": asyncio.run(one_call(joins, clean, noisy, call.EFFECTS.values())),
                     "bare codec": asyncio.run(one_call(joins, clean, noisy, ()))}
        finally:
            server.stop()

    def parts(result: dict, effects: float) -> dict[str, float]:
        times = {part: statistics.mean(values) for part, values in result["times"].items()}
        return {
            "frame (a block goes when spoken)": call.BLOCK_SECONDS,
            "encoder: effects' delay": effects,
            "encoder: codec look-ahead": lookahead,
            "encoder: block end to send": times["encoder"],
            "network: send to datagrams()": times["network"],
            "jitter buffer: arrival to play": times["jitter buffer"],
            "decoder": bare_lag - lookahead - hold,
        }

    columns = [parts(calls["effects"], effects_delay), parts(calls["bare codec"], 0.0)]
    delays = [result["delay"] for result in calls.values()]
    rows = [*((label, [column[label] for column in columns]) for label in columns[0]),
            ("sum of the parts", [sum(column.values()) for column in columns]),
            ("mouth to ear (cross-correlation)", delays),
            ("floor (frame + codec look-ahead)", [floor, floor])]
    print(f"voice call on loopback: {len(clean) / call.RATE:.1f} s of speech in noise, both sides encrypted, "
          "default jitter settings; in ms")
    print(f"  {'':34} {'effects':>10} {'bare codec':>11}")
    for label, values in rows:
        print(f"  {label:34} {values[0] * MS:10.1f} {values[1] * MS:11.1f}")
    print(f"  {'ratio to the floor':34} {delays[0] / floor:9.2f}x {delays[1] / floor:10.2f}x")
    print("  effects alone (offline): " + ", ".join(f"{name} {delay * MS:.1f}" for name, delay in alone.items())
          + f"; network p99 {np.percentile(calls['effects']['times']['network'], 99) * MS:.1f}")

    for name, result in calls.items():
        cpu = result["cpu"]
        speaker, listener = ([share * 100 for share in cpu[side]] for side in ("speaker", "listener"))
        print(f"CPU per second of call, {name} (% of a core): "
              f"speaker {sum(speaker):.1f} (own calls {speaker[0]:.1f}, pool thread {speaker[1]:.1f}), "
              f"listener {sum(listener):.1f} (own calls {listener[0]:.1f}, pool thread {listener[1]:.1f}); "
              f"both: asyncio bridge {cpu['bridge'] * 100:.1f}, rest of the event loop {cpu['loop'] * 100:.1f}; "
              f"packets sent {result['packets'][0]}, received {result['packets'][1]}")

if __name__ == "__main__":
    with stopping_on_signals("bench/voice_call_bench.py"):
        main()
