#!/usr/bin/env python3
"""CPU per datagram of our QUIC client next to aioquic's client doing the
same work in the same run.

The test room server (tests/room_server, aioquic) counts what it receives
and sends what it is told to. Each client runs in a process of its own and
measures its own CPU time (getrusage: user and system, every thread) over
the time it spends sending or receiving, not over the opening of its
sessions, and how often it went to sleep waiting (wake-ups: voluntary
context switches; each costs far more than its instructions on a busy
machine). Four runs per client, and a fifth of ours:

  send      100 rooms (sessions), each sending a 100-byte datagram 50 times
            a second for S seconds, each at its own instant, so that each
            leaves in a UDP packet of its own, as a live call sends them
  receive   100 rooms, the server sending each of them the same
  blocked   ours only: receive, with each session's stream of reliable data
            waiting the whole run for flow-control credit the server withholds
  saturate  one room sending as fast as it can for S seconds
  drain     one room, the server sending it N datagrams (--drain-count) as
            fast as it can; its rate runs from the first datagram the client
            received to the last, and is at most the server's pace: a
            client faster than the server (aioquic, in Python) shows that

and the ratio ours/aioquic of the CPU per datagram (the goal: at most 0.2x
on the fixed-rate runs, both sides). The server's own CPU is not counted.
The receiving runs also show the packets each client sent per datagram it
received: its acknowledgements, ours next to those of the blocked run, which
a stream waiting for credit must leave unchanged; and every run of our
client (and of --baseline's, if it counts them) the bytes it sent per
datagram, which are what the sending runs cost on the wire. Ours sends one ACK for two datagrams, every
fourth or so with a PING, and one for a datagram alone when the next one is
more than the ACK delay (24 ms) late, as it is when the server falls behind.
Every run is repeated --rounds times, the clients taking turns; the
figures are the medians, since a shared machine makes single runs noisy.
--runs makes only the runs named, so that a few can be made longer or
more often. The clients and the server are pinned to a few CPUs (--cpus,
by default the upper half of those this process may use), which the
output names; --json FILE writes every run's figures there.
--baseline DIR adds a third client, "before": bench_transport of another
build (say, of the previous commit), so a change is measured against the
old binary in the same run; runs its program cannot make (the blocked run
before bench_transport had --blocked-stream) are left out, and the output
names the figures it lacks.

    bench/transport_bench.py [--seconds 5] [--rooms 100] [--rate 50] [--drain-count 20000]
                             [--runs saturate,drain] [--rounds 3] [--build build]
                             [--baseline OTHER_BUILD] [--cpus 4-7] [--json FILE]
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import math
import os
import pathlib
import resource
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from arguments import ROOM_SERVER_MODULES, Parser, above, positive, running, stopping_on_signals  # noqa: E402

PAYLOAD = b"\x55" * 99  # with the one-byte session prefix: 100 bytes of QUIC datagram
DRAIN_COUNT = 20000
# The credit of each stream the client opens; the blocked run writes twice it.
STREAM_CREDIT = 1000
MODES = ["send", "receive", "blocked", "saturate", "drain"]
# What a client's result may leave out (an older build's), by the figure it gives.
REPORTED = {"wakeups": "wake-ups", "sent_packets": "packets sent", "sent_bytes": "UDP bytes sent"}


def cpu_seconds() -> tuple[float, float, int]:
    """(user + system, system) CPU seconds of this process so far, and its
    voluntary context switches (wake-ups)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime, usage.ru_stime, usage.ru_nvcsw


def since(start: tuple[float, float, int]) -> tuple[float, float, int]:
    now = cpu_seconds()
    return now[0] - start[0], now[1] - start[1], now[2] - start[2]


