"""A small but real room for tests and the demo, on server.py's server.

Peers join rooms with a room hello; the room is named by the token's first
"rid" claim (the token is read, not verified: this is a test server). The
room answers Ok, sends the newcomer "Joined" (with the token's "cid" claim
as the customer) and a "PeerJoined" for each peer already there, and the
others a "PeerJoined" for the newcomer; it applies calls (ChangeSelf,
SetChannelMasks, SendMessage, Ping), forwards media datagrams to the other
peers with the sender's peer id stamped in, and sends "PeerLeft" when a
peer's connection ends. Beside it runs the gateway (gateway.py), which
exchanges access tokens for room tokens naming this server.

    python tests/room_server/room.py [--gateway [--gateway-reply MODE] [--gateway-plain] [--gateway-close]]
                                     [server.py options]

Events, besides server.py's (one JSON object per line on stdout):
  {"event": "gateway", "port": N}                         with --gateway, before "listening"
  {"event": "joined", "peer_id": N, "room": R, "hello": ...}
  {"event": "call", "peer_id": N, "hex": ..., "value": ...}   raw bytes of each call
  {"event": "forwarded", "peer_id": N, "to": [ids]}        a datagram passed on
  {"event": "left", "peer_id": N}                          connection or room stream ended
Commands (stdin), besides server.py's:
  {"cmd": "end_session", "peer_id": N}      close that peer's connection (code 0)
  {"cmd": "send_event", "peer_id": N, "hex": ...}  raw bytes on that peer's room stream
  {"cmd": "send_datagram", "peer_id": N, "hex": ...}  a datagram to that peer (without
      "peer_id": to the newest connection, as in server.py)
  {"cmd": "hello_reply", "reply": ...}     later hellos answered as --hello-reply says
  Any other command with "peer_id" applies to that peer's connection rather
  than the newest.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import itertools
import json
import pathlib
import socket
import sys
from typing import Optional

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import msgpack  # noqa: E402
import server  # noqa: E402
from aioquic.h3.events import DatagramReceived, WebTransportStreamDataReceived  # noqa: E402
from aioquic.quic.events import ConnectionTerminated  # noqa: E402

_peer_ids = itertools.count(1)


def token_claims(token: str) -> Optional[dict]:
    """The claims of a compact token, unverified; None when unreadable."""
    try:
        part = token.split(".")[1]
        return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
    except (IndexError, ValueError):
        return None


def stamp_sender(data: bytes, peer_id: int) -> Optional[bytes]:
    """A media datagram (kinds 0 and 1) with its sender replaced; None for others."""
    if not data or data[0] not in (0, 1):
        return None
    unpacker = msgpack.Unpacker()
    unpacker.feed(data[1:])
    try:
        unpacker.unpack()
    except Exception:
        return None
    return data[:1] + msgpack.packb(peer_id) + data[1 + unpacker.tell():]


class Room:
    def __init__(self, name: str):
        self.name = name
        self.peers: dict[int, "RoomPeerProtocol"] = {}


class RoomPeerProtocol(server.RoomProtocol):
    rooms: dict[str, Room] = {}
    by_peer: dict[int, "RoomPeerProtocol"] = {}

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.room_bytes = bytearray()
        self.room_offset = 0
        self.peer_id: Optional[int] = None
        self.room: Optional[Room] = None
        self.user_data = b""

    # ---- transport events ---------------------------------------------------

    def quic_event_received(self, event) -> None:
        super().quic_event_received(event)
        if isinstance(event, ConnectionTerminated):
            self.leave()

    def h3_event_received(self, event) -> None:
        if isinstance(event, WebTransportStreamDataReceived) and (
            self.room_stream is None or event.stream_id == self.room_stream
        ) and event.stream_id % 4 == 0:
            self.room_stream = event.stream_id
            self.room_bytes += event.data
            self.room_unpacker.feed(event.data)
            for value in self.room_unpacker:
                end = self.room_unpacker.tell()
                raw = bytes(self.room_bytes[self.room_offset:end])
                self.room_offset = end
                self.room_value_raw(value, raw)
            if event.stream_ended:
                self.leave()  # the client let go of the room stream
            self.transmit()
        elif isinstance(event, DatagramReceived):
            server.emit("datagram", hex=event.data.hex(), peer_id=self.peer_id)
            self.forward(event.data)
            self.transmit()
        else:
            super().h3_event_received(event)

    # ---- the room -----------------------------------------------------------

    def send_event(self, value) -> None:
        if self.room_stream is not None:
            self._quic.send_stream_data(self.room_stream, msgpack.packb(value, use_bin_type=True))
            self.transmit()

    def others(self) -> list["RoomPeerProtocol"]:
        if not self.room:
            return []
        return [p for pid, p in self.room.peers.items() if pid != self.peer_id]

    def room_value_raw(self, value, raw: bytes) -> None:
        if self.hello_seen:
            server.emit("call", peer_id=self.peer_id, hex=raw.hex(), value=server.to_jsonable(value))
            self.apply_call(value)
            return
        self.hello_seen = True
        server.emit("hello", value=server.to_jsonable(value))
        reply = self.options.hello_reply
        if reply.startswith("rejected:"):
            self.send_event({"Rejected": {"message": reply[len("rejected:"):]}})
            return
        hello = value.get("Room") if isinstance(value, dict) else None
        claims = token_claims(hello.get("token", "")) if isinstance(hello, dict) else None
        rid = claims.get("rid") if claims else None
        if isinstance(rid, list):
            rid = rid[0] if rid else None
        if not isinstance(rid, str):
            self.send_event({"Rejected": {"message": "invalid token"}})
            return
        self.send_event({"Ok": {}})
        self.join(rid, hello)

    def join(self, name: str, hello: dict) -> None:
        self.room = self.rooms.setdefault(name, Room(name))
        self.peer_id = next(_peer_ids)
        self.by_peer[self.peer_id] = self
        user_data = hello.get("user_data", b"")
        self.user_data = user_data if isinstance(user_data, bytes) else b""
        self.room.peers[self.peer_id] = self
        server.emit("joined", peer_id=self.peer_id, room=name, hello=server.to_jsonable(hello))
        joined = {"room_id": name, "own_peer_id": self.peer_id}
        claims = token_claims(hello.get("token", "")) or {}
        if isinstance(claims.get("cid"), str):
            joined["customer"] = claims["cid"]
        self.send_event({"Joined": joined})
        # The newcomer learns of each peer already there as if it had just joined.
        for other in self.others():
            self.send_event({"PeerJoined": {"peer_id": other.peer_id, "user_data": other.user_data}})
            other.send_event({"PeerJoined": {"peer_id": self.peer_id, "user_data": self.user_data}})

    def leave(self) -> None:
        if self.room is None or self.peer_id not in self.room.peers:
            return
        del self.room.peers[self.peer_id]
        self.by_peer.pop(self.peer_id, None)
        if not self.room.peers:
            self.rooms.pop(self.room.name, None)
        server.emit("left", peer_id=self.peer_id)
        for other in self.room.peers.values():
            other.send_event({"PeerLeft": {"peer_id": self.peer_id}})

    def apply_call(self, call) -> None:
        if not isinstance(call, dict) or len(call) != 1:
            return
        (name, body), = call.items()
        if name == "ChangeSelf" and isinstance(body, dict):
            change = {"peer_id": self.peer_id}
            if isinstance(body.get("user_data"), bytes):
                self.user_data = body["user_data"]
                change["user_data"] = self.user_data
            for key in ("tags", "parameters"):
                if key in body:
                    change[key] = body[key]
            for other in self.others():
                other.send_event({"PeerChanged": change})
        elif name == "SendMessage" and isinstance(body, dict):
            targets = body.get("peer_ids") or [p.peer_id for p in self.others()]
            for other in self.others():
                if other.peer_id in targets:
                    other.send_event({"MessageReceived": {"sender_peer_id": self.peer_id,
                                                          "message": body.get("message", b"")}})
        # Ping and SetChannelMasks change nothing that this room reports.

    def forward(self, data: bytes) -> None:
        stamped = stamp_sender(data, self.peer_id or 0)
        if stamped is None:
            return
        to = []
        for other in self.others():
            if other.session_id is not None:
                other.h3.send_datagram(other.session_id, stamped)
                other.transmit()
                to.append(other.peer_id)
        server.emit("forwarded", peer_id=self.peer_id, to=to)

    def command(self, cmd: dict) -> None:
        target = self.by_peer.get(cmd.get("peer_id"))
        if target is not None and target is not self:
            target.command(cmd)
            return
        if cmd.get("cmd") == "end_session":
            if target:
                target._quic.close(error_code=0, reason_phrase="session ended")
                target.transmit()
            return
        if cmd.get("cmd") == "hello_reply":
            self.options.hello_reply = cmd["reply"]
            return
        if cmd.get("cmd") == "send_datagram" and "peer_id" in cmd:
            if target and target.session_id is not None:
                target.h3.send_datagram(target.session_id, bytes.fromhex(cmd.get("hex", "")))
                target.transmit()
            return
        if cmd.get("cmd") == "send_event":
            if target and target.room_stream is not None:
                target._quic.send_stream_data(target.room_stream, bytes.fromhex(cmd.get("hex", "")))
                target.transmit()
            return
        super().command(cmd)


def free_udp_port(host: str) -> int:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


async def run(argv=None) -> None:
    extra = argparse.ArgumentParser(add_help=False)
    extra.add_argument("--gateway", action="store_true", help="also serve the gateway")
    extra.add_argument("--gateway-reply", default="token", help="see gateway.py")
    extra.add_argument("--gateway-plain", action="store_true", help="serve the gateway over plain HTTP")
    extra.add_argument("--gateway-close", action="store_true", help="close each gateway connection after its answer")
    opts, rest = extra.parse_known_args(argv)
    # Parsed with both parsers so that --help lists the gateway's options too.
    server_opts = server.parse_args(argv, parents=[extra])
    server.RoomProtocol = RoomPeerProtocol
    RoomPeerProtocol.options = server_opts
    if opts.gateway:
        import gateway  # noqa: E402

        gateway.mode = opts.gateway_reply
        gateway.close_each = opts.gateway_close
        if server_opts.port == 0:
            server_opts.port = free_udp_port(server_opts.host)
            rest = [*rest, "--port", str(server_opts.port)]
        directory = server_opts.dir or __import__("tempfile").mkdtemp(prefix="room_server_")
        pathlib.Path(directory).mkdir(parents=True, exist_ok=True)
        names = [n for n in server_opts.cert_names.split(",") if n]
        paths = server.make_certificates(directory, server_opts.cert, names)
        # One CA for both: the room server takes the same files.
        server.make_certificates = lambda *_: paths
        port = await gateway.serve(server_opts.host, paths[1], paths[2], f"{server_opts.host}:{server_opts.port}",
                                   plain=opts.gateway_plain)
        server.emit("gateway", port=port)
        rest = [*rest, "--dir", directory]
    await server.main(rest)


if __name__ == "__main__":
    asyncio.run(run())
