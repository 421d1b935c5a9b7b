#!/usr/bin/env python3
"""What a room server's streams can make our client hold, per connection.

Joins a room of the test room server (tests/room_server, aioquic) with the
module in this Python, once per case, and has the server open streams whose
data a client has to keep: bytes past one the server withholds, on
unidirectional streams that never end, and on bidirectional streams, the
first of which holds up the judging of all later ones (the client holds
100); unidirectional streams of a type the client stops, whose STOP_SENDING
the server ignores, as many as the client credits (1,000 past its limit);
and the largest first frame the client reads of a stream it judges. Each
case prints the most the process's
allocator held above what it held just before (sampled every 10 ms) and
what it still held --seconds after the server began.

    bench/server_streams_bench.py [--seconds 5]

Needs the installed module (pip install .). Ctrl-C, SIGTERM or SIGHUP stops
the room server it started.
"""

from __future__ import annotations

import asyncio
import contextlib
import pathlib
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from arguments import ROOM_SERVER_MODULES, Parser, positive, stopping_on_signals  # noqa: E402

# A HEADERS frame of 256 KiB that never completes: the judging of every
# later bidirectional stream waits for it.
FIRST_FRAME = {"cmd": "open_raw_bidi", "hex": (b"\x01\x80\x04\x00\x00" + bytes(256 * 1024 - 1)).hex()}

# Each case: what it is, and the server's commands, each waited for until
# the server has opened its streams. A stream's receive window is 1,250,000
# bytes one way and 16,384 both ways; the first byte withheld, the rest
# fills it.
CASES = [
    ("unidirectional, out of order, never ended",
     [{"cmd": "flood_streams", "mode": "hold", "count": 1000, "size": 1_249_998}]),
    ("bidirectional, out of order: 100 held",
     [{"cmd": "flood_streams", "mode": "hold", "count": 100, "size": 16_382, "bidi": True}]),
    ("bidirectional, a first frame of 256 KiB, one byte short",
     [FIRST_FRAME]),
]
CASES.append(("all three, one after the other", [command for _, commands in CASES[::-1] for command in commands]))
# Not among the three: it takes the unidirectional streams' credit that the
# first case holds.
CASES.append(("unidirectional, stopped, STOP_SENDING ignored: 1,000 past the limit",
              [{"cmd": "flood_streams", "mode": "ignore_stop", "count": 1_100, "size": 1_000}]))


class Sampler:
    """The most allocated_bytes() gave, every 10 ms, while it runs."""

    def __init__(self, allocated_bytes):
        self.allocated_bytes = allocated_bytes
        self.peak = allocated_bytes()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        while self.running:
            self.peak = max(self.peak, self.allocated_bytes())
            time.sleep(0.01)

    def stop(self) -> int:
        self.running = False
        self.thread.join()
        return self.peak


async def one_case(server, commands: list[dict], seconds: float) -> tuple[int, int]:
    from process_memory import allocated_bytes
    from ravo_voice import RavoConnectionPool
    from room_server.api_fixtures import audio_datagram

    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=server.direct())
        await asyncio.wait_for(room.joined(), 20)
        events = room.rpcs()
        # Voice first, as in a call.
        for sequence in range(1500):
            room.send_datagram(audio_datagram(0, sequence, bytes(900)))
            if sequence % 50 == 0:
                await asyncio.sleep(0.01)
        await asyncio.sleep(0.5)
        before = allocated_bytes()
        sampler = Sampler(allocated_bytes)
        started = time.monotonic()
        for command in commands:
            server.send(**command)
            if command.get("mode") == "ignore_stop":
                # Until the client credits no more of them.
                server.wait_event("flood_blocked", timeout=120)
        await asyncio.sleep(max(seconds - (time.monotonic() - started), 0))
        end = allocated_bytes()
        peak = sampler.stop()
        lost = False
        with contextlib.suppress(asyncio.TimeoutError):
            while True:
                event = await asyncio.wait_for(events.__anext__(), 0.2)
                status = event.get("RoomStatusChanged", {})
                lost |= status.get("status") == "joining" and status.get("message") != "initial connect"
        return peak - before, end - before, lost


def main() -> None:
    parser = Parser(prog="bench/server_streams_bench.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=positive, default=5.0,
                        help="how long each case runs (default 5)")
    args = parser.parse_args()
    parser.check_modules("ravo_voice", "room_server.api_fixtures", "process_memory", *ROOM_SERVER_MODULES)
    from room_server.api_fixtures import ApiServer

    print("what the client's process held beyond what it held before (MB):")
    print(f"  {'peak':>7} {'end':>7}  case")
    with tempfile.TemporaryDirectory() as directory:
        for n, (name, commands) in enumerate(CASES):
            server = ApiServer(pathlib.Path(directory) / str(n), "--no-echo")
            try:
                peak, end, lost = asyncio.run(one_case(server, commands, args.seconds))
            finally:
                server.stop()
            print(f"  {peak / 1e6:7.2f} {end / 1e6:7.2f}  {name}{' (the connection was lost)' * lost}", flush=True)


if __name__ == "__main__":
    with stopping_on_signals("bench/server_streams_bench.py"):
        main()
