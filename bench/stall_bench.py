#!/usr/bin/env python3
"""How often a room's connection stops sending under load.

Each run is one process: a room that a thread feeds one voice datagram
every millisecond, four rooms of other pools in the same room that read
them, and threads that join and leave that room from pools of their own
(30 rounds each). N such processes run at once, R rounds of them, pinned
to a list of CPUs that other work may share (by default the upper half of
those this process may use). The room server is the test room server
(tests/room_server/sockets.py, aioquic), one per process unless --server
names a running one (scripts/room-server prints its address).

A run goes silent when, while the feeder runs, the sender's connection
sends nothing (udp_tx_datagrams still, sampled every 0.5 s) for --still
seconds, or a reader receives nothing for as long, or the sender's room
reports a reconnect. The silence is then followed until the sender sends
again, the room rejoins, or --follow seconds pass. It is a stall unless it
ends by itself within 25 s, as a loss timer backing off on a loaded machine
does. A sender whose datagrams stopped
may still acknowledge the room events the churn brings it, so its count
moves on: each stall's line tells the size of what it sent meanwhile.

Each silence's line says what kind it is, from what the rooms report: a
room whose join is being retried (its status "joining", with the reason of
the last failed attempt), a joined connection that stopped (its UDP count
still), a reader whose connection receives while no voice datagram comes,
or a test server that stopped answering (a room of a pool of its own,
joined when the silence is noticed and every 15 s while it lasts, is not
joined within 10 s). It then tells the status changes of each room while
the silence lasted.

Prints one line per run, then "stalled X of Y runs" with the count of
silences that ended by themselves, and a summary of both; the exit code is
0 whether runs stalled or not, as this is a measurement, and 1 when a run
failed (say, with --server naming nothing that answers). Ctrl-C, SIGTERM or
SIGHUP stops every run and its server at once.

    bench/stall_bench.py [--processes 6] [--rounds 4] [--cpus 4-7] [--seconds 45]
                         [--server HOST:PORT]

Uses the ravo_voice that Python imports (PYTHONPATH can choose the build).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from arguments import (  # noqa: E402
    ROOM_SERVER_MODULES,
    Parser,
    above,
    not_negative,
    positive,
    start,
    stopping_on_signals,
)

INSECURE = {"__internal": {"allow_invalid_certificates": True}}
READERS = 4
CHURN_ROUNDS = 30
LONG_SILENCE = 25.0  # the shortest stall seen: the idle timeout (30 s) less the time to notice it
PROBE_LIMIT = 10.0  # a new join the test server has not taken by then counts as unanswered
PROBE_EVERY = 15.0  # seconds between such joins while a stall is followed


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


def stats_of(stats) -> dict | None:
    if stats is None:
        return None
    return {"tx": stats.udp_tx_datagrams, "tx_bytes": stats.udp_tx_bytes, "rx": stats.udp_rx_datagrams,
            "loss": stats.udp_tx_loss, "cwnd": stats.cwnd, "rtt": stats.rtt,
            "congestion_events": stats.congestion_events}


class Party:
    """One room of a run: its status as its events tell it, the UDP
    datagrams its connection sent (the sender) or received (a reader) with
    when that count last moved, and when a reader last had a voice
    datagram."""

    def __init__(self, name: str, room, started: float, sending: bool):
        self.name, self.room, self.started, self.sending = name, room, started, sending
        self.status, self.message, self.since = "joined", "", started
        # After the first "joined": (seconds into the run, status, message).
        self.changes: list[tuple[float, str, str]] = []
        self.count, self.moved, self.heard = None, started, started
        self.dropped = 0

    @property
    def reconnects(self) -> list[tuple[float, str]]:
        return [(at, message) for at, status, message in self.changes if status == "joining"]

    async def watch(self) -> None:
        # The events queued while the room joined come first: an attempt that
        # failed before the first "joined" is the join's, not a reconnect.
        joined = False
        async for event in self.room.rpcs():
            body = event.get("RoomStatusChanged")
            if not body:
                continue
            now = time.monotonic()
            status, message = body["status"], body.get("message", "")
            if joined:
                self.changes.append((now - self.started, status, message))
            joined = joined or status == "joined"
            if status != self.status:
                self.since = now
            self.status, self.message = status, message

    def sample(self, now: float) -> dict | None:
        stats = self.room.stats
        count = None if stats is None else stats.udp_tx_datagrams if self.sending else stats.udp_rx_datagrams
        if count != self.count:
            self.count, self.moved = count, now
        self.dropped = self.room.dump()["datagrams_dropped"]
        return stats_of(stats)

    def state(self, now: float) -> tuple[str, str]:
        """What the room is doing, in words, and the kind of silence that
        makes: a join retried, a joined connection that stopped, or one that
        receives while no voice datagram comes."""
        if self.status != "joined":
            return (f"{self.status} since {self.since - self.started:.1f} s ({self.message or 'no reason given'})",
                    "join retried" if self.status == "joining" else "room closed")
        what = "sent" if self.sending else "received"
        if self.count is None:
            return "joined, with no connection", "connection stopped"
        if now - self.moved >= 1.0:
            return f"joined, connection {what} nothing for {now - self.moved:.1f} s", "connection stopped"
        if self.sending:
            attempts = len(self.reconnects)
            return (f"joined again after {attempts} failed attempts, sending" if attempts else "joined, sending",
                    "join retried")
        dropped = f", {self.dropped} dropped unread" if self.dropped else ""
        return (f"joined, connection {what} packets but no voice datagram for {now - self.heard:.1f} s"
                f"{dropped}", "no datagram forwarded")


async def server_answers(config: dict, authorization, server: subprocess.Popen | None) -> tuple[str, bool]:
    """Whether the test server takes a new join now, in words: a room of a
    pool of its own joins a room nobody else is in."""
    if server is not None and server.poll() is not None:
        return f"had exited (code {server.returncode})", False
    from ravo_voice import RavoConnectionPool, RavoError

    asked = time.monotonic()
    pool = RavoConnectionPool()
    try:
        room = pool.join_room("gw", authorization=authorization(config["room"] + "-probe"))
        await asyncio.wait_for(room.joined(), PROBE_LIMIT)
        return f"took a new join in {time.monotonic() - asked:.1f} s", True
    except asyncio.TimeoutError:
        return f"took no new join in {PROBE_LIMIT:.0f} s", False
    except RavoError as error:
        return f"refused a new join ({error})", False
    finally:
        pool.shutdown()


def story(party: Party, start: float, end: float) -> str:
    """The room's status changes from `start` to `end` seconds into the run,
    a run of the same one told once."""
    told: list[list] = []
    for at, status, message in party.changes:
        if not start <= at <= end:
            continue
        if told and told[-1][1:3] == [status, message]:
            told[-1][3:] = [told[-1][3] + 1, at]
        else:
            told.append([at, status, message, 1, at])
    return ", ".join(f"{status} at {at:.1f} s" + (f" ({message}" if message else "")
                     + (f", {count}x to {last:.1f} s" if count > 1 else "") + (")" if message else "")
                     for at, status, message, count, last in told)


async def run(config: dict, server: subprocess.Popen | None = None) -> dict:
    from ravo_voice import RavoConnectionPool
    from room_server.api_fixtures import audio_datagram, sign

    def authorization(room: str = config["room"]) -> dict:
        return {"token": sign(rid=room, cid="stall", aud="sfu", adr=config["address"]), "parameters": INSECURE}

    pools = [RavoConnectionPool() for _ in range(1 + READERS)]
    rooms = [pool.join_room("gw", authorization=authorization()) for pool in pools]
    sender, readers = rooms[0], rooms[1:]
    for n, room in enumerate(rooms):
        try:
            await asyncio.wait_for(room.joined(), 30)
        except asyncio.TimeoutError:
            raise RuntimeError(f"{'the sender' if n == 0 else f'reader {n}'} did not join within 30 s") from None

    started = time.monotonic()
    parties = [Party("sender", sender, started, True)] + [Party(f"reader {n + 1}", room, started, False)
                                                          for n, room in enumerate(readers)]
    received = [0] * READERS
    stop = threading.Event()

    async def read(n: int) -> None:
        async for _ in readers[n].datagrams():
            received[n] += 1
            parties[1 + n].heard = time.monotonic()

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

    tasks = ([asyncio.create_task(read(n)) for n in range(READERS)]
             + [asyncio.create_task(party.watch()) for party in parties])
    threads = [threading.Thread(target=feed)] + [threading.Thread(target=churn) for _ in range(config["churners"])]
    for thread in threads:
        thread.start()

    still = config["still"]
    sending, readers_ = parties[0], parties[1:]
    last_stats = None
    stall = None
    probe, probed_at = None, 0.0
    while True:
        await asyncio.sleep(0.5)
        now = time.monotonic()
        stats = sending.sample(now)
        for party in readers_:
            party.sample(now)
        last_stats = stats or last_stats
        if stall is None:
            # Each sign of a stall, with the time it began and the rooms it is in.
            signs, silent = {}, []
            if now - sending.moved >= still:
                signs["sender still"] = sending.moved
                silent.append(sending)
            quiet = [party for party in readers_ if now - party.heard >= still]
            if quiet:
                signs[f"{len(quiet)} readers silent"] = min(party.heard for party in quiet)
                silent += quiet
            if sending.reconnects:
                signs["reconnect"] = started + sending.reconnects[0][0]
                if sending not in silent:
                    silent.append(sending)
            if signs:
                # The sender's state too, beside silent readers.
                states = {party.name: party.state(now) for party in parties if party in silent or party is sending}
                stall = {"at": min(signs.values()) - started, "why": list(signs), "stats": last_stats,
                         "reconnects_before": len(sending.reconnects) - ("reconnect" in signs),
                         "states": {name: words for name, (words, _) in states.items()},
                         "kinds": sorted({states[party.name][1] for party in silent}), "server": []}
            elif now - started >= config["seconds"] and not any(t.is_alive() for t in threads[1:]):
                break
        else:
            # The stalled connection's last figures: a rejoin starts a new one, counting from 0.
            same = stats and stall["stats"] and stats["tx"] >= stall["stats"]["tx"]
            reconnects = sending.reconnects
            if same and len(reconnects) == stall["reconnects_before"]:
                stall["last"] = stats
            if len(reconnects) > stall["reconnects_before"]:
                # The connection was given up: followed until the room is back.
                lost, reason = reconnects[stall["reconnects_before"]]
                back = [at for at, status, _ in sending.changes if status == "joined" and at > lost]
                if back:
                    stall.update(ended=f"rejoined ({reason})", length=back[0] - stall["at"])
            elif now - sending.moved < 1.0 and all(now - party.heard < 1.0 for party in readers_):
                stall.update(ended="went on by itself", length=now - started - stall["at"])
            if "ended" not in stall and now - started - stall["at"] >= config["follow"]:
                stall.update(ended="still stalled", length=now - started - stall["at"])
        if stall is not None:
            # Whether the server still takes a join, while the stall lasts.
            if probe is None and now - probed_at >= PROBE_EVERY and "ended" not in stall:
                probe, probed_at = asyncio.create_task(server_answers(config, authorization, server)), now
            if probe is not None and (probe.done() or "ended" in stall):
                words, answered = await probe
                stall["server"].append([round(probed_at - started, 1), words, answered])
                probe = None
            if "ended" in stall:
                end = stall["at"] + stall["length"]
                stall["changes"] = {party.name: told for party in parties if (told := story(party, stall["at"], end))}
                if not all(answered for _, _, answered in stall["server"]):
                    stall["kinds"].insert(0, "server not answering")
                break

    stop.set()
    for thread in threads:
        await asyncio.to_thread(thread.join)
    for task in tasks:
        task.cancel()
    result = {"seconds": round(time.monotonic() - started, 1), "fed": fed[0],
              "stats": stats_of(sender.stats) or last_stats, "received": received, "reconnects": sending.reconnects,
              "churn_failures": churn_failures[0], "stall": stall}
    for pool in pools:
        pool.shutdown()
    return result


def worker(config: dict) -> None:
    server = None
    # In the driver's directory, which the driver removes if it has to kill this run.
    with tempfile.TemporaryDirectory(prefix="server_", dir=config["directory"]) as directory:
        try:
            if not config["address"]:
                server, config["address"] = start_server(directory)
            result = asyncio.run(run(config, server))
        except Exception as error:
            result = {"error": f"{type(error).__name__}: {error}"}
        finally:
            if server:
                server.kill()
                server.wait()
    print(json.dumps(result), flush=True)


# ---- the driver -----------------------------------------------------------------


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
            f"{stall['ended']} after {stall['length']:.1f} s: {' + '.join(stall['kinds'])}; "
            + "; ".join(f"{', '.join(names)}: {words}" for words, names in grouped(stall["states"]).items())
            + "".join(f"; {', '.join(names)} then {told}" for told, names in grouped(stall["changes"]).items())
            + "".join(f"; the test server {words} (asked at {asked:.1f} s)" for asked, words, _ in stall["server"])
            + f"; loss {at.get('loss', 0):.1f} %, cwnd {kb(at.get('cwnd', 0))}, rtt {at.get('rtt', 0):.0f} ms, "
            f"congestion events {at.get('congestion_events', '?')}{traffic(at, stall.get('last'))}")


def grouped(states: dict[str, str]) -> dict[str, list[str]]:
    """The rooms by what is said of them, each saying told once."""
    rooms: dict[str, list[str]] = {}
    for name, words in states.items():
        rooms.setdefault(words, []).append(name)
    return rooms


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
    for key in ("why", "kinds", "ended"):
        counts: dict[str, int] = {}
        for stall in stalls:
            for value in (stall[key] if key != "ended" else [stall[key]]):
                counts[value] = counts.get(value, 0) + 1
        print(f"  {key:7} " + ", ".join(f"{value} {count}x" for value, count in sorted(counts.items())))


def main() -> None:
    parser = Parser(prog="bench/stall_bench.py", description=__doc__.split("\n\n")[0],
                    epilog=__doc__.split("\n\n", 1)[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--processes", type=above(0), default=6, help="runs at once (default: %(default)s)")
    parser.add_argument("--rounds", type=above(0), default=4, help="rounds of them (default: %(default)s)")
    parser.add_cpus("the runs and their servers")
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

    cpus = parser.cpus(args.cpus)
    # The workers' too, and their servers'.
    parser.check_modules("ravo_voice", "room_server.api_fixtures", *ROOM_SERVER_MODULES)
    with stopping_on_signals(parser.prog):
        drive(args, cpus)


def drive(args: argparse.Namespace, cpus: set[int]) -> None:
    import ravo_voice

    os.sched_setaffinity(0, cpus)  # the workers and their servers inherit it
    print(f"{args.processes} processes x {args.rounds} rounds on CPUs {sorted(cpus)}, "
          f"module {ravo_voice.__file__}", flush=True)
    results = []
    started: list[subprocess.Popen] = []
    with tempfile.TemporaryDirectory(prefix="stall_bench_") as directory:
        try:
            for round_ in range(1, args.rounds + 1):
                procs = []
                for n in range(1, args.processes + 1):
                    config = {"room": f"stall-{os.getpid()}-{round_}-{n}", "address": args.server,
                              "seconds": args.seconds, "churners": args.churners, "hold": args.hold,
                              "still": args.still, "follow": args.follow, "directory": directory}
                    procs.append(start(started, [sys.executable, __file__, "--worker", json.dumps(config)],
                                       stdout=subprocess.PIPE, text=True, start_new_session=True))
                for n, proc in enumerate(procs, 1):
                    try:
                        out, _ = proc.communicate(timeout=args.seconds + args.follow + 120)
                        lines = out.strip().splitlines()
                        result = json.loads(lines[-1]) if lines else {"error": f"exit code {proc.returncode}, no result"}
                    except subprocess.TimeoutExpired:
                        os.killpg(proc.pid, signal.SIGKILL)  # the worker and its room server
                        proc.communicate()
                        result = {"error": "timed out"}
                    results.append(result)
                    print(f"round {round_} run {n}: {describe(result)}", flush=True)
        finally:
            # Stopped by a signal: the workers are in sessions of their own,
            # out of reach of the terminal's Ctrl-C, each with its room server
            # in its process group. A worker not yet waited for still has its group.
            for proc in started:
                if proc.returncode is None:
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
    summary(results)
    failed = [result["error"] for result in results if "error" in result]
    if failed:
        sys.exit(f"bench/stall_bench.py: {len(failed)} of {len(results)} runs failed, the first with {failed[0]}")


if __name__ == "__main__":
    main()
