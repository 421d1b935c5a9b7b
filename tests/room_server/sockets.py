"""room.py's rooms with the relay of sockets between their peers.

A socket datagram (kind 2) or a socket stream (a WebTransport uni stream
whose first value is the socket hello) names in its address the peer it is
for; the relay passes it on to that peer with the sender's peer id put in
the address in its place, port and reply flag kept. So a peer opening a
socket to peer 7 on port 5 sends (7, 5, no reply) and peer 7 receives
(sender, 5, no reply); peer 7's answers go out as (sender, 5, reply) and
come back as (7, 5, reply). Streams are relayed as they arrive: the hello
rewritten, every later byte passed on unchanged, the end passed on.

    python tests/room_server/sockets.py [room.py options]

Events, besides room.py's:
  {"event": "socket_datagram", "peer_id": N, "to": M, "port": P, "reply": bool, "size": n}
  {"event": "socket_stream", "peer_id": N, "to": M, "port": P, "reply": bool}
  {"event": "socket_stream_end", "peer_id": N, "to": M, "bytes": n}
Commands (stdin), besides room.py's:
  {"cmd": "socket_stream", "peer_id": N, "from_peer": M, "port": P,
   "messages": [{"size": n} | {"hex": h}, ...]}
      opens a socket stream to peer N as if peer M had opened it, with these
      messages (each its MessagePack length and its bytes; a "size" message
      is that many 0x5a bytes, its length taken at its word) and finishes it.
  {"cmd": "hold_hellos", "on": bool}
      while on, room hellos (and what follows them on the same room stream)
      wait unanswered; turned off, they are answered in the order they came.
  {"cmd": "socket_streams", "peer_id": N}
      answered by {"event": "socket_streams", "peer_id": N, "received": [n, ...]}:
      the bytes received so far on each socket stream peer N opened that
      has not ended
  {"cmd": "stop_socket_streams", "peer_id": N, "code": C}
      asks peer N to stop sending on every socket stream it opened that has
      not ended (STOP_SENDING with code C); answered by
      {"event": "socket_streams_stopped", "peer_id": N, "count": n}.
"""

from __future__ import annotations

import asyncio
import pathlib
import sys
from typing import Optional

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import msgpack  # noqa: E402
import room  # noqa: E402
import server  # noqa: E402
from aioquic.h3.events import DatagramReceived, WebTransportStreamDataReceived  # noqa: E402
from aioquic.quic.events import ConnectionTerminated  # noqa: E402

_PEER_FIELDS = ((1, 0, 4), (8, 4, 4), (24, 8, 8), (37, 16, 16))  # (address bit, peer bit, width)
_PORT_FIELDS = ((5, 0, 3), (12, 3, 12), (32, 15, 5))


def _gather(value: int, fields) -> int:
    return sum(((value >> at) & ((1 << width) - 1)) << bit for at, bit, width in fields)


def _scatter(value: int, fields) -> int:
    return sum(((value >> bit) & ((1 << width) - 1)) << at for at, bit, width in fields)


def address_parts(address: int) -> tuple[int, int, bool]:
    """(peer id, port, reply flag) of a socket address."""
    return _gather(address, _PEER_FIELDS), _gather(address, _PORT_FIELDS), bool(address & 1)


def make_address(peer_id: int, port: int, reply: bool) -> int:
    return _scatter(peer_id, _PEER_FIELDS) | _scatter(port, _PORT_FIELDS) | int(reply)


def read_socket_header(body: bytes) -> Optional[tuple[int, int, int, int]]:
    """(address, priority, label, payload offset) of a socket datagram's
    body (kind byte first); None when it does not read."""
    unpacker = msgpack.Unpacker()
    unpacker.feed(body[1:])
    try:
        address, priority, label = unpacker.unpack(), unpacker.unpack(), unpacker.unpack()
    except Exception:
        return None
    if not all(isinstance(v, int) for v in (address, priority, label)):
        return None
    return address, priority, label, 1 + unpacker.tell()


def socket_hello(address: int, priority: int, label: int) -> bytes:
    return msgpack.packb({"Socket": {"address": address, "priority": priority, "label": label}})


class RelayedStream:
    """One socket stream of a peer: its hello, then a stream to the target."""

    def __init__(self):
        self.unpacker = msgpack.Unpacker(raw=False)
        self.buffered = bytearray()
        self.target: Optional["SocketRoomProtocol"] = None
        self.target_stream: Optional[int] = None
        self.dropped = False
        self.relayed = 0