def aioquic_client(mode: str, port: int, ca: str, rooms: int, rate: float, seconds: float, count: int) -> dict:
    """aioquic's client doing what bench_transport does (see its header)."""
    from aioquic.asyncio import connect
    from aioquic.asyncio.protocol import QuicConnectionProtocol
    from aioquic.h3.connection import H3Connection
    from aioquic.h3.events import DatagramReceived, HeadersReceived
    from aioquic.quic.configuration import QuicConfiguration

    counts = {"datagrams": 0, "rx_packets": 0, "tx_packets": 0, "first": 0.0, "last": 0.0}

    class Client(QuicConnectionProtocol):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.h3 = H3Connection(self._quic, enable_webtransport=True)
            self.session_id = None
            self.accepted = asyncio.get_running_loop().create_future()

        def connection_made(self, transport) -> None:
            super().connection_made(transport)
            send = transport.sendto

            def counting_sendto(data, addr=None):
                counts["tx_packets"] += 1
                send(data, addr)

            transport.sendto = counting_sendto

        def datagram_received(self, data, addr) -> None:
            counts["rx_packets"] += 1
            super().datagram_received(data, addr)

        def quic_event_received(self, event) -> None:
            for h3_event in self.h3.handle_event(event):
                if isinstance(h3_event, DatagramReceived):
                    now = time.monotonic()
                    if counts["datagrams"] == 0:
                        counts["first"] = now
                    counts["datagrams"] += 1
                    counts["last"] = now
                elif isinstance(h3_event, HeadersReceived) and h3_event.stream_id == self.session_id:
                    if not self.accepted.done():
                        self.accepted.set_result(dict(h3_event.headers).get(b":status"))

        async def open_session(self) -> None:
            self.session_id = self._quic.get_next_available_stream_id()
            self.h3.send_headers(self.session_id, [
                (b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"localhost"),
                (b":path", b"/bench"), (b":protocol", b"webtransport"), (b"origin", b"null"),
            ])
            self.transmit()
            status = await self.accepted
            assert status == b"200", status

        def send(self) -> None:
            self.h3.send_datagram(self.session_id, PAYLOAD)
            self.transmit()

    async def pace(client: Client, start: float, interval: float, n: int) -> None:
        loop = asyncio.get_running_loop()
        for i in range(n):
            delay = start + i * interval - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            client.send()
            counts["datagrams"] += 1

    async def top_up(client: Client, end: float) -> None:
        pending = client._quic._datagrams_pending
        while time.monotonic() < end:
            while len(pending) < 64 * 1024 // 100:
                client.h3.send_datagram(client.session_id, PAYLOAD)
                counts["datagrams"] += 1
            client.transmit()
            await asyncio.sleep(0.001)

    async def main() -> dict:
        config = QuicConfiguration(is_client=True, alpn_protocols=["h3"], max_datagram_frame_size=65536)
        config.load_verify_locations(ca)
        config.verify_mode = ssl.CERT_REQUIRED
        # The room server's address, not whatever the hosts file gives
        # localhost first (::1 as well on Debian 13); its certificate names
        # localhost.
        config.server_name = "localhost"
        receiving = mode in ("receive", "drain")
        n_rooms = rooms if mode in ("send", "receive") else 1
        loop = asyncio.get_running_loop()
        async with contextlib.AsyncExitStack() as stack:
            clients = await asyncio.gather(*[
                stack.enter_async_context(connect("127.0.0.1", port, configuration=config, create_protocol=Client))
                for _ in range(n_rooms)
            ])
            await asyncio.gather(*[c.open_session() for c in clients])
            packets_before = counts["rx_packets" if receiving else "tx_packets"]
            if not receiving:
                cpu_start, start = cpu_seconds(), time.monotonic()
                if mode == "send":
                    interval = 1 / rate
                    base = loop.time()
                    await asyncio.gather(*[pace(c, base + interval * i / n_rooms, interval, int(rate * seconds))
                                           for i, c in enumerate(clients)])
                else:
                    await top_up(clients[0], start + seconds)
                elapsed, cpu = time.monotonic() - start, since(cpu_start)
                counts["datagrams"] -= sum(len(c._quic._datagrams_pending) for c in clients)
                await asyncio.sleep(0.3)
            else:
                expected = int(n_rooms * rate * seconds) if mode == "receive" else count
                print(json.dumps({"event": "ready"}), flush=True)
                while counts["datagrams"] == 0:
                    await asyncio.sleep(0.001)
                cpu_start, sent_before = cpu_seconds(), counts["tx_packets"]
                while counts["datagrams"] < expected and time.monotonic() - counts["last"] < 2:
                    await asyncio.sleep(0.01)
                cpu = since(cpu_start)
                counts["sent_packets"] = counts["tx_packets"] - sent_before
                elapsed = counts["last"] - counts["first"]
            packets = counts["rx_packets" if receiving else "tx_packets"] - packets_before
            for c in clients:
                c.close()
        return {"datagrams": counts["datagrams"], "packets": packets, "sent_packets": counts.get("sent_packets", 0),
                "seconds": elapsed,
                "cpu_seconds": cpu[0], "system_seconds": cpu[1], "wakeups": cpu[2]}

    return asyncio.run(main())


