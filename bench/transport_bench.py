"""Datagram throughput of our QUIC client next to aioquic's own client.

Starts the test room server (counting datagrams only), lets our client
(bench_transport) send 100-byte datagrams over a WebTransport session for a
few seconds, then aioquic's client the same way, and prints for each the
datagrams per second the server received and the sender's CPU time per
datagram, with our figures as ratios of aioquic's.

    python bench/transport_bench.py [--seconds 3] [--build build]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import pathlib
import ssl
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))


def aioquic_client(port: int, ca: str, seconds: float) -> dict:
    """Runs in a child process so that its CPU time is its own."""
    from aioquic.asyncio import connect
    from aioquic.h3.connection import H3Connection
    from aioquic.quic.configuration import QuicConfiguration

    async def main() -> dict:
        config = QuicConfiguration(is_client=True, alpn_protocols=["h3"], max_datagram_frame_size=65536)
        config.load_verify_locations(ca)
        config.verify_mode = ssl.CERT_REQUIRED
        async with connect("localhost", port, configuration=config) as protocol:
            quic = protocol._quic
            h3 = H3Connection(quic, enable_webtransport=True)
            stream_id = quic.get_next_available_stream_id()
            h3.send_headers(stream_id, [
                (b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"."),
                (b":path", b"/bench"), (b":protocol", b"webtransport"), (b"origin", b"null"),
            ])
            protocol.transmit()
            await asyncio.sleep(0.2)
            datagram = b"\x00" + b"\x55" * 99
            sent = 0
            start = time.monotonic()
            cpu_start = time.process_time()
            while time.monotonic() - start < seconds:
                # Keep aioquic's own queue short, as our client does.
                while len(quic._datagrams_pending) < 160:
                    quic.send_datagram_frame(datagram)
                    sent += 1
                protocol.transmit()
                await asyncio.sleep(0.0002)  # as our client pauses when its queue is full
            elapsed = time.monotonic() - start
            cpu = time.process_time() - cpu_start
            sent -= len(quic._datagrams_pending)
            await asyncio.sleep(0.3)
        return {"sent": sent, "seconds": elapsed, "cpu_seconds": cpu}

    return asyncio.run(main())


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--build", default=os.environ.get("RAVO_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--aioquic-client", nargs=2, metavar=("PORT", "CA"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.aioquic_client:
        print(json.dumps(aioquic_client(int(args.aioquic_client[0]), args.aioquic_client[1], args.seconds)))
        return

    from room_server.fixtures import RoomServer

    workdir = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"transport_bench_{os.getpid()}"
    server = RoomServer(workdir, "--count-datagrams", "--no-echo")
    try:
        results = {}

        def received() -> int:
            server.send(cmd="stats")
            return server.wait_event("stats")["datagrams"]

        before = received()
        ours = subprocess.run([str(pathlib.Path(args.build) / "bench_transport"), "--ca", server.ca,
                               server.url(path="/bench"), str(args.seconds)],
                              capture_output=True, text=True, check=True)
        results["ours"] = json.loads(ours.stdout)
        results["ours"]["received"] = received() - before

        before = received()
        theirs = subprocess.run([sys.executable, __file__, "--seconds", str(args.seconds),
                                 "--aioquic-client", str(server.port), server.ca],
                                capture_output=True, text=True, check=True)
        results["aioquic"] = json.loads(theirs.stdout)
        results["aioquic"]["received"] = received() - before
    finally:
        server.stop()

    print(f"{'client':10} {'received/s':>12} {'sent/s':>12} {'CPU us/datagram':>16}")
    rows = {}
    for name, r in results.items():
        rate = r["received"] / r["seconds"]
        cpu = r["cpu_seconds"] / max(r["sent"], 1) * 1e6
        rows[name] = (rate, cpu)
        print(f"{name:10} {rate:12.0f} {r['sent'] / r['seconds']:12.0f} {cpu:16.2f}")
    (our_rate, our_cpu), (their_rate, their_cpu) = rows["ours"], rows["aioquic"]
    print(f"ratio ours/aioquic: throughput {our_rate / their_rate:.2f}x, CPU per datagram {our_cpu / their_cpu:.2f}x")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
