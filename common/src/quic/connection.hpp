// A QUIC client connection on ngtcp2 + GnuTLS, driven by the io_context.
//
// One `Connection` owns one UDP socket (its "endpoint"), one ngtcp2
// connection and one TLS session. ngtcp2 is single-threaded: every
// operation touches it on the io_context's thread, except the few marked
// "any thread", which queue work for that thread (the connection's one owner
// of state, as msquic does it) or read a snapshot.
//
// Handles: `std::shared_ptr<Connection>` is the cloneable connection handle;
// streams keep one too. When the last handle goes, the connection is closed
// with code 0 and an empty reason; so it is when the io_context shuts down
// first, which then releases the connection's socket and timer. Handles may
// be dropped on any thread, also after the io_context is gone.
//
// Peer streams: the peer gets the credit for another stream once one is
// done, which is the earlier of two: ngtcp2 has closed it (its end
// received, or its reset) and nothing of ours holds it (no handle, nothing
// unread, not waiting to be accepted); or we stopped it (a refusal, an
// unknown type, a dropped handle, a judged stream) while fewer than
// max_stopped_streams stopped ones are still open in ngtcp2. Credit is given
// once per stream. ngtcp2 (1.11) keeps nothing of what arrives for a stream
// we stopped and gives back its connection credit itself, but closes it only
// on the peer's RESET_STREAM or an end that arrives in order: a peer that
// ignores STOP_SENDING, or one that had its stream acknowledged with the end
// ahead of a gap (and so sends no reset), leaves it open for good. Beyond
// the bound, the credit of a stopped stream waits for ngtcp2's close, so
// such a peer runs out of streams while each costs the client about half a
// kilobyte: ngtcp2's stream and an entry of ours (and the record of a held
// bidirectional one, of which there are at most max_concurrent_bidi_streams).
//
// Pacing: ngtcp2 (1.11) turns the bytes written since its last call to
// ngtcp2_conn_update_pkt_tx_time into the time before which it writes no
// more. The connection waits for that time only when a burst stopped with
// data left; otherwise it lets the time pass, so that a connection that
// sends one datagram at a time (voice) wakes for its next real timer, not
// after every packet, and a datagram queued before that time waits for it.
// (Packets read before that time find it ngtcp2's earliest timer, which
// hides the others: the connection then wakes for it.) Handed a later time
// first, ngtcp2 would book the time let pass as its timer's lateness and
// make up for it by taking it off the waits of later bursts, until a call's
// bulk data went out unpaced; it is handed that time on its own instead
// (see Time), so an idle gap counts for nothing. A wake for that time with
// data waiting, though, is late only by accident: there ngtcp2 is handed
// the real time and takes the lateness off the next wait.
//
// Acknowledgements: one ACK for every second ack-eliciting packet, or once
// the first has waited almost max_ack_delay (ngtcp2's own timer for it, a
// smoothed RTT / 8, is left to wait until then, and any other timer of
// ngtcp2's due in between with it); from ngtcp2's time on, a packet we send
// anyway carries the owed ACK.
//
// Loss detection: were a full congestion window of packets lost with no
// loss timer armed for them, nothing but ACKs would be sent until the idle
// timeout. ngtcp2 1.11, which the build requires, declares a packet lost
// once one sent after it is acknowledged (at once, or by a timer 9/8 of a
// round trip after it was sent), whatever it carries. Failing that, only
// its probe timeout (PTO) does, and ngtcp2 arms it only while a packet is
// in flight with a frame other than ACK, PADDING and PATH_RESPONSE: stream
// data, a control frame, a DATAGRAM or a PING. So a window of voice lost
// with its ACKs is sent again like any other, and the connection adds no
// frames of its own for it. A packet whose only frame to be acknowledged
// is a PATH_RESPONSE, though, counts in flight with no PTO: a peer that
// validates our address (after a NAT rebinding, say) gets one for each
// PATH_CHALLENGE, padded to 1,200 bytes, so two of them fill the window at
// its floor. An answer trails until a packet that arms the PTO follows it
// (that packet's acknowledgement, or the probe its PTO sends, then declares
// the answer lost). One trailing answer leaves room in any window for the
// voice that follows it; two may not, and were they lost, nothing would be
// sent again. What the window holds when the second goes does not tell:
// ngtcp2 may cut the window to its floor later, and a packet sent before
// them that arms the PTO may be acknowledged first. So when an answer is
// owed while another trails, the connection grants the peer one more
// bidirectional stream before the packet that carries it (unless that
// packet carries a datagram or stream data):
// ngtcp2 puts the MAX_STREAMS frame, for which it arms the PTO, beside the
// answer. It is the only frame the connection can add on demand (ngtcp2
// writes a PING only into a packet with nothing else to acknowledge, and no
// empty STREAM frame once a stream has sent data). ngtcp2's qlog tells of
// the challenges received and of the frames of each packet sent (ngtcp2
// puts an answer owed into every packet it makes); ngtcp2 1.11 exports
// neither its loss timer nor what it owes. Grants go on for the
// connection's whole life, each credit in advance (the next of the peer's
// streams to end earns none): credit cannot be taken back, so what bounds
// them is what the peer may hold open at once (see Peer-opened
// bidirectional streams). A grant is refused, and counted in the stats,
// while the peer holds at least max_concurrent_bidi_streams of them open:
// more credit would only let it hold more (an HTTP/3 server holds none).
// Before the handshake is confirmed ngtcp2 arms no PTO for 1-RTT packets
// at all, so datagrams wait for the confirmation (a server that never sends
// HANDSHAKE_DONE gets none; `confirmed()` lets the session's opener give
// up on it).
//
// Peer-opened bidirectional streams: at most max_concurrent_bidi_streams
// are held at once (a stopped one is held until ngtcp2 closes it); one
// beyond, which the credit of stopped streams still open (or a grant for an
// answer, see Loss detection) lets the peer open, is refused at once
// (STOP_SENDING and RESET_STREAM), is credited as any stopped stream, and
// nothing of it is kept but its entry until ngtcp2 closes it (ngtcp2 drops
// what arrives for it). A held one is read only as far as its first frame,
// which may be up to 256 KiB (h3::kMaxJudgedFrame); beyond that the
// stream's window is small (peer_bidi_stream_window), so that held streams
// waiting to be judged hold little. Of all the peer's bidirectional streams
// that ngtcp2 has open, held or not, there are never more than
// max_concurrent_bidi_streams + max_stopped_streams (1,100 by default):
// the credit its streams earn allows no more (those it may hold, and the
// stopped ones credited while still open). Only grants for answers, which
// the peer may bank for as long as the connection lasts, could let it open
// more; ngtcp2 frees a stream only once the peer ends it, so refusing one
// would free nothing, and the stream beyond the bound ends the connection
// with an application close (CONNECTION_CLOSE 0x1d, H3_EXCESSIVE_LOAD, "too
// many streams held open by the peer"; Kind::ApplicationError).
//
// Time: ngtcp2 is handed the real time, never a later one: it would take
// that time for the send time of what it writes next, and every timer of
// the connection would run late by the difference (see `transport_time()`).
// Nor is it ever handed a time before the last one. Before it reads or
// writes at a time, it is handed each of its timers that ran out by then,
// in their order, each at that timer's own time, or at the last time handed
// where ngtcp2 moved a timer behind it (a new RTT moves the ACK timer); so
// a timer left waiting on purpose (a held ACK) holds up none behind it.
// (After a flush that left data waiting, at the real time: see Pacing.)
// Timers that ran out before a batch of packets arrived are handed before
// the batch is read: a batch read past the idle deadline ends the
// connection unread (it was idle that long; RFC 9000, 10.1), and a PTO due
// before the batch fires before the batch's ACK is processed.
//
// Flow control: received stream bytes are credited back to the peer as the
// reader consumes them. A stream of ours that waits for the peer's credit is
// not data to send until the credit comes; a stop of the peer's ends the
// wait (no credit comes after one). Datagrams: we advertise a max
// DATAGRAM frame size of 65535; received datagrams queue up to 1,250,000
// bytes and queued outgoing ones up to 1,048,576 bytes, the oldest dropped
// first when full (and counted in the stats), as is a queued one that no
// packet can hold any more (the peer moved us to a longer connection ID).
//
// Errors are values: `ConnectionError` (why the connection ended) and
// `StreamError` (why a stream operation failed); their texts are fixed below.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "expected.hpp"
#include "h3/codes.hpp"
#include "runtime/core.hpp"
#include "tls.hpp"

