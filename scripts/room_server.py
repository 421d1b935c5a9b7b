"""The local room server and gateway, standalone, for trying ravo_voice on
this machine: the tests' room server (tests/room_server, on aioquic) with its
rooms and socket relay, and its gateway over plain HTTP. It prints the
gateway URL and a token to join with, then serves until Ctrl-C.

Its certificate is self-made, by a CA made at start that nothing trusts, so
a program joining it must leave the room server's certificate unchecked
(the join parameter "__internal"), as the README's join.py does with
--local. Its gateway reads tokens without checking their signature: a token
signed with any access key joins.

    scripts/room-server [--port PORT] [--room NAME]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import pathlib
import select
import signal
import sys
import tempfile
import time
from typing import Optional


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        self.exit(2, f"{self.prog}: {message} (--help lists the options)\n")


def udp_port(text: str) -> int:
    if not text.isdigit() or int(text) > 65535:
        raise argparse.ArgumentTypeError(f"a port is a number from 0 to 65535, not {text!r}")
    return int(text)


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = Parser(prog="scripts/room-server", description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=udp_port, default=0, help="the room server's UDP port (default: a free one)")
    parser.add_argument("--room", default="team-room", help="the room the printed token is for (default: %(default)s)")
    args = parser.parse_args(argv)
    if not args.room:
        parser.error("--room is empty: the token is for a named room")
    return args


if __name__ == "__main__":
    # The usage and the refusals need the standard library alone, so they
    # come before the imports below; scripts/room-server checks the
    # arguments so before its set-up.
    parse_args(None)
    if os.environ.get("RAVO_CHECK_ARGUMENTS") == "1":
        sys.exit(0)

import jwt  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "room_server"))

import room  # noqa: E402
import server  # noqa: E402
import sockets  # noqa: E402


def token_for(room_name: str) -> str:
    """A token the gateway takes, signed with a key made for it alone."""
    claims = {"uid": "user-1", "rid": room_name, "aud": "gateway", "exp": int(time.time()) + 24 * 3600}
    return jwt.encode(claims, Ed25519PrivateKey.generate(), algorithm="EdDSA")


def announcer(args: argparse.Namespace):
    """In place of the server's JSON event lines: the few a person needs."""
    gateway_port = None

    def emit(event: str, **fields) -> None:
        nonlocal gateway_port
        if event == "gateway":
            gateway_port = fields["port"]
        elif event == "listening":
            gateway = f"http://127.0.0.1:{gateway_port}/rpc?v=1"
            print(f"room server  {fields['host']}:{fields['port']}, its certificate self-made "
                  f"(CA {fields['ca']}, trusted by nothing)", flush=True)
            print(f"gateway      {gateway}", flush=True)
            print(f"token        {token_for(args.room)}", flush=True)
            print(f'             (room "{args.room}", user "user-1", valid 24 hours)', flush=True)
            print("Ctrl-C stops the server.", flush=True)

    return emit


# What stopped the server: the first signal, SIGPIPE once stdout's reader has
# gone (`scripts/room-server | head -5`).
stopped_by: Optional[signal.Signals] = None


def main(argv: Optional[list[str]] = None) -> int:
    global stopped_by
    args = parse_args(argv)
    server.emit = announcer(args)
    room.RoomPeerProtocol = sockets.SocketRoomProtocol
    # The server takes commands on stdin; here there are none, and a thread
    # left reading the terminal would hold up the exit after Ctrl-C.
    sys.stdin = open(os.devnull)
    with tempfile.TemporaryDirectory(prefix="room_server_") as directory:
        try:
            asyncio.run(serve(["--gateway", "--gateway-plain", "--port", str(args.port), "--dir", directory]))
        except KeyboardInterrupt:
            stopped_by = stopped_by or signal.SIGINT  # the directory goes as the server stops
        except asyncio.CancelledError:
            pass  # stopped by `stop`
        except BrokenPipeError:
            # Not the port: stdout's reader had gone as the server printed.
            stopped_by = signal.SIGPIPE
        except OSError as error:
            print(f"scripts/room-server: cannot serve on UDP port {args.port}: {error.strerror or error}",
                  file=sys.stderr)
            return 1
    if stopped_by == signal.SIGPIPE:
        # Stopped and its directory gone, it ends as a Unix tool does then:
        # quietly, by SIGPIPE (what is left unprinted goes nowhere).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.raise_signal(signal.SIGPIPE)
    # As a shell reports a program that the signal ended.
    return 128 + stopped_by if stopped_by else 0


async def serve(argv: list[str]) -> None:
    main_task = asyncio.current_task()

    def stop(signum: signal.Signals) -> None:
        global stopped_by
        stopped_by = stopped_by or signum
        main_task.cancel()

    # SIGTERM and SIGHUP (a closed terminal) stop the server as Ctrl-C does,
    # which bare ones would not: its certificates and key would be left
    # behind. One ignored stays so, as nohup wants.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) != signal.SIG_IGN:
            asyncio.get_running_loop().add_signal_handler(signum, stop, signum)
    watching = asyncio.create_task(watch_stdout(stop))
    try:
        await room.run(argv)
    finally:
        watching.cancel()
        endpoint = server.endpoint
        if endpoint is not None:
            # No new connection from here on: the process takes a while to
            # end (seconds on a loaded machine), and a room reconnecting
            # meanwhile would be let in, then left on a server that is gone.
            # Only reading stops; the closes below go out through the endpoint.
            transport = endpoint._transport
            try:
                transport.pause_reading()
            except NotImplementedError:
                # The first releases of Python 3.11 (Debian 12's 3.11.2) have no
                # pause_reading for datagram transports.
                asyncio.get_running_loop()._remove_reader(transport.get_extra_info("socket").fileno())
            if os.environ.get("RAVO_ROOM_SERVER_HOLD_STOP") == "1":
                await held()
            # Closed on the way out, the connections tell their rooms at once
            # that the server is gone, not only at their idle timeout.
            for connection in server.RoomProtocol.connections:
                connection.stop_keep_alive()
                connection._quic.close(error_code=0, reason_phrase="server stopped")
                connection.transmit()
            endpoint.close()


async def watch_stdout(stop) -> None:
    """Stops the server once stdout is a pipe that nobody reads any more:
    after its first lines it prints nothing, so no write would tell it."""
    poll = select.poll()
    poll.register(sys.stdout.fileno(), 0)  # what is always told: POLLERR for a pipe whose reader has gone
    while not any(events & select.POLLERR for _, events in poll.poll(0)):
        await asyncio.sleep(1)
    stop(signal.SIGPIPE)


async def held() -> None:
    """For the tests alone (RAVO_ROOM_SERVER_HOLD_STOP=1): the stop waits
    here, taking no new connection and with the old ones still open, until
    stdin gives a line or ends."""
    print("stop held", flush=True)
    loop = asyncio.get_running_loop()
    released = asyncio.Event()
    loop.add_reader(0, released.set)  # the real stdin; sys.stdin is os.devnull by now
    try:
        await released.wait()
    finally:
        loop.remove_reader(0)


if __name__ == "__main__":
    sys.exit(main())
