"""Scripted behaviours of the test room server for the room client's tests.

Runs server.py's server with a protocol that can also:

  --hello-reply end         finish the room stream without answering the hello
  --hello-reply raw:<hex>   answer the hello with these bytes, then finish the room stream
  --max-bidi N              bidirectional streams the client may open (1: the CONNECT stream only)

and reports and accepts, besides server.py's events and commands:

  {"event": "uni_stream", "stream_id": N, "hex": ..., "ended": bool}
      data of a WebTransport uni stream the client opened (after its 0x54 header)
  {"cmd": "flood_datagrams", "count": N, "hex": ...}
      N session datagrams back to back
  {"cmd": "drop_incoming", "count": N}
      the next N UDP packets from the client are dropped unread, as a lossy path would
"""

from __future__ import annotations

import argparse
import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import server  # noqa: E402
from aioquic.h3.events import WebTransportStreamDataReceived  # noqa: E402
from aioquic.quic.connection import Limit  # noqa: E402
from aioquic.quic.packet import QuicFrameType  # noqa: E402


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

    def datagram_received(self, data, addr) -> None:
        if self.drop_next > 0:
            self.drop_next -= 1
            return
        super().datagram_received(data, addr)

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

    def command(self, cmd: dict) -> None:
        if cmd.get("cmd") == "drop_incoming":
            self.drop_next = int(cmd.get("count", 1))
            return
        if cmd.get("cmd") == "flood_datagrams":
            data = bytes.fromhex(cmd.get("hex", ""))
            for _ in range(int(cmd.get("count", 1))):
                self.h3.send_datagram(self.session_id or 0, data)
                self.transmit()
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
