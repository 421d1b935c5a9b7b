"""Scripted behaviours of the test room server for the room client's tests.

Runs server.py's server with a protocol that can also:

  --hello-reply end         finish the room stream without answering the hello
  --hello-reply raw:<hex>   answer the hello with these bytes, then finish the room stream
  --max-bidi N              bidirectional streams the client may open (1: the CONNECT stream only)

and reports and accepts, besides server.py's events and commands:

  {"event": "uni_stream", "stream_id": N, "hex": ..., "ended": bool}
      data of a WebTransport uni stream the client opened (after its 0x54 header)
  {"cmd": "flood_datagrams", "count": N, "hex": ..., "numbered": bool}
      N session datagrams back to back: each in a packet of its own while the
      congestion window takes them, then as the client's ACKs open it, several
      to a packet; numbered: each ends with its index (2 bytes, big-endian)
  {"cmd": "drop_incoming", "count": N}
      the next N UDP packets from the client are dropped unread, as a lossy path would
  {"cmd": "trickle_datagrams", "count": N, "gap": S, "hex": ..., "patient": bool}
      N session datagrams, each in a packet of its own, S seconds apart;
      patient: the server's loss timer pushed seconds out first, so that it
      sends no probe the client could acknowledge instead
  {"cmd": "client_packets"} -> {"event": "client_packets", "count": N, "ack_only": M}
      UDP packets received from the client so far (dropped ones too), and
      with --qlog the packets of nothing but ACK frames (and padding) among them
  {"cmd": "datagram_acks"} -> {"event": "datagram_acks", "acks": [...], "probes": N}
      (with --qlog) for each datagram packet sent, the client's first ACK of it:
      {"ack_delay": ms, "before_next": bool} (did it come before the next
      datagram packet left?), or None; and the probes (PING) sent since the first
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import server  # noqa: E402
from aioquic.h3.events import WebTransportStreamDataReceived  # noqa: E402
from aioquic.quic.connection import Limit  # noqa: E402
from aioquic.quic.packet import QuicFrameType  # noqa: E402


def only_acks(event: dict) -> bool:
    """Whether a qlog packet event carries nothing but ACK frames and padding."""
    return {f["frame_type"] for f in event["data"]["frames"]} <= {"ack", "padding"}


def has_frame(event: dict, frame_type: str) -> bool:
    return any(f["frame_type"] == frame_type for f in event["data"]["frames"])


class ScriptedRoomProtocol(server.RoomProtocol):
    max_bidi: int | None = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if self.max_bidi is not None:
            # Before the handshake, so the transport parameters carry it.
            self._quic._local_max_streams_bidi = Limit(
                frame_type=QuicFrameType.MAX_STREAMS_BIDI, name="max_streams_bidi", value=self.max_bidi
            )

    drop_next = 0
    client_packets = 0
    # What flood_datagrams has yet to queue: no more than this many wait in
    # aioquic's queue at once, far more than an ACK lets go, and the rest are
    # queued after each packet from the client. Queued all in one loop, they
    # kept the server from reading the ACKs that let them go: for seconds on
    # a busy machine, longer than a client waits.
    FLOOD_QUEUED = 1024
    flood_left = iter(())

    def datagram_received(self, data, addr) -> None:
        self.client_packets += 1
        if self.drop_next > 0:
            self.drop_next -= 1
            return
        super().datagram_received(data, addr)
        self.go_on_flooding()

    def go_on_flooding(self) -> None:
        queued = self._quic._datagrams_pending
        while len(queued) < self.FLOOD_QUEUED and (data := next(self.flood_left, None)) is not None:
            self.h3.send_datagram(self.session_id or 0, data)
            if len(queued) == 1:  # none waits before it: out at once, alone, if the window takes it
                self.transmit()

    def h3_event_received(self, event) -> None:
        # Client-initiated unidirectional streams have ids 2, 6, 10, ...
        if isinstance(event, WebTransportStreamDataReceived) and event.stream_id % 4 == 2:
            server.emit("uni_stream", stream_id=event.stream_id, hex=event.data.hex(), ended=event.stream_ended)
            return
        super().h3_event_received(event)

    def room_value(self, value) -> None:
        reply = self.options.hello_reply
        if self.hello_seen or not (reply == "end" or reply.startswith("raw:")):
            super().room_value(value)
            return
        self.hello_seen = True
        server.emit("hello", value=server.to_jsonable(value))
        data = bytes.fromhex(reply[len("raw:"):]) if reply.startswith("raw:") else b""
        self._quic.send_stream_data(self.room_stream, data, end_stream=True)

    def ack_only_packets(self) -> int | None:
        trace = self._quic._quic_logger
        if trace is None:
            return None
        return sum(1 for event in trace.to_dict()["events"]
                   if event["name"] == "transport:packet_received" and only_acks(event))

    def datagram_acks(self) -> dict:
        events = self._quic._quic_logger.to_dict()["events"]
        sent = [(i, e["data"]["header"]["packet_number"]) for i, e in enumerate(events)
                if e["name"] == "transport:packet_sent" and has_frame(e, "datagram")]
        acks = []
        for k, (start, number) in enumerate(sent):
            following = sent[k + 1][0] if k + 1 < len(sent) else len(events)
            found = None
            for i in range(start + 1, len(events)):
                if events[i]["name"] != "transport:packet_received":
                    continue
                delays = [f["ack_delay"] for f in events[i]["data"]["frames"]
                          if f["frame_type"] == "ack" and any(a <= number <= b for a, b in f["acked_ranges"])]
                if delays:
                    found = {"ack_delay": delays[0], "before_next": i < following}
                    break
            acks.append(found)
        probes = sum(1 for e in events[sent[0][0]:] if e["name"] == "transport:packet_sent" and has_frame(e, "ping")) \
            if sent else 0
        return {"acks": acks, "probes": probes}

    async def trickle_datagrams(self, count: int, gap: float, data: bytes) -> None:
        for _ in range(count):
            self.h3.send_datagram(self.session_id or 0, data)
            self.transmit()
            await asyncio.sleep(gap)

    def command(self, cmd: dict) -> None:
        if cmd.get("cmd") == "client_packets":
            server.emit("client_packets", count=self.client_packets, ack_only=self.ack_only_packets())
            return
        if cmd.get("cmd") == "datagram_acks":
            server.emit("datagram_acks", **self.datagram_acks())
            return
        if cmd.get("cmd") == "trickle_datagrams":
            if cmd.get("patient"):
                loss = self._quic._loss
                loss._rtt_initialized = True
                loss._rtt_smoothed, loss._rtt_variance = max(loss._rtt_smoothed, 1.0), max(loss._rtt_variance, 0.5)
            asyncio.ensure_future(self.trickle_datagrams(int(cmd.get("count", 1)), float(cmd.get("gap", 0.001)),
                                                         bytes.fromhex(cmd.get("hex", ""))))
            return
        if cmd.get("cmd") == "drop_incoming":
            self.drop_next = int(cmd.get("count", 1))
            return
        if cmd.get("cmd") == "flood_datagrams":
            data = bytes.fromhex(cmd.get("hex", ""))
            count = int(cmd.get("count", 1))
            flood = (data + i.to_bytes(2, "big") for i in range(count)) if cmd.get("numbered") \
                else itertools.repeat(data, count)
            self.flood_left = itertools.chain(self.flood_left, flood)
            self.go_on_flooding()
            return
        super().command(cmd)


def main() -> None:
    extra = argparse.ArgumentParser(add_help=False)
    extra.add_argument("--max-bidi", type=int, default=None)
    opts, rest = extra.parse_known_args()
    ScriptedRoomProtocol.max_bidi = opts.max_bidi
    # server.main() serves whatever its module-level RoomProtocol names.
    server.RoomProtocol = ScriptedRoomProtocol
    asyncio.run(server.main(rest))


if __name__ == "__main__":
    main()