namespace weft_common::quic {

using runtime::Task;
using Bytes = std::vector<std::uint8_t>;

// Why a connection ended.
struct ConnectionError {
  enum class Kind {
    TransportError,     // we closed it with a transport error code: a protocol or TLS failure
    ApplicationError,   // we closed it with an application error code: an overload
    ConnectionClosed,   // the peer closed it with a transport error code
    ApplicationClosed,  // the peer closed it with an application error code
    Reset,              // stateless reset from the peer
    TimedOut,           // idle timeout, or a caller's time limit
    LocallyClosed,      // we closed it (close())
    VersionMismatch,    // no common QUIC version
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;

  // "timed out", "closed", "reset by peer",
  // "closed by peer: {reason} (code {code:#x})",
  // "closed by peer application: {reason} (code {code:#x})",
  // the reason (or "transport error {code:#x}") for our own protocol errors,
  // the reason (or "application error {code:#x}") for our own application ones,
  // "peer doesn't implement any supported version".
  std::string to_string() const;
  // A TLS alert (transport code 0x100 + alert) closed the handshake; an
  // application code in the same range (HTTP/3's) is none.
  bool is_tls_alert() const;

  static ConnectionError timed_out() { return {Kind::TimedOut, 0, {}}; }
};

// Why a stream read or write failed.
struct StreamError {
  enum class Kind {
    Reset,           // the peer reset the stream (code)
    Stopped,         // the peer asked us to stop sending (its code; 0 where it is unknown, see stopped())
    ConnectionLost,  // the connection ended (connection)
    ClosedStream,    // the stream was already finished or reset by us
  };
  Kind kind = Kind::ClosedStream;
  std::uint64_t code = 0;
  ConnectionError connection;

