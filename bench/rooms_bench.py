#!/usr/bin/env python3
"""The Python room API under load, against the test room server.

1. Event-loop lag: a ticker sleeps 1 ms again and again and records how late
   it wakes, first on an idle loop (the baseline), then while 10 rooms (five
   pairs of peers in five rooms of the server) each send 50 voice datagrams
   per second and read their partner's. Prints p50/p99/max of both and the
   ratio. Goal: p99 under 5 ms with the rooms running.
2. Join/leave cycles: resident memory and Python allocations (tracemalloc)
   before and after N cycles of "open a pool, join, await the join, send a
   datagram, leave, shut the pool down", after a warm-up; then the same with
   one pool for every cycle.
3. Busy threads: a sender in another process offers 450 datagrams/s; the
   share the room's datagram stream delivers while 0 to 3 pure-Python
   threads keep the interpreter busy, beside an asyncio.Queue fed from a
   thread at the same rate in the same run. Goal: at least 0.9x the queue
   with 3 busy threads.
4. A room nobody reads: resident memory while another process sends it 450
   datagrams/s of 300 bytes for a minute. Goal: flat once the room's
   datagram budget is full.

    bench/rooms_bench.py [--seconds 5] [--cycles 1000] [--unread-seconds 60]

Needs the installed module (pip install .). Ctrl-C, SIGTERM or SIGHUP stops
the room server and the senders it started.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import gc
import pathlib
import statistics
import sys
import tempfile
import threading
import time
import tracemalloc

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from arguments import ROOM_SERVER_MODULES, Parser, above, positive, running, stopping_on_signals  # noqa: E402


def parse_args() -> argparse.Namespace:
    parser = Parser(prog="bench/rooms_bench.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=positive, default=5.0,
                        help="seconds each event-loop lag and busy-threads run lasts (default: %(default)s)")
    parser.add_argument("--rooms", type=above(0), default=10,
                        help="rooms sending and reading while the lag is measured, two to a room of the server "
                             "(default: %(default)s)")
    parser.add_argument("--rate", type=positive, default=50.0,
                        help="voice datagrams per second each of those rooms sends (default: %(default)s)")
    parser.add_argument("--cycles", type=above(0), default=1000,
                        help="join/leave cycles, with a pool each and with one pool for all (default: %(default)s)")
    parser.add_argument("--unread-seconds", type=positive, default=60.0,
                        help="seconds a room nobody reads is sent datagrams (default: %(default)s)")
    args = parser.parse_args()
    # Its own, and those of the room server it starts.
    parser.check_modules("ravo_voice", "room_server.api_fixtures", *ROOM_SERVER_MODULES)
    return args


# --help and the refusals need the standard library alone, so they come
# before the imports below (--send is the script's own sender process).
if __name__ == "__main__" and sys.argv[1:2] != ["--send"]:
    parse_args()

from process_memory import resident_bytes  # noqa: E402
from ravo_voice import RavoConnectionPool  # noqa: E402
from room_server.api_fixtures import ApiServer, sign  # noqa: E402

INSECURE = {"__internal": {"allow_invalid_certificates": True}}


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


async def ticker(seconds: float) -> list[float]:
    """How late each 1 ms sleep wakes, in milliseconds."""
    lags = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        start = time.perf_counter()
        await asyncio.sleep(0.001)
        lags.append((time.perf_counter() - start - 0.001) * 1000)
    return lags


def authorization(server: ApiServer, rid: str) -> dict:
    token = sign(rid=rid, cid="bench", aud="sfu", adr=server.address)
    return {"token": token, "parameters": INSECURE}


# Session prefix, kind 1 (audio), sender 0, one position, a 60-byte payload.
DATAGRAM = (b"\x00\x01\x00\x91\x92\x01\x10\x83\x01\xce\x00\x00\x00\x01\x02\xce\x00\x00\x07\x08\x04\xc4\x3c"
            + bytes(60))


async def loaded_lag(server: ApiServer, seconds: float, rooms: int, rate: float) -> tuple[list[float], int, int]:
    async with RavoConnectionPool() as pool:
        joined = [pool.join_room("gw", authorization=authorization(server, f"lag{n // 2}")) for n in range(rooms)]
        for room in joined:
            await asyncio.wait_for(room.joined(), 20)
        received = [0]
        sent = [0]

        async def send(room):
            period = 1 / rate
            next_at = time.perf_counter()
            while True:
                room.send_datagram(DATAGRAM)
                sent[0] += 1
                next_at += period
                await asyncio.sleep(max(0.0, next_at - time.perf_counter()))

        async def receive(room):
            async for _ in room.datagrams():
                received[0] += 1

        tasks = [asyncio.create_task(work(room)) for room in joined for work in (send, receive)]
        await asyncio.sleep(0.5)  # let the senders settle
        lags = await ticker(seconds)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return lags, sent[0], received[0]


async def cycles(server: ApiServer, count: int, shared_pool: RavoConnectionPool | None) -> None:
    for n in range(count):
        pool = shared_pool or RavoConnectionPool()
        room = pool.join_room("gw", authorization=authorization(server, f"cycle{n % 7}"))
        await asyncio.wait_for(room.joined(), 20)
        room.send_datagram(DATAGRAM)
        room.close()
        if shared_pool is None:
            pool.shutdown()
        if n % 50 == 49:
            server.forget()


def measure_cycles(server: ApiServer, count: int, shared: bool) -> None:
    # The server's reports are read by a thread of this process: not counted.
    not_the_server = [tracemalloc.Filter(False, "*/room_server/fixtures.py", all_frames=True)]

    def snapshot():
        gc.collect()
        server.forget()
        return tracemalloc.take_snapshot().filter_traces(not_the_server), resident_bytes()

    pool = RavoConnectionPool() if shared else None
    tracemalloc.start(25)
    try:
        asyncio.run(cycles(server, max(20, count // 10), pool))
        (before, rss_before), started = snapshot(), time.perf_counter()
        asyncio.run(cycles(server, count, pool))
        elapsed = time.perf_counter() - started
        after, rss_after = snapshot()
    finally:
        tracemalloc.stop()
        if pool:
            pool.shutdown()
    python = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    kind = "one pool" if shared else "a pool each"
    print(f"{count} join/leave cycles ({kind}): {elapsed / count * 1000:.1f} ms each, "
          f"RSS {(rss_after - rss_before) / 1024:+.0f} KiB ({(rss_after - rss_before) / count:+.0f} B/cycle), "
          f"Python {python / 1024:+.1f} KiB")


def datagram_of(size: int) -> bytes:
    """An audio datagram as DATAGRAM, its payload `size` bytes."""
    return DATAGRAM[:21] + b"\xc5" + size.to_bytes(2, "big") + bytes(size)


async def send_for(authorization_json: str, rate: float, seconds: float, size: int) -> None:
    """The sending side of 3 and 4, run in a process of its own."""
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=authorization_json)
        await asyncio.wait_for(room.joined(), 20)
        datagram = datagram_of(size)
        period, next_at = 1 / rate, time.perf_counter()
        end = next_at + seconds
        while next_at < end:
            room.send_datagram(datagram)
            next_at += period
            await asyncio.sleep(max(0.0, next_at - time.perf_counter()))


def sending(server: ApiServer, rid: str, rate: float, seconds: float, size: int):
    """A sender process for the block, ended if still sending when the run it
    was for is cut short."""
    import json
    return running([sys.executable, __file__, "--send", json.dumps(authorization(server, rid)), str(rate),
                    str(seconds), str(size)])


class Busy:
    """Threads that keep the interpreter busy with pure Python."""

    def __init__(self, count: int):
        self.running = True
        self.threads = [threading.Thread(target=self.spin) for _ in range(count)]

    def spin(self) -> None:
        n = 0
        while self.running:
            n += 1

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        for thread in self.threads:
            thread.join()


async def count_received(next_item, busy: int, seconds: float) -> int:
    """Items `next_item()` brings within `seconds`, with `busy` busy threads."""
    count = 0
    # Not wait_for, which lets the task go on when it is cancelled as the
    # item comes: a Ctrl-C would wait for the rest of the count.
    with Busy(busy), contextlib.suppress(TimeoutError):
        async with asyncio.timeout(seconds):
            while True:
                await next_item()
                count += 1
    return count


async def delivered_by_room(server: ApiServer, busy: int, rate: float, seconds: float) -> float:
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=authorization(server, f"busy{busy}"))
        await asyncio.wait_for(room.joined(), 20)
        with sending(server, f"busy{busy}", rate, seconds + 2, 60) as sender:
            stream = room.datagrams()
            await asyncio.wait_for(stream.__anext__(), 20)  # the sender is on
            count = await count_received(stream.__anext__, busy, seconds)
            sender.wait()
        server.forget()
        return count / (rate * seconds)


async def delivered_by_queue(busy: int, rate: float, seconds: float) -> float:
    loop = asyncio.get_running_loop()
    queue: asyncio.Queue = asyncio.Queue()
    stop = threading.Event()

    def feed():
        period, next_at = 1 / rate, time.perf_counter()
        while not stop.is_set():
            loop.call_soon_threadsafe(queue.put_nowait, DATAGRAM)
            next_at += period
            time.sleep(max(0.0, next_at - time.perf_counter()))

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        await queue.get()
        count = await count_received(queue.get, busy, seconds)
    finally:
        stop.set()
        await asyncio.to_thread(feeder.join)
    return count / (rate * seconds)


def measure_busy_threads(server: ApiServer, seconds: float) -> None:
    rate = 450.0
    print(f"delivered / offered at {rate:.0f} datagrams/s with busy Python threads ({seconds:.0f} s each):")
    print(f"  {'busy':>4} {'room':>8} {'queue':>8} {'ratio':>8}")
    for busy in range(4):
        room = asyncio.run(delivered_by_room(server, busy, rate, seconds))
        queue = asyncio.run(delivered_by_queue(busy, rate, seconds))
        print(f"  {busy:4} {room:8.3f} {queue:8.3f} {room / max(queue, 1e-9):7.2f}x")
    print("  (goal: at least 0.9x the queue with 3 busy threads)")


async def unread_room(server: ApiServer, seconds: float) -> None:
    rate, size = 450.0, 300
    async with RavoConnectionPool() as pool:
        room = pool.join_room("gw", authorization=authorization(server, "unread"))
        await asyncio.wait_for(room.joined(), 20)
        with sending(server, "unread", rate, seconds, size) as sender:
            # The server's report of each datagram is read by a thread of this
            # process: dropped before each reading.
            server.forget()
            started, before = time.perf_counter(), resident_bytes()
            print(f"a room nobody reads, {rate:.0f} datagrams/s of {size} bytes: resident memory")
            while sender.poll() is None:
                await asyncio.sleep(min(5.0, seconds / 6))
                server.forget()
                gc.collect()
                print(f"  {time.perf_counter() - started:5.0f} s  {(resident_bytes() - before) / 1024:+8.0f} KiB  "
                      f"dropped {room.dump()['datagrams_dropped']}")
        print("  (goal: flat once the datagram budget is full)")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--send":
        _, _, authorization_json, rate, seconds, size = sys.argv
        asyncio.run(send_for(authorization_json, float(rate), float(seconds), int(size)))
        return
    args = parse_args()

    with tempfile.TemporaryDirectory() as directory:
        server = ApiServer(pathlib.Path(directory), "--no-echo")
        try:
            idle = asyncio.run(ticker(args.seconds))
            loaded, sent, received = asyncio.run(loaded_lag(server, args.seconds, args.rooms, args.rate))
            print(f"event-loop lag (ms) over {args.seconds:.0f} s, {args.rooms} rooms x {args.rate:.0f} datagrams/s:")
            print(f"  {'':8} {'p50':>8} {'p99':>8} {'max':>8}")
            for name, lags in (("idle", idle), ("rooms", loaded)):
                print(f"  {name:8} {statistics.median(lags):8.3f} {percentile(lags, 0.99):8.3f} {max(lags):8.3f}")
            print(f"  ratio rooms/idle p99 {percentile(loaded, 0.99) / max(percentile(idle, 0.99), 1e-6):.2f}x; "
                  f"sent {sent}, received {received} (goal: p99 under 5 ms)")
            measure_cycles(server, args.cycles, shared=False)
            measure_cycles(server, args.cycles, shared=True)
            measure_busy_threads(server, args.seconds)
            asyncio.run(unread_room(server, args.unread_seconds))
        finally:
            server.stop()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--send"]:
        main()
    else:
        with stopping_on_signals("bench/rooms_bench.py"):
            main()
