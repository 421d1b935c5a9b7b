#!/usr/bin/env python3
"""Room join time through the gateway next to a direct join.

Starts the test room server with its gateway (tests/room_server/room.py) and
our client (room_join_probe, one connection pool), then joins rooms one
after the other, alternating a direct join (a token naming the room server)
and a join through the gateway (a token for the gateway, exchanged for a
room token first). A join lasts from the runner's "initial connect" to
"joined". The gateway is run twice: keeping its connections alive (so the
pool's connection is reused) and closing each after its answer (a fresh TCP
and TLS connection per join). Prints the median times and the ratios to the
direct join; the goal is a gateway join within 1.3x a direct one.

    bench/join_bench.py [--joins 15] [--build build]
"""

from __future__ import annotations

import os
import pathlib
import statistics
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from arguments import ROOM_SERVER_MODULES, Parser, above, stopping_on_signals  # noqa: E402


def join_times(server, probe, tokens, joins: int) -> tuple[list[float], list[float]]:
    direct, gateway = [], []
    for i in range(joins):
        for name, times, authorization, url in (
            (f"d{i}", direct, tokens(rid="bench", cid="c", aud="sfu", adr=server.address), None),
            (f"g{i}", gateway, tokens(rid="bench", aud="gateway"), server.gateway_url),
        ):
            probe.join(name, authorization, gateway=url)
            start, joined = probe.status(name), probe.status(name)
            assert joined["status"] == "joined", joined
            times.append(joined["t"] - start["t"])
            probe.send(cmd="close", room=name)
            probe.status(name)
    # The first gateway join also makes the HTTP client.
    return direct[1:], gateway[1:]


def main() -> None:
    parser = Parser(prog="bench/join_bench.py", description=__doc__.split("\n\n")[0])
    # join_times leaves out the first join of each kind.
    parser.add_argument("--joins", type=above(1), default=15,
                        help="joins of each kind, direct and through the gateway, with the gateway's connections "
                             "kept alive and with them closed; the first of each is left out (default: %(default)s)")
    parser.add_build(os.environ.get("RAVO_BUILD_DIR", str(ROOT / "build")), "room_join_probe", "token_probe")
    args = parser.parse_args()
    parser.check_built("--build", args.build)
    # Its own, and those of the room server and gateway it starts.
    parser.check_modules("room_server.join_fixtures", *ROOM_SERVER_MODULES)
    os.environ["RAVO_BUILD_DIR"] = args.build
    with stopping_on_signals(parser.prog):
        measure(args.joins)


def measure(joins: int) -> None:
    from room_server.join_fixtures import JoinProbe, RoomJoinServer, Tokens

    tokens = Tokens()
    rows = []
    try:
        for label, extra in (("kept alive", ()), ("closed", ("--gateway-close",))):
            # The server's key and certificates go with it.
            with tempfile.TemporaryDirectory(prefix="join_bench_") as directory:
                server = RoomJoinServer(pathlib.Path(directory), *extra, gateway=True)
                try:
                    probe = JoinProbe(server.ca)
                    try:
                        direct, gateway = join_times(server, probe, tokens, joins)
                    finally:
                        probe.stop()
                finally:
                    server.stop()
            rows.append((label, statistics.median(direct), statistics.median(gateway)))
    finally:
        tokens.probe.stop()

    print(f"{'gateway connections':20} {'direct ms':>10} {'gateway ms':>11} {'ratio':>7}")
    for label, direct, gateway in rows:
        print(f"{label:20} {direct * 1000:10.1f} {gateway * 1000:11.1f} {gateway / direct:6.2f}x")


if __name__ == "__main__":
    main()
