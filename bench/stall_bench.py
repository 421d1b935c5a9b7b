"""How often a room's connection stops sending under load.

Each run is one process: a room that a thread feeds one voice datagram
every millisecond, four rooms of other pools in the same room that read
them, and threads that join and leave that room from pools of their own
(30 rounds each). N such processes run at once, R rounds of them, pinned
to a list of CPUs that other work may share. The room server is the test
room server (tests/room_server/sockets.py, aioquic), one per process unless
--server names a running one (scripts/room-server prints its address).

A run goes silent when, while the feeder runs, the sender's connection
sends nothing (udp_tx_datagrams still, sampled every 0.5 s) for --still
seconds, or a reader receives nothing for as long, or the sender's room
reports a reconnect. The silence is then followed until the sender sends
again, the room rejoins, or --follow seconds pass. It is a stall unless it
ends by itself within 25 s, as a loss timer backing off on a loaded machine
does. A sender whose datagrams stopped
may still acknowledge the room events the churn brings it, so its count
moves on: each stall's line tells the size of what it sent meanwhile.

Prints one line per run, then "stalled X of Y runs" with the count of
silences that ended by themselves, and a summary of both; the exit code is
0 whether runs stalled or not, as this is a measurement, and 1 when a run
failed (say, with --server naming nothing that answers).

    python bench/stall_bench.py [--processes 6] [--rounds 4] [--cpus 4-7] [--seconds 45]
                                [--server HOST:PORT]

Uses the ravo_voice that Python imports (PYTHONPATH can choose the build).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from arguments import Parser, above, not_negative, positive  # noqa: E402

INSECURE = {"__internal": {"allow_invalid_certificates": True}}
READERS = 4
CHURN_ROUNDS = 30
LONG_SILENCE = 25.0  # the shortest stall seen: the idle timeout (30 s) less the time to notice it


# ---- one run (a worker process) -------------------------------------------------


def start_server(directory: str) -> tuple[subprocess.Popen, str]:
    """The test room server and its address. It writes a line per datagram:
    a thread throws them away unread, so the pipe never fills."""
    proc = subprocess.Popen([sys.executable, str(ROOT / "tests/room_server/sockets.py"), "--dir", directory],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for line in proc.stdout:
        event = json.loads(line)
        if event.get("event") == "listening":
            break
    else:
        raise RuntimeError("the room server ended before listening")

    def drain() -> None:
        while proc.stdout.read1(1 << 16):
            pass

    threading.Thread(target=drain, daemon=True).start()
    return proc, f"{event['host']}:{event['port']}"


def stats_of(room) -> dict | None:
    stats = room.stats
    if stats is None:
        return None
    return {"tx": stats.udp_tx_datagrams, "tx_bytes": stats.udp_tx_bytes, "rx": stats.udp_rx_datagrams,
            "loss": stats.udp_tx_loss, "cwnd": stats.cwnd, "rtt": stats.rtt,
            "congestion_events": stats.congestion_events}


async def run(config: dict) -> dict:
    from ravo_voice import RavoConnectionPool
    from room_server.api_fixtures import audio_datagram, sign

    def authorization() -> dict:
        return {"token": sign(rid=config["room"], cid="stall", aud="sfu", adr=config["address"]),
                "parameters": INSECURE}

    pools = [RavoConnectionPool() for _ in range(1 + READERS)]
    rooms = [pool.join_room("gw", authorization=authorization()) for pool in pools]
    sender, readers = rooms[0], rooms[1:]
    for n, room in enumerate(rooms):
        try:
            await asyncio.wait_for(room.joined(), 30)
        except asyncio.TimeoutError:
            raise RuntimeError(f"{'the sender' if n == 0 else f'reader {n}'} did not join within 30 s") from None

    started = time.monotonic()
    received = [0] * READERS
    last_received = [started] * READERS
    reconnects: list[tuple[float, str]] = []
    stop = threading.Event()

    async def read(n: int) -> None:
        async for _ in readers[n].datagrams():
            received[n] += 1
            last_received[n] = time.monotonic()

    async def watch_sender() -> None:
        # The events queued while the room joined come first: an attempt that
        # failed before the first "joined" is the join's, not a reconnect.
        joined = False
        async for event in sender.rpcs():
            status = event.get("RoomStatusChanged")
            if status and status["status"] == "joined":
                joined = True
            elif status and status["status"] == "joining" and joined:
                reconnects.append((time.monotonic() - started, status.get("message", "")))

    fed = [0]

    def feed() -> None:
        next_at = time.perf_counter()
        while not stop.is_set():
            sender.send_datagram(audio_datagram(0, fed[0], bytes(100)))
            fed[0] += 1
            next_at = max(next_at + 0.001, time.perf_counter() - 0.05)  # a late thread catches up 50 ms at most
            time.sleep(max(0.0, next_at - time.perf_counter()))

    churn_failures = [0]

    def churn() -> None:
        async def rounds() -> None:
            async with RavoConnectionPool() as pool:
                for _ in range(CHURN_ROUNDS):
                    room = pool.join_room("gw", authorization=authorization())
                    try:
                        await asyncio.wait_for(room.joined(), 20)
                        await asyncio.sleep(config["hold"])
                    except Exception:
                        churn_failures[0] += 1
                    room.close()
        asyncio.run(rounds())

    tasks = [asyncio.create_task(read(n)) for n in range(READERS)] + [asyncio.create_task(watch_sender())]
    threads = [threading.Thread(target=feed)] + [threading.Thread(target=churn) for _ in range(config["churners"])]
    for thread in threads:
        thread.start()

    still = config["still"]
    tx, tx_moved = None, started
    last_stats = None
    stall = None
    while True:
        await asyncio.sleep(0.5)
        now = time.monotonic()
        stats = stats_of(sender)
        last_stats = stats or last_stats
        if stats and stats["tx"] != tx:
            tx, tx_moved = stats["tx"], now
        if stall is None:
            # Each sign of a stall, with the time it began.
            signs = {}
            if now - tx_moved >= still:
                signs["sender still"] = tx_moved
            silent = [last_received[n] for n in range(READERS) if now - last_received[n] >= still]
            if silent:
                signs[f"{len(silent)} readers silent"] = min(silent)
            if reconnects:
                signs["reconnect"] = tx_moved
            if signs:
                stall = {"at": min(signs.values()) - started, "why": list(signs), "stats": last_stats,
                         "reconnects_before": len(reconnects) - ("reconnect" in signs)}
            elif now - started >= config["seconds"] and not any(t.is_alive() for t in threads[1:]):
                break
        else:
            # The stalled connection's last figures: a rejoin starts a new one, counting from 0.
            same = stats and stall["stats"] and stats["tx"] >= stall["stats"]["tx"]
            if same and len(reconnects) == stall["reconnects_before"]:
                stall["last"] = stats
            if len(reconnects) > stall["reconnects_before"]:
                when, reason = reconnects[stall["reconnects_before"]]
                stall.update(ended=f"rejoined ({reason})", length=when - stall["at"])
            elif now - tx_moved < 1.0 and all(now - t < 1.0 for t in last_received):
                stall.update(ended="went on by itself", length=now - started - stall["at"])
            elif now - started - stall["at"] >= config["follow"]:
                stall.update(ended="still stalled", length=now - started - stall["at"])
            if "ended" in stall:
                break

    stop.set()
    for thread in threads:
        await asyncio.to_thread(thread.join)
    for task in tasks:
        task.cancel()
    result = {"seconds": round(time.monotonic() - started, 1), "fed": fed[0], "stats": stats_of(sender) or last_stats,
              "received": received, "reconnects": reconnects, "churn_failures": churn_failures[0], "stall": stall}
    for pool in pools:
        pool.shutdown()
    return result


def worker(config: dict) -> None:
    sys.path.insert(0, str(ROOT / "tests"))
    server = None
    with tempfile.TemporaryDirectory(prefix="stall_bench_") as directory:
        try:
            if not config["address"]:
                server, config["address"] = start_server(directory)
            result = asyncio.run(run(config))
        except Exception as error:
            result = {"error": f"{type(error).__name__}: {error}"}
        finally:
            if server:
                server.kill()
                server.wait()
    print(json.dumps(result), flush=True)


# ---- the driver -----------------------------------------------------------------


def cpu_list(text: str) -> set[int]:
    """CPUs given as 4-7 or 0,2."""
    cpus = set()
    try:
        for part in text.split(","):
            first, _, last = part.partition("-")
            cpus.update(range(int(first), int(last or first) + 1))
    except ValueError:
        cpus = set()
    if not cpus:
        raise argparse.ArgumentTypeError(f"CPUs as 4-7 or 0,2, not {text!r}")
    return cpus


def kb(n: float) -> str:
    return f"{n / 1000:.1f} kB"


def describe(result: dict) -> str:
    if "error" in result:
        return f"FAILED {result['error']}"
    stats, stall = result["stats"] or {}, result["stall"]
    if stall is None:
        return (f"ok     {result['seconds']:.0f} s, fed {result['fed']}, sent {stats.get('tx', '?')} packets, "
                f"read {min(result['received'])}..{max(result['received'])}, loss {stats.get('loss', 0):.1f} %, "
                f"cwnd {kb(stats.get('cwnd', 0))}, rtt {stats.get('rtt', 0):.0f} ms, "
                f"churn failures {result['churn_failures']}")
    at = stall["stats"] or {}
    return (f"{'silent' if recovered(stall) else 'STALL '} at {stall['at']:.1f} s ({', '.join(stall['why'])}), "
            f"{stall['ended']} after {stall['length']:.1f} s; loss {at.get('loss', 0):.1f} %, "
            f"cwnd {kb(at.get('cwnd', 0))}, rtt {at.get('rtt', 0):.0f} ms, "
            f"congestion events {at.get('congestion_events', '?')}{traffic(at, stall.get('last'))}")


def recovered(stall: dict) -> bool:
    """A silence that ended by itself within a few loss timeouts: the
    transport recovering from loss. A stall lasts until the idle timeout."""
    return stall["ended"] == "went on by itself" and stall["length"] < LONG_SILENCE


def traffic(first: dict, last: dict | None) -> str:
    """What the stalled connection sent and received from the stall's
    detection on: acknowledgements and probes, or datagrams too."""
    if not first or not last:
        return ""
    sent = last["tx"] - first["tx"]
    size = (last["tx_bytes"] - first["tx_bytes"]) / max(sent, 1)
    return f"; then the sender sent {sent} packets ({size:.0f} B each) and received {last['rx'] - first['rx']}"


def summary(results: list[dict]) -> None:
    done = [r for r in results if "error" not in r]
    stalls = [r["stall"] for r in done if r["stall"]]
    failed = len(results) - len(done)
    silences = sum(map(recovered, stalls))
    print(f"stalled {len(stalls) - silences} of {len(done)} runs" + (f" ({failed} failed)" if failed else "")
          + f"; {silences} more went silent for less than {LONG_SILENCE:.0f} s, then went on")
    if not stalls:
        return
    for name, values, unit in (
        ("length", [s["length"] for s in stalls], "s"),
        ("loss", [s["stats"]["loss"] for s in stalls if s["stats"]], "%"),
        ("cwnd", [s["stats"]["cwnd"] / 1000 for s in stalls if s["stats"]], "kB"),
        ("rtt", [s["stats"]["rtt"] for s in stalls if s["stats"]], "ms"),
    ):
        if values:
            print(f"  {name:7} {min(values):7.1f} to {max(values):7.1f} {unit}, median {statistics.median(values):.1f}")
    for key in ("why", "ended"):
        counts: dict[str, int] = {}
        for stall in stalls:
            for value in (stall[key] if key == "why" else [stall[key]]):
                counts[value] = counts.get(value, 0) + 1
        print(f"  {key:7} " + ", ".join(f"{value} {count}x" for value, count in sorted(counts.items())))


def main() -> None:
    parser = Parser(prog="bench/stall_bench.py", description=__doc__.split("\n\n")[0],
                    epilog=__doc__.split("\n\n", 1)[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--processes", type=above(0), default=6, help="runs at once (default: %(default)s)")
    parser.add_argument("--rounds", type=above(0), default=4, help="rounds of them (default: %(default)s)")
    parser.add_argument("--cpus", type=cpu_list, default=cpu_list("4-7"),
                        help="CPUs the runs and their servers are pinned to, as 4-7 or 0,2 (default: 4-7)")
    parser.add_argument("--seconds", type=positive, default=45.0,
                        help="a run lasts at least this long, and until its churn ends (default: %(default)s)")
    parser.add_argument("--churners", type=above(-1), default=3,
                        help="joining and leaving threads per run (default: %(default)s)")
    parser.add_argument("--hold", type=not_negative, default=1.0,
                        help="seconds a churning room stays (default: %(default)s)")
    parser.add_argument("--still", type=positive, default=5.0,
                        help="seconds without progress that make a stall (default: %(default)s)")
    parser.add_argument("--follow", type=positive, default=100.0,
                        help="seconds a stall is followed at most (default: %(default)s)")
    parser.add_argument("--server", default="", help="HOST:PORT of a running room server, shared by every run")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return

    usable = os.sched_getaffinity(0)
    if not args.cpus <= usable:
        parser.error(f"argument --cpus: CPUs among {','.join(map(str, sorted(usable)))}, "
                     f"not {','.join(map(str, sorted(args.cpus)))}")
    os.sched_setaffinity(0, args.cpus)  # the workers and their servers inherit it
    import ravo_voice
    print(f"{args.processes} processes x {args.rounds} rounds on CPUs {sorted(args.cpus)}, "
          f"module {ravo_voice.__file__}", flush=True)
    results = []
    for round_ in range(1, args.rounds + 1):
        procs = []
        for n in range(1, args.processes + 1):
            config = {"room": f"stall-{os.getpid()}-{round_}-{n}", "address": args.server, "seconds": args.seconds,
                      "churners": args.churners, "hold": args.hold, "still": args.still, "follow": args.follow}
            procs.append(subprocess.Popen([sys.executable, __file__, "--worker", json.dumps(config)],
                                          stdout=subprocess.PIPE, text=True, start_new_session=True))
        for n, proc in enumerate(procs, 1):
            try:
                out, _ = proc.communicate(timeout=args.seconds + args.follow + 120)
                lines = out.strip().splitlines()
                result = json.loads(lines[-1]) if lines else {"error": f"exit code {proc.returncode}, no result"}
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, 9)  # the worker and its room server
                proc.communicate()
                result = {"error": "timed out"}
            results.append(result)
            print(f"round {round_} run {n}: {describe(result)}", flush=True)
    summary(results)
    failed = [result["error"] for result in results if "error" in result]
    if failed:
        sys.exit(f"bench/stall_bench.py: {len(failed)} of {len(results)} runs failed, the first with {failed[0]}")


if __name__ == "__main__":
    main()
