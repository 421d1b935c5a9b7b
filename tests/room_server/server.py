"""A small room server for tests: HTTP/3 + WebTransport on aioquic.

It listens on a loopback address with a certificate made at start, accepts
the extended CONNECT of a room session, answers the room stream's BidiHello,
echoes datagrams and opens unidirectional streams when told to. It keeps
every connection alive, as a room service's server does: the client sends no
keep-alive of its own, and ends a connection that has been quiet for its idle
timeout.

Scripting: options on the command line fix the behaviour at start (see
`parse_args`); JSON commands on stdin act on the live connection; every
observation is written to stdout as one JSON object per line:

  {"event": "listening", "port": N, "ca": path}        once, at start
  {"event": "transport_parameters", ...}               what the client's handshake announced
  {"event": "control_stream", "hex": ...}              raw bytes of the client's control stream, once
                                                       they hold its first frame (the SETTINGS)
  {"event": "settings", "values": {id: value}}         the client's SETTINGS as aioquic read them
  {"event": "connect", "headers": [[k, v]...], "path": ...}
  {"event": "hello", "value": ...}                     the decoded BidiHello
  {"event": "room_message", "value": ...}              later values on the room stream
  {"event": "datagram", "hex": ...}                    payload after the session prefix
  {"event": "terminated", "code": N, "reason": ...}    the connection ended
  {"event": "raw_stream_data", "stream_id", "hex", "ended"}  on streams opened by open_raw_*
  {"event": "stop_sending", "stream_id", "code"} / {"event": "stream_reset", "stream_id", "code"}
  {"event": "connection_id_used", "hex": ...}          the first client packet that carries the
                                                       ID of new_connection_id

Commands (stdin, one JSON object per line, applied to the newest connection still open):
  {"cmd": "open_uni", "hex": ..., "fin": true}         a WebTransport uni stream with these bytes
  {"cmd": "open_raw_uni", "hex": ..., "fin": false}    a raw QUIC uni stream (no header added)
  {"cmd": "open_raw_bidi", "hex": ..., "fin": false, "count": 1}
                                                       raw QUIC bidi streams, each with these bytes
  {"cmd": "send_datagram", "hex": ...}
  {"cmd": "room_send", "hex": ...}                     raw bytes on the room stream
  {"cmd": "connect_stream", "hex": ..., "fin": bool}   raw bytes on the CONNECT stream
  {"cmd": "answer_connect", "status": "404"}            the CONNECT's answer (with --connect-status hold)
  {"cmd": "close", "code": N, "reason": ...}           close the QUIC connection
  {"cmd": "control_send", "hex": ...}                  raw bytes on the server's HTTP/3 control stream
  {"cmd": "stats"}                                     -> {"event": "stats", "datagrams": N, "bytes": N,
                                                          "largest_packet": N}
                                                          (the largest UDP datagram from a client)
                                                          (with --count-datagrams: no datagram events)
  {"cmd": "limits"}                                    -> {"event": "limits", "max_streams_uni": N,
                                                          "opened_uni": M, "max_streams_bidi": B} (the uni
                                                          streams the client lets us open, those we
                                                          opened, and the bidi ones it lets us open)
  {"cmd": "flood_streams", "mode": M, "count": N, "size": S, "bidi": false}
      N raw uni streams of a reserved type (or bidi streams), each opened as
      soon as the client's limit allows; mode "finished": the type byte and
      FIN; "reset": S bytes after the first byte, which is withheld, then a
      reset once they are out; "hold": the same, never ended; "stopped": the
      type byte, then S bytes after a withheld one, and the client's
      STOP_SENDING answered with a reset; "ignore_stop": the same, and the
      client's STOP_SENDING ignored. -> {"event": "flooded", "opened": N} once all are
      opened (and reset), or, ignoring STOP_SENDING, {"event":
      "flood_blocked", "opened": M} once the client has stopped every one
      opened, they have sent what they have, and its limit holds the rest
      back
  {"cmd": "new_connection_id", "length": 20}
      a connection ID of this length in a NEW_CONNECTION_ID whose
      retire_prior_to retires every older one, so the client moves to it
  {"cmd": "pace_datagrams", "rate": R, "seconds": S, "hex": ..., "sessions": N}
      R datagrams per second to every session (or to the N newest) for S
      seconds, each in a packet of its own -> {"event": "paced", "sent": N}
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import ipaddress
import itertools
import json
import os
import shutil
import socket
import sys
import tempfile
from typing import Optional

import aioquic.asyncio.server
import aioquic.quic.connection
import msgpack
from aioquic.asyncio import QuicConnectionProtocol, serve
from aioquic.buffer import Buffer, BufferReadError
from aioquic.h3.connection import H3_ALPN, H3Connection
from aioquic.h3.events import (
    DatagramReceived,
    HeadersReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import NEW_CONNECTION_ID_FRAME_CAPACITY, QuicConnectionId
from aioquic.quic.logger import QuicLogger
from aioquic.quic.events import (
    ConnectionIdIssued,
    ConnectionTerminated,
    HandshakeCompleted,
    ProtocolNegotiated,
    StopSendingReceived,
    StreamDataReceived,
    StreamReset,
)
from aioquic.quic.packet import QuicFrameType, pull_quic_header
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


# What main() listens on, once it does: scripts/room_server.py stops it.
endpoint = None

# Linux's; the socket module does not name it.
SO_RCVBUFFORCE = 33

# A reserved HTTP/3 stream type (0x1f * N + 0x21), which the client stops.
RESERVED_STREAM_TYPE = b"\x21"


def emit(event: str, **fields) -> None:
    print(json.dumps({"event": event, **fields}), flush=True)


def make_certificates(directory: str, mode: str, names: list[str]) -> tuple[str, str, str]:
    """Writes (ca.pem, cert.pem, key.pem). mode "ca": a leaf signed by a test
    CA that the client is told to trust; "self-signed": a leaf that signs
    itself (the CA file then holds another, unrelated CA)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "room test CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, key_cert_sign=True, crl_sign=True,
                content_commitment=False, key_encipherment=False, data_encipherment=False,
                key_agreement=False, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0] if names else "room")])
    alt_names: list[x509.GeneralName] = []
    for name in names:
        try:
            alt_names.append(x509.IPAddress(ipaddress.ip_address(name)))
        except ValueError:
            alt_names.append(x509.DNSName(name))
    issuer, signing_key = (ca_name, ca_key) if mode == "ca" else (subject, key)
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
    )
    cert = builder.sign(signing_key, hashes.SHA256())
    paths = [os.path.join(directory, n) for n in ("ca.pem", "cert.pem", "key.pem")]
    with open(paths[0], "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[2], "wb") as f:
        f.write(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
    return paths[0], paths[1], paths[2]


# Connection IDs issued at another length than the configured one. aioquic
# reads a short header's ID at that one length, in the server's routing and
# in the connection, so a packet carrying one of these would go astray.
other_length_ids: set[bytes] = set()


def pull_header(buf: Buffer, host_cid_length: Optional[int] = None):
    """aioquic's header reader, taking a short header's ID at the length of
    one of `other_length_ids` when the packet starts with it."""
    start = buf.tell()
    if other_length_ids and start < buf.capacity and not buf.data_slice(start, start + 1)[0] & 0x80:
        for length in {len(cid) for cid in other_length_ids}:
            if buf.data_slice(start + 1, min(start + 1 + length, buf.capacity)) in other_length_ids:
                host_cid_length = length
    return pull_quic_header(buf, host_cid_length)


def to_jsonable(value):
    if isinstance(value, bytes):
        return {"bin": value.hex()}
    if isinstance(value, dict):
        return {str(k): to_jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_jsonable(v) for v in value]
    return value


def holds_first_frame(stream: bytes) -> bool:
    """Whether the start of a unidirectional stream holds its type and the
    whole of its first frame."""
    buffer = Buffer(data=bytes(stream))
    try:
        buffer.pull_uint_var()  # stream type
        buffer.pull_uint_var()  # frame type
        length = buffer.pull_uint_var()
    except BufferReadError:
        return False
    return buffer.tell() + length <= len(stream)


class ScriptedH3(H3Connection):
    """aioquic's HTTP/3 with the SETTINGS that --settings gives, if any."""

    settings_override: Optional[dict[int, int]] = None

    def _get_local_settings(self) -> dict[int, int]:
        if self.settings_override is not None:
            return dict(self.settings_override)
        return super()._get_local_settings()


class RoomProtocol(QuicConnectionProtocol):
    options: argparse.Namespace
    connections: list["RoomProtocol"] = []  # the live ones, oldest first
    datagrams = 0
    datagram_bytes = 0
    largest_packet = 0

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.h3: Optional[H3Connection] = None
        self.session_id: Optional[int] = None
        self.connect_stream: Optional[int] = None
        self.room_stream: Optional[int] = None
        self.room_unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
        self.hello_seen = False
        self.control_stream_bytes = bytearray()
        self.control_stream_id: Optional[int] = None
        self.control_stream_reported = False
        self.settings_reported = False
        self.raw_streams: set[int] = set()
        self.terminated = False
        self.retire_prior_to = 0
        self.unused_id: Optional[bytes] = None
        self.flood: Optional[Flood] = None
        self.keep_alive_timer: Optional[asyncio.TimerHandle] = None
        self.ping_ids = itertools.count()
        RoomProtocol.connections.append(self)
        quic = self._quic
        if self.options.no_handshake_done:
            quic._write_handshake_done_frame = lambda builder: None
        if self.options.uni_credit is not None:
            # Before the handshake, so the transport parameters carry it.
            quic._local_max_stream_data_uni = self.options.uni_credit
            write_stream_limits = quic._write_stream_limits
            # Client-initiated unidirectional streams have ids 2, 6, 10, ...
            quic._write_stream_limits = lambda builder, space, stream: (
                None if stream.stream_id % 4 == 2 else write_stream_limits(builder=builder, space=space, stream=stream))

    def datagram_received(self, data, addr) -> None:
        RoomProtocol.largest_packet = max(RoomProtocol.largest_packet, len(data))
        used = self.unused_id
        if used is not None and data[:1] and not data[0] & 0x80 and data[1:1 + len(used)] == used:
            emit("connection_id_used", hex=used.hex())
            self.unused_id = None
        super().datagram_received(data, addr)
        if self.flood is not None:
            self.flood.go_on(self._quic)
            self.transmit()

    def issue_connection_id(self, length: int) -> None:
        quic = self._quic
        issued = QuicConnectionId(cid=os.urandom(length), sequence_number=quic._host_cid_seq,
                                  stateless_reset_token=os.urandom(16))
        quic._host_cid_seq += 1
        quic._host_cids.append(issued)
        self.retire_prior_to = issued.sequence_number
        quic._write_new_connection_id_frame = self.write_new_connection_id_frame
        if length != quic._configuration.connection_id_length:
            other_length_ids.add(issued.cid)
            aioquic.quic.connection.pull_quic_header = aioquic.asyncio.server.pull_quic_header = pull_header
        # Routed at once: the client's first packets with it may come before
        # aioquic has told the server of it.
        self._connection_id_issued_handler(issued.cid)
        self.unused_id = issued.cid

    def write_new_connection_id_frame(self, builder, connection_id: QuicConnectionId) -> None:
        """aioquic's writer, with our retire_prior_to where it writes 0."""
        quic = self._quic
        buf = builder.start_frame(QuicFrameType.NEW_CONNECTION_ID, capacity=NEW_CONNECTION_ID_FRAME_CAPACITY,
                                  handler=quic._on_new_connection_id_delivery, handler_args=(connection_id,))
        buf.push_uint_var(connection_id.sequence_number)
        buf.push_uint_var(self.retire_prior_to)
        buf.push_uint8(len(connection_id.cid))
        buf.push_bytes(connection_id.cid)
        buf.push_bytes(connection_id.stateless_reset_token)
        connection_id.was_sent = True
        quic._events.append(ConnectionIdIssued(connection_id=connection_id.cid))

    def quic_event_received(self, event) -> None:
        if isinstance(event, ProtocolNegotiated) and event.alpn_protocol in H3_ALPN:
            self.h3 = ScriptedH3(self._quic, enable_webtransport=True)
        if isinstance(event, StreamDataReceived):
            self.watch_control_stream(event)
        if isinstance(event, ConnectionTerminated):
            self.terminated = True
            self.stop_keep_alive()
            # Only the live ones are kept: a server that runs for long
            # (scripts/room-server) would otherwise hold every one it had.
            RoomProtocol.connections.remove(self)
            emit("terminated", code=event.error_code, reason=event.reason_phrase)
            return
        if isinstance(event, HandshakeCompleted):
            self.keep_alive()
            quic = self._quic
            emit("transport_parameters", max_streams_bidi=quic._remote_max_streams_bidi,
                 max_streams_uni=quic._remote_max_streams_uni,
                 max_datagram_frame_size=quic._remote_max_datagram_frame_size,
                 max_idle_timeout=quic._remote_max_idle_timeout, max_ack_delay=quic._loss.max_ack_delay,
                 max_stream_data_bidi_local=quic._remote_max_stream_data_bidi_local,
                 max_stream_data_bidi_remote=quic._remote_max_stream_data_bidi_remote,
                 max_stream_data_uni=quic._remote_max_stream_data_uni)
        if isinstance(event, StopSendingReceived):
            emit("stop_sending", stream_id=event.stream_id, code=event.error_code)
        if isinstance(event, StreamReset):
            emit("stream_reset", stream_id=event.stream_id, code=event.error_code)
        if isinstance(event, StreamDataReceived) and event.stream_id in self.raw_streams:
            emit("raw_stream_data", stream_id=event.stream_id, hex=event.data.hex(), ended=event.end_stream)
            return
        if self.h3 is not None:
            for h3_event in self.h3.handle_event(event):
                self.h3_event_received(h3_event)
            self.report_settings()

    def keep_alive(self) -> None:
        """Sends a PING once the connection has gone a third of the smaller
        idle timeout without an ack-eliciting packet from us; the client's
        ACK of it restarts our own idle timer too. Only a quiet connection
        gets them: a busy one sends nothing more than it did."""
        quic = self._quic
        self.keep_alive_timer = None
        if self.terminated or quic._close_event is not None:  # closing or draining
            return
        timeouts = [t for t in (quic._configuration.idle_timeout, quic._remote_max_idle_timeout) if t]
        interval = min(timeouts) / 3
        now = self._loop.time()
        due = quic._loss._time_of_last_sent_ack_eliciting_packet + interval
        if now >= due:
            quic.send_ping(next(self.ping_ids))
            self.transmit()
            due = now + interval
        self.keep_alive_timer = self._loop.call_at(due, self.keep_alive)

    def stop_keep_alive(self) -> None:
        if self.keep_alive_timer is not None:
            self.keep_alive_timer.cancel()
            self.keep_alive_timer = None

    def watch_control_stream(self, event: StreamDataReceived) -> None:
        # Client-initiated unidirectional streams have ids 2, 6, 10, ...
        if event.stream_id % 4 != 2 or self.control_stream_reported:
            return
        if self.control_stream_id is None and not self.control_stream_bytes:
            if event.data[:1] != b"\x00":
                return
            self.control_stream_id = event.stream_id
        if event.stream_id == self.control_stream_id:
            self.control_stream_bytes += event.data
            # Once, as the frames after the SETTINGS go on for the whole
            # connection: all of it on every chunk would grow with the
            # square of the call.
            if holds_first_frame(self.control_stream_bytes):
                self.control_stream_reported = True
                emit("control_stream", hex=self.control_stream_bytes.hex())

    def report_settings(self) -> None:
        if not self.settings_reported and self.h3.received_settings is not None:
            self.settings_reported = True
            emit("settings", values={str(k): v for k, v in self.h3.received_settings.items()})

    def h3_event_received(self, event) -> None:
        opts = self.options
        if isinstance(event, HeadersReceived) and self.connect_stream is None:
            headers = [[k.decode(), v.decode()] for k, v in event.headers]
            path = dict((k, v) for k, v in headers).get(":path")
            emit("connect", headers=headers, path=path, stream_id=event.stream_id)
            self.connect_stream = event.stream_id
            if opts.connect_status == "hold":
                pass
            elif opts.connect_status == "end":
                self._quic.send_stream_data(event.stream_id, b"", end_stream=True)
            elif opts.connect_status == "none":
                self.h3.send_headers(event.stream_id, [(b"server", b"room-test")])
            elif opts.connect_status == "data":
                self._quic.send_stream_data(event.stream_id, b"\x00\x04nope")  # a DATA frame
            else:
                self.h3.send_headers(event.stream_id, [(b":status", opts.connect_status.encode())])
            if opts.connect_status == "200":
                self.session_id = event.stream_id
            elif opts.end_rejected:
                self._quic.send_stream_data(event.stream_id, b"", end_stream=True)
        elif isinstance(event, WebTransportStreamDataReceived):
            if self.room_stream is None:
                self.room_stream = event.stream_id
            if event.stream_id == self.room_stream:
                self.room_unpacker.feed(event.data)
                for value in self.room_unpacker:
                    self.room_value(value)
        elif isinstance(event, DatagramReceived):
            RoomProtocol.datagrams += 1
            RoomProtocol.datagram_bytes += len(event.data)
            if not opts.count_datagrams:
                emit("datagram", hex=event.data.hex())
            if opts.echo_datagrams:
                self.h3.send_datagram(event.stream_id, event.data)
            if opts.forward_datagrams:
                for other in RoomProtocol.connections:
                    if other is not self and other.session_id is not None:
                        other.h3.send_datagram(other.session_id, event.data)
                        other.transmit()
        self.transmit()

    def room_value(self, value) -> None:
        if self.hello_seen:
            emit("room_message", value=to_jsonable(value))
            return
        self.hello_seen = True
        emit("hello", value=to_jsonable(value))
        reply = self.options.hello_reply
        if reply == "ok":
            answer = {"Ok": {}}
        elif reply.startswith("rejected:"):
            answer = {"Rejected": {"message": reply[len("rejected:"):]}}
        else:
            return
        self._quic.send_stream_data(self.room_stream, msgpack.packb(answer))

    def command(self, cmd: dict) -> None:
        name = cmd["cmd"]
        data = bytes.fromhex(cmd.get("hex", ""))
        fin = bool(cmd.get("fin", False))
        quic = self._quic
        if name == "open_uni":
            stream_id = self.h3.create_webtransport_stream(self.session_id or 0, is_unidirectional=True)
            quic.send_stream_data(stream_id, data, end_stream=fin)
        elif name == "open_raw_uni":
            stream_id = quic.get_next_available_stream_id(is_unidirectional=True)
            quic.send_stream_data(stream_id, data, end_stream=fin)
            emit("opened", stream_id=stream_id)
        elif name == "open_raw_bidi":
            for _ in range(int(cmd.get("count", 1))):
                stream_id = quic.get_next_available_stream_id()
                self.raw_streams.add(stream_id)
                quic.send_stream_data(stream_id, data, end_stream=fin)
                emit("opened", stream_id=stream_id)
        elif name == "send_datagram":
            self.h3.send_datagram(self.session_id or 0, data)
        elif name == "room_send":
            quic.send_stream_data(self.room_stream, data, end_stream=fin)
        elif name == "connect_stream":
            quic.send_stream_data(self.connect_stream, data, end_stream=fin)
        elif name == "answer_connect":
            self.h3.send_headers(self.connect_stream, [(b":status", cmd["status"].encode())])
        elif name == "control_send":
            quic.send_stream_data(self.h3._local_control_stream_id, data)
        elif name == "close":
            quic.close(error_code=int(cmd.get("code", 0)), reason_phrase=cmd.get("reason", ""))
        elif name == "new_connection_id":
            self.issue_connection_id(int(cmd.get("length", 20)))
        elif name == "limits":
            # Server-initiated unidirectional streams have ids 3, 7, 11, ...
            emit("limits", max_streams_uni=quic._remote_max_streams_uni,
                 opened_uni=quic._local_next_stream_id_uni // 4, max_streams_bidi=quic._remote_max_streams_bidi)
        elif name == "flood_streams":
            self.flood = Flood(quic, cmd["mode"], int(cmd["count"]), int(cmd.get("size", 0)),
                               bool(cmd.get("bidi", False)))
            self.flood.go_on(quic)
        else:
            emit("error", text=f"unknown command {name}")
        self.transmit()


class Flood:
    """The streams of flood_streams on one connection, opened as the client's
    limit grows (after every packet from the client)."""

    MODES = ("finished", "reset", "stopped", "ignore_stop", "hold")

    def __init__(self, quic, mode: str, count: int, size: int, bidi: bool):
        if mode not in self.MODES:
            raise ValueError(f"unknown flood mode {mode}")
        self.mode, self.count, self.size, self.bidi = mode, count, size, bidi
        self.opened = 0
        self.unsent: list[int] = []  # streams with data not yet all sent
        self.stopped: set[int] = set()
        self.reported = False
        if mode == "ignore_stop":
            # aioquic resets a stream the client stops, as QUIC asks.
            handlers = quic._QuicConnection__frame_handlers

            def ignore_stop_sending(context, frame_type, buf):
                stream_id, code = buf.pull_uint_var(), buf.pull_uint_var()
                self.stopped.add(stream_id)
                quic._events.append(StopSendingReceived(error_code=code, stream_id=stream_id))

            handlers[QuicFrameType.STOP_SENDING] = (ignore_stop_sending, handlers[QuicFrameType.STOP_SENDING][1])

    def credit_left(self, quic) -> bool:
        # Server-initiated stream ids are 1, 5, 9, ... and 3, 7, 11, ...
        if self.bidi:
            return quic._local_next_stream_id_bidi // 4 < quic._remote_max_streams_bidi
        return quic._local_next_stream_id_uni // 4 < quic._remote_max_streams_uni

    def go_on(self, quic) -> None:
        while self.opened < self.count and self.credit_left(quic):
            stream_id = quic.get_next_available_stream_id(is_unidirectional=not self.bidi)
            first = b"" if self.bidi else RESERVED_STREAM_TYPE
            if self.mode == "finished":
                quic.send_stream_data(stream_id, first, end_stream=True)
            else:
                quic.send_stream_data(stream_id, first + bytes(self.size + 1))
                # Never sent, so that all after it arrives out of order: the
                # first byte, or the one after the type, which the client
                # stops at.
                withheld = 1 if self.mode in ("stopped", "ignore_stop") else 0
                quic._streams[stream_id].sender._pending.subtract(withheld, withheld + 1)
                self.unsent.append(stream_id)
            self.opened += 1
        for stream_id in list(self.unsent):
            stream = quic._streams.get(stream_id)
            # Gone, or reset in answer to the client, or all out.
            if stream is None or stream.sender._reset_error_code is not None or not len(stream.sender._pending):
                self.unsent.remove(stream_id)
                if self.mode == "reset":
                    quic.reset_stream(stream_id, 0x10C)  # H3_REQUEST_CANCELLED
        if self.reported:
            return
        if self.opened == self.count and (self.mode in ("stopped", "ignore_stop", "hold") or not self.unsent):
            self.reported = True
            emit("flooded", opened=self.opened)
        elif (self.mode == "ignore_stop" and not self.unsent and len(self.stopped) == self.opened
              and not self.credit_left(quic)):
            # A client that gave credit back for a stream it stopped sent it
            # with the STOP_SENDING.
            self.reported = True
            emit("flood_blocked", opened=self.opened)


async def pace_datagrams(rate: float, seconds: float, data: bytes, newest: int = 0) -> None:
    """Sends `data` to every session (or to the `newest` ones) `rate` times a
    second, on a fixed clock."""
    loop = asyncio.get_running_loop()
    sessions = [c for c in RoomProtocol.connections
                if c.session_id is not None and c.h3 is not None and not c.terminated][-newest:]
    start = loop.time()
    sent = 0
    for tick in range(int(rate * seconds)):
        delay = start + tick / rate - loop.time()
        if delay > 0:
            await asyncio.sleep(delay)
        for connection in sessions:
            connection.h3.send_datagram(connection.session_id, data)
            connection.transmit()
            sent += 1
    emit("paced", sent=sent)


def parse_args(argv=None, parents=()) -> argparse.Namespace:
    """The options; `parents` are parsers of a script built on this one,
    whose options --help then lists too."""
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                parents=list(parents))
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert", choices=["ca", "self-signed"], default="ca",
                   help="leaf signed by the test CA, or self-signed")
    p.add_argument("--cert-names", default="localhost,127.0.0.1,::1",
                   help="comma-separated names and addresses in the certificate")
    p.add_argument("--alpn", default="h3", help="comma-separated ALPN list the server accepts")
    p.add_argument("--connect-status", default="200",
                   help='status of the CONNECT response; "none": a HEADERS without :status; '
                        '"data": a DATA frame; "end": the stream ends unanswered; "hold": no answer')
    p.add_argument("--end-rejected", action="store_true",
                   help="finish the CONNECT stream after a non-200 answer")
    p.add_argument("--hello-reply", default="ok", help='"ok", "rejected:<message>" or "none"')
    p.add_argument("--no-echo", dest="echo_datagrams", action="store_false")
    p.add_argument("--forward-datagrams", action="store_true",
                   help="send each datagram to every other connection's session too")
    p.add_argument("--count-datagrams", action="store_true",
                   help="only count received datagrams (see the stats command)")
    p.add_argument("--no-handshake-done", action="store_true",
                   help="never send HANDSHAKE_DONE: the client's handshake is never confirmed")
    p.add_argument("--uni-credit", type=int, default=None,
                   help="flow-control credit of each client-opened unidirectional stream, never extended")
    p.add_argument("--qlog", action="store_true",
                   help="keep an in-memory qlog trace of every connection (scripted.py reads it)")
    p.add_argument("--settings", default=None,
                   help='JSON object {"id": value} sent as our SETTINGS instead of aioquic\'s')
    p.add_argument("--receive-buffer", type=int, default=0,
                   help="the UDP socket's receive buffer in bytes, so that a server busy sending drops no "
                        "client packets while it catches up (default: the system's)")
    p.add_argument("--dir", default=None, help="where to write the certificates (default: a temp dir)")
    p.add_argument("--end-with-stdin", action="store_true",
                   help="when stdin ends (its parent is gone), stop and remove the certificates' directory")
    return p.parse_args(argv)


async def main(argv=None) -> None:
    opts = parse_args(argv)
    directory = opts.dir or tempfile.mkdtemp(prefix="room_server_")
    os.makedirs(directory, exist_ok=True)
    names = [n for n in opts.cert_names.split(",") if n]
    ca, cert, key = make_certificates(directory, opts.cert, names)
    config = QuicConfiguration(
        is_client=False,
        alpn_protocols=opts.alpn.split(","),
        max_datagram_frame_size=65536,
        quic_logger=QuicLogger() if opts.qlog else None,
    )
    config.load_cert_chain(cert, key)
    RoomProtocol.options = opts
    if opts.settings is not None:
        ScriptedH3.settings_override = {int(k, 0): v for k, v in json.loads(opts.settings).items()}
    global endpoint
    server = endpoint = await serve(opts.host, opts.port, configuration=config, create_protocol=RoomProtocol)
    port = server._transport.get_extra_info("sockname")[1]
    if opts.receive_buffer:
        sock = server._transport.get_extra_info("socket")
        try:
            sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, opts.receive_buffer)
        except OSError:  # not allowed: as far as the system's limit goes
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, opts.receive_buffer)
    emit("listening", port=port, ca=ca, host=opts.host)

    # Commands arrive on stdin; a thread reads them so that a closed or
    # non-pipe stdin works too.
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            if opts.end_with_stdin:
                break
            await asyncio.Event().wait()  # no more commands: serve until killed
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            if cmd.get("cmd") == "stats":
                emit("stats", datagrams=RoomProtocol.datagrams, bytes=RoomProtocol.datagram_bytes,
                     largest_packet=RoomProtocol.largest_packet)
                continue
            if cmd.get("cmd") == "pace_datagrams":
                asyncio.ensure_future(pace_datagrams(float(cmd.get("rate", 50)), float(cmd.get("seconds", 1)),
                                                     bytes.fromhex(cmd.get("hex", "55" * 99)),
                                                     int(cmd.get("sessions", 0))))
                continue
            if not RoomProtocol.connections:
                emit("error", text="no connection")
                continue
            RoomProtocol.connections[-1].command(cmd)
        except Exception as e:  # report and keep serving
            emit("error", text=repr(e))
    # Only with --end-with-stdin. The key goes first: the parent is gone, and
    # with it the pipe for anything close() reports.
    shutil.rmtree(directory, ignore_errors=True)
    for connection in RoomProtocol.connections:
        connection.stop_keep_alive()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