class SocketRoomProtocol(room.RoomPeerProtocol):
    holding = False
    held: list[tuple["SocketRoomProtocol", object, bytes]] = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.socket_streams: dict[int, RelayedStream] = {}

    def quic_event_received(self, event) -> None:
        super().quic_event_received(event)
        if isinstance(event, ConnectionTerminated):
            # A hello held past its connection's end is never answered.
            SocketRoomProtocol.held[:] = [held for held in self.held if held[0] is not self]

    def h3_event_received(self, event) -> None:
        if isinstance(event, DatagramReceived) and event.data[:1] == b"\x02":
            self.relay_datagram(event.data)
            self.transmit()
        elif isinstance(event, WebTransportStreamDataReceived) and event.stream_id % 4 == 2:
            self.relay_stream(event.stream_id, event.data, event.stream_ended)
            self.transmit()
        else:
            super().h3_event_received(event)

    def room_value_raw(self, value, raw: bytes) -> None:
        if not self.hello_seen and (SocketRoomProtocol.holding or any(p is self for p, _, _ in self.held)):
            SocketRoomProtocol.held.append((self, value, raw))
            return
        super().room_value_raw(value, raw)

    def peer(self, peer_id: int) -> Optional["SocketRoomProtocol"]:
        """Another peer of this room, with an open session."""
        other = self.by_peer.get(peer_id)
        if other is None or other is self or other.room is not self.room or other.session_id is None:
            return None
        return other

    def relay_datagram(self, data: bytes) -> None:
        header = read_socket_header(data)
        if header is None or self.peer_id is None:
            return
        address, priority, label, offset = header
        to, port, reply = address_parts(address)
        target = self.peer(to)
        server.emit("socket_datagram", peer_id=self.peer_id, to=to, port=port, reply=reply, size=len(data) - offset)
        if target is None:
            return
        body = b"\x02" + b"".join(msgpack.packb(v) for v in (make_address(self.peer_id, port, reply), priority, label))
        target.h3.send_datagram(target.session_id, body + data[offset:])
        target.transmit()

    def relay_stream(self, stream_id: int, data: bytes, ended: bool) -> None:
        relayed = self.socket_streams.setdefault(stream_id, RelayedStream())
        if relayed.dropped:
            return
        if relayed.target is None:
            relayed.buffered += data
            relayed.unpacker.feed(data)
            try:
                hello = relayed.unpacker.unpack()
            except msgpack.OutOfData:
                return
            except Exception:
                relayed.dropped = True
                return
            rest = bytes(relayed.buffered[relayed.unpacker.tell():])
            relayed.buffered.clear()
            socket = hello.get("Socket") if isinstance(hello, dict) else None
            if not isinstance(socket, dict) or self.peer_id is None:
                relayed.dropped = True
                return
            to, port, reply = address_parts(socket.get("address", 0))
            target = self.peer(to)
            server.emit("socket_stream", peer_id=self.peer_id, to=to, port=port, reply=reply)
            if target is None:
                relayed.dropped = True
                return
            relayed.target = target
            relayed.target_stream = target.h3.create_webtransport_stream(target.session_id, is_unidirectional=True)
            data = socket_hello(make_address(self.peer_id, port, reply), socket.get("priority", 0),
                                socket.get("label", 0)) + rest
        relayed.relayed += len(data)
        target = relayed.target
        target._quic.send_stream_data(relayed.target_stream, data, end_stream=ended)
        target.transmit()
        if ended:
            server.emit("socket_stream_end", peer_id=self.peer_id, to=target.peer_id, bytes=relayed.relayed)

    def command(self, cmd: dict) -> None:
        if cmd.get("cmd") == "hold_hellos":
            SocketRoomProtocol.holding = bool(cmd.get("on"))
            while not SocketRoomProtocol.holding and SocketRoomProtocol.held:
                peer, value, raw = SocketRoomProtocol.held.pop(0)
                super(SocketRoomProtocol, peer).room_value_raw(value, raw)
                peer.transmit()
            return
        if cmd.get("cmd") in ("socket_streams", "stop_socket_streams"):
            target = self.by_peer.get(cmd.get("peer_id"))
            # Those aioquic still keeps: it forgets a stream once it has ended.
            streams = [] if target is None else [
                stream for stream_id in target.socket_streams
                if (stream := target._quic._streams.get(stream_id)) is not None]
            if cmd["cmd"] == "socket_streams":
                received = [stream.receiver.highest_offset for stream in streams]
                server.emit("socket_streams", peer_id=cmd.get("peer_id"), received=received)
                return
            for stream in streams:
                target._quic.stop_stream(stream.stream_id, int(cmd.get("code", 0)))
            if target is not None:
                target.transmit()
            server.emit("socket_streams_stopped", peer_id=cmd.get("peer_id"), count=len(streams))
            return
        if cmd.get("cmd") != "socket_stream":
            super().command(cmd)
            return
        target = self.by_peer.get(cmd.get("peer_id"))
        if target is None or target.session_id is None:
            server.emit("error", text="no such peer")
            return
        body = bytearray(socket_hello(make_address(cmd.get("from_peer", 0), cmd.get("port", 0), False), 0, 0))
        for message in cmd.get("messages", []):
            payload = bytes.fromhex(message["hex"]) if "hex" in message else b"\x5a" * message["size"]
            body += msgpack.packb(len(payload)) + payload
        stream_id = target.h3.create_webtransport_stream(target.session_id, is_unidirectional=True)
        target._quic.send_stream_data(stream_id, bytes(body), end_stream=True)
        target.transmit()


if __name__ == "__main__":
    room.RoomPeerProtocol = SocketRoomProtocol
    asyncio.run(room.run())