def run_client(argv: list[str], server, receiving: dict | None, limit: float) -> dict:
    """Runs one client process; for a receiving run, tells the server what
    to send once the client is ready. One without a result in `limit`
    seconds is killed: aioquic's client has no limits of its own."""
    # A failed run, or a signal that stops the benchmark, kills the client
    # rather than wait for it.
    with running(argv, stdout=subprocess.PIPE, text=True) as proc:
        killed = threading.Event()

        def kill() -> None:
            killed.set()
            proc.kill()

        watchdog = threading.Timer(limit, kill)
        watchdog.start()
        try:
            for line in proc.stdout:
                reply = json.loads(line)
                if reply.get("event") == "ready":
                    server.send(**receiving)
                    continue
                if "error" in reply:
                    raise RuntimeError(f"{argv[0]}: {reply['error']}")
                proc.wait(timeout=60)
                return reply
            raise RuntimeError(f"{argv[0]} had no result in {limit:.0f} s" if killed.is_set()
                               else f"{argv[0]} ended without a result")
        finally:
            watchdog.cancel()


def runs_blocked(program: pathlib.Path) -> bool:
    """Whether a bench_transport can make the blocked run: one from before
    it could says so in its usage."""
    try:
        usage = subprocess.run([str(program), "--help"], capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:  # one that does not know --help may have started a benchmark
        return False
    return "--blocked-stream" in usage.stdout


def run_names(text: str) -> list[str]:
    names = text.split(",")
    unknown = [name for name in names if name not in MODES]
    if unknown or not text:
        raise argparse.ArgumentTypeError(f"runs named from {','.join(MODES)}, not {text!r}")
    return [mode for mode in MODES if mode in names]


def main() -> None:
    parser = Parser(prog="bench/transport_bench.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=positive, default=5.0,
                        help="seconds each sending, receiving and saturating run lasts (default: %(default)s)")
    parser.add_argument("--rooms", type=above(0), default=100,
                        help="rooms (sessions) of the fixed-rate runs (default: %(default)s)")
    parser.add_argument("--rate", type=positive, default=50.0,
                        help="datagrams per second each of those rooms sends or is sent (default: %(default)s)")
    parser.add_argument("--drain-count", type=above(0), default=DRAIN_COUNT,
                        help="datagrams the server sends in the drain run (default: %(default)s)")
    parser.add_argument("--runs", type=run_names, default=MODES, metavar="RUN,...",
                        help=f"the runs to make, of {','.join(MODES)} (default: all)")
    parser.add_argument("--rounds", type=above(0), default=3,
                        help="times every run is repeated; the figures are the medians (default: %(default)s)")
    parser.add_build(os.environ.get("RAVO_BUILD_DIR", str(ROOT / "build")), "bench/bench_transport")
    parser.add_argument("--baseline", metavar="OTHER_BUILD",
                        help="another build directory whose bench_transport runs as \"before\"")
    parser.add_cpus("the clients and the server")
    parser.add_argument("--json", metavar="FILE", help="write every run's figures to FILE as JSON")
    parser.add_argument("--aioquic-client", nargs=3, metavar=("MODE", "PORT", "CA"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.aioquic_client:
        mode, port, ca = args.aioquic_client
        print(json.dumps(aioquic_client(mode, int(port), ca, args.rooms, args.rate, args.seconds,
                                         args.drain_count)),
              flush=True)
        return
    for option, build in (("--build", args.build), ("--baseline", args.baseline)):
        if build is not None:
            parser.check_built(option, build)
    cpus = parser.cpus(args.cpus)
    # The server's, which aioquic's client needs too, and its fixture's.
    parser.check_modules(*ROOM_SERVER_MODULES, "room_server.fixtures")
    with stopping_on_signals(parser.prog):
        measure(args, cpus)


def measure(args: argparse.Namespace, cpus: set[int]) -> None:
    from room_server.fixtures import RoomServer

    os.sched_setaffinity(0, cpus)  # the clients and the server inherit it

    def program(build: str) -> pathlib.Path:
        return pathlib.Path(build) / "bench" / "bench_transport"

    # What a baseline's program cannot do is left out, and said below.
    blocked = args.baseline is None or runs_blocked(program(args.baseline))
    lacks = [] if blocked else ["the blocked run (its bench_transport has no --blocked-stream)"]
    modes = {"ours": args.runs, "aioquic": [mode for mode in args.runs if mode != "blocked"],
             "before": [mode for mode in args.runs if mode != "blocked" or blocked]}

    runs: dict[str, dict[str, list[dict]]] = {}
    # Its key and certificates go with it, however the runs end.
    with tempfile.TemporaryDirectory(prefix="transport_bench_") as workdir:
        server = RoomServer(pathlib.Path(workdir), "--count-datagrams", "--no-echo", "--uni-credit",
                            str(STREAM_CREDIT), script="scripted.py")
        try:
            measure_runs(args, server, program, modes, runs)
        finally:
            server.stop()

    def median(mode: str, name: str, key: str) -> float:
        return statistics.median(r[key] for r in runs[mode][name])

    print(f"clients and server on CPUs {sorted(cpus)}")
    print(f"{'run':9} {'client':8} {'datagrams':>10} {'per s':>8} {'per packet':>10} {'CPU us/datagram':>16}"
          f" {'of it system':>13} {'wake-ups/datagram':>18}")
    for mode, by_client in runs.items():
        for name, results in by_client.items():
            datagrams = median(mode, name, "datagrams")
            per_packet = statistics.median(r["datagrams"] / max(r["packets"], 1) for r in results)
            rate = statistics.median(r["datagrams"] / max(r["seconds"], 1e-9) for r in results)
            print(f"{mode:9} {name:8} {datagrams:10.0f} {rate:8.0f} {per_packet:10.2f}"
                  f" {median(mode, name, 'cpu_us_per_datagram'):16.2f}"
                  f" {median(mode, name, 'system_us_per_datagram'):13.2f}"
                  f" {median(mode, name, 'wakeups_per_datagram'):18.2f}")
    print()
    for mode in (mode for mode in runs if "aioquic" in runs[mode]):
        ratio = median(mode, "ours", "cpu_us_per_datagram") / median(mode, "aioquic", "cpu_us_per_datagram")
        goal = " (goal <= 0.20x)" if mode in ("send", "receive") else ""
        line = f"{mode:9} CPU per datagram, ours/aioquic: {ratio:.2f}x{goal}"
        if args.baseline:
            before = median(mode, "ours", "cpu_us_per_datagram") / median(mode, "before", "cpu_us_per_datagram")
            line += f"; ours/before: {before:.2f}x"
        print(line)
    print()
    # A figure an older build does not report is left out of the lines below.
    lacks += [f"the {figure}" for key, figure in REPORTED.items()
              if any(key not in r for by_client in runs.values() for r in by_client.get("before", []))]

    def counted(mode: str, key: str, names, digits: int = 2) -> str:
        return ", ".join(f"{name} {median(mode, name, key):.{digits}f}" for name in names
                         if not math.isnan(median(mode, name, key)))

    if "drain" in runs:
        print("drain     per s: from the first datagram the client received to the last, no faster than the server "
              "sends; a client that keeps up shows the server's pace")
    for mode in ("receive", "drain"):
        if mode in runs:
            print(f"{mode:9} packets sent per datagram received: {counted(mode, 'sent_per_datagram', runs[mode])}")
    if "blocked" in runs:
        both = ", ".join(f"{name} {median('receive', name, 'sent_per_datagram'):.2f} / "
                         f"{median('blocked', name, 'sent_per_datagram'):.2f}" for name in runs["blocked"]
                         if not math.isnan(median("blocked", name, "sent_per_datagram")))
        print(f"receive   packets sent per datagram received without / with a stream blocked by flow control: {both}")
    for mode in runs:
        sent = counted(mode, "bytes_per_datagram", [name for name in runs[mode] if name != "aioquic"], 1)
        print(f"{mode:9} UDP bytes sent per datagram: {sent}")
    if lacks:
        print(f"before ({args.baseline}) lacks {', '.join(lacks)}")
    if args.json:
        try:
            pathlib.Path(args.json).write_text(json.dumps(runs) + "\n")
        except OSError as error:
            sys.exit(f"bench/transport_bench.py: cannot write {args.json}: {error.strerror or error}")


def measure_runs(args: argparse.Namespace, server, program, modes: dict[str, list[str]],
                 runs: dict[str, dict[str, list[dict]]]) -> None:
    """Every run of every client, --rounds times, into `runs`; the first
    that fails ends the benchmark in one line."""
    common = ["--rooms", str(args.rooms), "--rate", str(args.rate), "--seconds", str(args.seconds)]

    def ours(build: str):
        blocked = ["--mode", "receive", "--blocked-stream", str(2 * STREAM_CREDIT)]
        return lambda mode: [str(program(build)), "--ca", server.ca,
                             "--url", server.url(path="/bench"), *(blocked if mode == "blocked" else ["--mode", mode]),
                             "--count", str(args.drain_count), *common]

    clients = {
        "ours": ours(args.build),
        "aioquic": lambda mode: [sys.executable, __file__, *common, "--drain-count",
                                 str(args.drain_count), "--aioquic-client", mode, str(server.port),
                                 server.ca],
    }
    if args.baseline:
        clients["before"] = ours(args.baseline)
    sends = {
        # To this run's sessions only: of 100 sessions closed at once, many
        # closes never reach the server, which goes on sending to those
        # sessions until their idle timeout.
        "receive": {"cmd": "pace_datagrams", "rate": args.rate, "seconds": args.seconds, "hex": PAYLOAD.hex(),
                    "sessions": args.rooms},
        "drain": {"cmd": "flood_datagrams", "count": args.drain_count, "hex": PAYLOAD.hex()},
    }
    sends["blocked"] = sends["receive"]
    # bench_transport gives up on its own well within this: opening its
    # sessions, and waiting for the first datagram, 30 s at most each.
    limit = 120 + 2 * args.seconds
    for round_ in range(args.rounds):
        for mode in args.runs:
            names = [name for name in clients if mode in modes[name]]
            names = names if round_ % 2 == 0 else list(reversed(names))
            for name in names:
                server.send(cmd="stats")
                before = server.wait_event("stats")["datagrams"]
                try:
                    result = run_client(clients[name](mode), server, sends.get(mode), limit)
                except RuntimeError as error:
                    # One line that names the run, and no more runs.
                    sys.exit(f"bench/transport_bench.py: the {mode} run of {name} failed: {error}")
                server.send(cmd="stats")
                result["server_received"] = server.wait_event("stats")["datagrams"] - before
                per = max(result["datagrams"], 1)
                result["cpu_us_per_datagram"] = result["cpu_seconds"] / per * 1e6
                result["system_us_per_datagram"] = result["system_seconds"] / per * 1e6
                result["wakeups_per_datagram"] = result.get("wakeups", float("nan")) / per
                result["sent_per_datagram"] = result.get("sent_packets", float("nan")) / per
                result["bytes_per_datagram"] = result.get("sent_bytes", float("nan")) / per
                runs.setdefault(mode, {}).setdefault(name, []).append(result)


if __name__ == "__main__":
    main()