  // "stream reset by peer: error {code}", "sending stopped by peer: error
  // {code}", "connection lost: {connection}", "closed stream".
  std::string to_string() const;
};

enum class SendDatagramError { UnsupportedByPeer, TooLarge, ConnectionLost };
std::string_view to_string(SendDatagramError error);

// Counters of one connection; ngtcp2 keeps the RTT and the congestion
// window, the rest is counted here.
struct ConnectionStats {
  std::uint64_t rtt_ns = 0;  // smoothed, else the latest sample
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;  // windows cut for a loss or persistent congestion
  std::uint64_t lost_packets = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t udp_rx_datagrams = 0;
  std::uint64_t udp_rx_bytes = 0;
  // Datagrams dropped, oldest first, because their queue was full, and
  // queued ones that no packet could hold.
  std::uint64_t datagrams_send_dropped = 0;
  std::uint64_t datagrams_recv_dropped = 0;
  // Streams granted to the peer so that a packet answering its
  // PATH_CHALLENGE arms the loss timer, and such grants refused while the
  // peer held as many bidirectional streams open as it may hold (see Loss
  // detection in the header).
  std::uint64_t path_response_grants = 0;
  std::uint64_t path_response_grants_refused = 0;
};

// Transport settings of a client connection (defaults as listed).
struct TransportConfig {
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t receive_window = 15'000'000;
  std::chrono::milliseconds idle_timeout{30'000};
  std::uint64_t max_datagram_frame_size = 65535;
  // How long we may hold the ACK of an ack-eliciting packet while we wait
  // for a second one to acknowledge both at once (sent to the peer, whose
  // loss detection allows for it).
  std::chrono::milliseconds max_ack_delay{25};
  std::size_t datagram_receive_buffer = 1'250'000;
  std::size_t datagram_send_buffer = 1'048'576;
  // The receive window of a bidirectional stream the peer opens; its first
  // frame is read up to its bound, the window following the reader.
  std::uint64_t peer_bidi_stream_window = 16 * 1024;
  // Peer streams we stopped, of both kinds together, that may be still
  // open in ngtcp2 with their credit given back (see the header).
  std::uint64_t max_stopped_streams = 1000;
  // The application code for refusing a peer's bidirectional stream beyond
  // max_concurrent_bidi_streams: HTTP/3's, the only application carried here.
  std::uint64_t refused_stream_code = static_cast<std::uint64_t>(h3::H3ErrorCode::RequestRejected);
};

class Connection;
struct StreamState;
class Core;

// What both sides of a stream hold: the connection and the stream id. A
// handle counts while it exists; dropping the last one finishes the send
// side gracefully or stops the receive side (code 0) unless that already
// happened. Move-only; may be dropped on any thread.
class StreamHandle {
 public:
  std::int64_t id() const { return id_; }
  explicit operator bool() const { return connection_ != nullptr; }

 protected:
  StreamHandle() = default;
  StreamHandle(std::shared_ptr<Connection> connection, std::int64_t id, bool send_side);
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&& other) noexcept;
  ~StreamHandle();

  std::shared_ptr<Connection> connection_;
  std::int64_t id_ = -1;
  bool send_side_ = false;
};

// The receive side of a stream. Use on the io_context's thread only.
class RecvStream : public StreamHandle {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<Connection> connection, std::int64_t id)
      : StreamHandle(std::move(connection), id, false) {}

  // The next bytes in order, at most `max`; nullopt at the end of the stream.
  Task<Expected<std::optional<Bytes>, StreamError>> read_chunk(std::size_t max);
  // Asks the peer to stop sending; the stream is then done.
  void stop(std::uint64_t code);
};

// The send side of a stream. Use on the io_context's thread only.
class SendStream : public StreamHandle {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<Connection> connection, std::int64_t id)
      : StreamHandle(std::move(connection), id, true) {}

  // Queues all bytes; waits while too much is unacknowledged.
  Task<Expected<void, StreamError>> write_all(std::span<const std::uint8_t> data);
  Expected<void, StreamError> finish();
  void reset(std::uint64_t code);
  // Waits until the peer stops our sending (STOP_SENDING), or the
  // connection ends. The stop is known once the packet that carries it is
  // read, with the peer's code; from then on writes fail with it, and a
  // write waiting for room or credit too. Its code is 0 only where ngtcp2's
  // record of the packet could not hold the frame (a packet of very many
  // frames): the stop is then found by asking ngtcp2 after that packet.
  Task<StreamError> stopped();
};

struct BidiStream {
  SendStream send;
  RecvStream recv;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Creates the endpoint (UDP socket bound to the unspecified address of the
  // target's family, port 0) and the ngtcp2 client connection; nothing is
  // sent until handshake(). Errors: Io (the socket's error text),
  // CipherSuite ("no initial cipher suite": the TLS configuration cannot
  // serve QUIC), Refused (ngtcp2 would not create the connection).
  struct CreateError {
    enum class Kind { Io, CipherSuite, Refused } kind;
    std::string text;
  };
  static Expected<std::shared_ptr<Connection>, CreateError> create(
      const runtime::Executor& executor, const std::string& server_name,
      const asio::ip::udp::endpoint& remote, std::shared_ptr<const tls::ClientConfig> tls,
      const TransportConfig& config = {});

  ~Connection();

  // The socket's bound local address (before the first send).
  asio::ip::udp::endpoint local_endpoint() const;
  asio::ip::udp::endpoint remote_endpoint() const;

  // Runs the handshake; returns when it completed or the connection ended.
  Task<Expected<void, ConnectionError>> handshake();
  // Returns when the peer confirmed the handshake (HANDSHAKE_DONE), from
  // which on datagrams go, or the connection ended. Sets no limit.
  Task<Expected<void, ConnectionError>> confirmed();

  // io thread: stream operations.
  Task<Expected<BidiStream, ConnectionError>> open_bi();
  Task<Expected<SendStream, ConnectionError>> open_uni();
  // The next stream the peer opened; the error once the connection has ended.
  Task<Expected<RecvStream, ConnectionError>> accept_uni();
  Task<Expected<BidiStream, ConnectionError>> accept_bi();
  // The next received datagram; the error once the connection has ended.
  Task<Expected<Bytes, ConnectionError>> read_datagram();
  runtime::Selectable& datagram_ready();
  runtime::Selectable& uni_stream_ready();
  // Waits until the connection has ended.
  Task<ConnectionError> closed();
  // Waits, without holding a stream handle, until our send side of stream
  // `id` is done: finished and fully acknowledged, reset, stopped by the
  // peer, or the connection ended.
  Task<void> send_stream_done(std::int64_t id);

  // Any thread.
  Expected<void, SendDatagramError> send_datagram(Bytes datagram);
  void close(std::uint64_t code, std::string_view reason);
  std::optional<ConnectionError> close_reason() const;
  // Largest datagram payload the peer and the path accept with the
  // connection ID in use; nullopt when the peer does not accept datagrams
  // (or before the handshake).
  std::optional<std::size_t> max_datagram_size() const;
  ConnectionStats stats() const;
  // Bytes of datagrams queued and not yet written into packets.
  std::size_t datagram_send_buffered() const;
  // How many unidirectional streams the peer may have open at once.
  void set_max_concurrent_uni_streams(std::uint64_t count);
  // The negotiated ALPN protocol, after the handshake.
  std::string alpn() const;
  // io thread: the latest time handed to ngtcp2, which never leads the real
  // clock.
  std::chrono::steady_clock::time_point transport_time() const;

  // The io_context the connection runs on.
  runtime::Executor executor() const;

  // Internal: the shared state of the streams.
  Core& core() { return *core_; }

 private:
  explicit Connection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace weft_common::quic
