#include "quic/connection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <set>

namespace weft_common::quic {

namespace {

// TLS 1.3 only, the ciphers QUIC can protect packets with, no middlebox
// compatibility mode (RFC 9001 section 8.4).
constexpr const char* kQuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Unacknowledged bytes a writer may queue on one stream before it waits.
constexpr std::uint64_t kMaxStreamSendBuffer = 4 * 1024 * 1024;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// A frame looked for in the qlog record of every packet sent or received,
// as "frame_type":"path_challenge". string_view::find would stop at every
// quote, which opens nearly every JSON string: about 500 ns for a record
// of ten datagram frames. `key`, its tail from a letter that the records of
// other frames hardly hold, is looked for first: about 20 ns.
struct FrameNeedle {
  std::string_view text;
  std::string_view key;

  // Where `text` first occurs in `record` from `from` on, or npos.
  std::size_t in(std::string_view record, std::size_t from = 0) const {
    const std::size_t lead = text.size() - key.size();
    for (auto at = record.find(key, from + lead); at != std::string_view::npos; at = record.find(key, at + 1)) {
      if (record.compare(at - lead, text.size(), text) == 0) return at - lead;
    }
    return std::string_view::npos;
  }
};

// Packets one recvmmsg call may return, and how many a connection reads
// before it lets the io_context's other work run.
constexpr std::size_t kReceiveBatch = 16;
constexpr std::size_t kMaxReceivePerWake = 64;

// Buffers for recvmmsg, one set per io thread: a connection hands each
// packet to ngtcp2 before the thread serves another connection. Each slot
// takes the largest UDP payload; pages nobody writes stay unused.
class ReceiveBuffers {
 public:
  static constexpr std::size_t kSlot = 65536;

  static ReceiveBuffers& of_this_thread() {
    thread_local ReceiveBuffers buffers;
    return buffers;
  }

  mmsghdr* messages() { return messages_.data(); }
  const std::uint8_t* data(std::size_t i) const { return bytes_.get() + i * kSlot; }

 private:
  ReceiveBuffers() : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBatch * kSlot)) {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      iov_[i] = {bytes_.get() + i * kSlot, kSlot};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_iov = &iov_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::array<iovec, kReceiveBatch> iov_;
  std::array<mmsghdr, kReceiveBatch> messages_;
};

// A condition over connection state as a wait_any source (io thread only).
struct Condition : runtime::Selectable {
  std::function<bool()> predicate;
  runtime::WaitList* list;
  bool ready() override { return predicate(); }
  void add_waiter(const std::shared_ptr<runtime::Waiter>& w) override { list->add(w); }
  void remove_waiter(const runtime::Waiter* w) override { list->remove(w); }
};

Task<void> wait_for(runtime::WaitList& list, std::function<bool()> predicate) {
  Condition condition;
  condition.predicate = std::move(predicate);
  condition.list = &list;
  co_await runtime::wait_any(condition);
}

}  // namespace

std::string ConnectionError::to_string() const {
  switch (kind) {
    case Kind::TransportError:
      return reason.empty() ? "transport error " + hex(code) : reason;
    case Kind::ApplicationError:
      return reason.empty() ? "application error " + hex(code) : reason;
    case Kind::ConnectionClosed:
      return "closed by peer: " + reason + " (code " + hex(code) + ")";
    case Kind::ApplicationClosed:
      return "closed by peer application: " + reason + " (code " + hex(code) + ")";
    case Kind::Reset: return "reset by peer";
    case Kind::TimedOut: return "timed out";
    case Kind::LocallyClosed: return "closed";
    case Kind::VersionMismatch: return "peer doesn't implement any supported version";
  }
  return {};
}

bool ConnectionError::is_tls_alert() const {
  return (kind == Kind::TransportError || kind == Kind::ConnectionClosed) && code >= 0x100 &&
         code <= 0x1ff;
}

std::string StreamError::to_string() const {
  switch (kind) {
    case Kind::Reset: return "stream reset by peer: error " + std::to_string(code);
    case Kind::Stopped: return "sending stopped by peer: error " + std::to_string(code);
    case Kind::ConnectionLost: return "connection lost: " + connection.to_string();
    case Kind::ClosedStream: return "closed stream";
  }
  return {};
}

std::string_view to_string(SendDatagramError error) {
  switch (error) {
    case SendDatagramError::UnsupportedByPeer: return "datagrams not supported by peer";
    case SendDatagramError::TooLarge: return "datagram too large";
    case SendDatagramError::ConnectionLost: return "connection lost";
  }
  return {};
}

// One stream's buffers and state. io thread only.
struct StreamState {
  std::int64_t id = 0;
  bool remote = false;
  bool bidi = false;
  int handles = 0;
  int watchers = 0;       // send_stream_done() waits in progress
  bool closed = false;    // ngtcp2 is done with it
  bool credited = false;  // a peer's stream the peer has had its credit back for

  // Receive side.
  std::deque<Bytes> rx;
  std::size_t rx_front_offset = 0;
  std::uint64_t rx_unread = 0;
  bool rx_fin = false;
  bool rx_stopped = false;
  std::optional<std::uint64_t> rx_reset;
  runtime::WaitList rx_waiters;

  // Send side: chunks from the first unacknowledged byte on; the unsent part
  // starts at (tx_unsent_index, tx_unsent_pos).
  std::deque<Bytes> tx;
  std::uint64_t tx_base = 0;  // stream offset of tx.front()[0]
  std::size_t tx_unsent_index = 0;
  std::size_t tx_unsent_pos = 0;
  std::uint64_t tx_buffered = 0;
  std::uint64_t tx_unsent = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool tx_reset = false;
  bool tx_blocked = false;
  std::optional<std::uint64_t> tx_stopped;
  runtime::WaitList tx_waiters;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(const runtime::Executor& executor, std::string server_name, asio::ip::udp::endpoint remote,
       std::shared_ptr<const tls::ClientConfig> tls, TransportConfig config)
      : executor_(executor),
        gate_(runtime::gate_of(executor)),
        socket_(std::make_unique<asio::ip::udp::socket>(executor)),
        timer_(std::make_unique<asio::steady_timer>(executor)),
        remote_(std::move(remote)),
        server_name_(std::move(server_name)),
        tls_(std::move(tls)),
        config_(config),
        granted_uni_(config.max_concurrent_uni_streams),
        max_uni_(config.max_concurrent_uni_streams),
        granted_bidi_(config.max_concurrent_bidi_streams),
        max_bidi_(config.max_concurrent_bidi_streams) {}

  ~Core() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
  }

  Expected<void, Connection::CreateError> init();
  void start();

  // --- io-thread operations -------------------------------------------------
  Task<Expected<void, ConnectionError>> handshake();
  Task<Expected<void, ConnectionError>> confirmed();
  Task<Expected<std::int64_t, ConnectionError>> open_stream(bool bidi);
  Task<Expected<std::int64_t, ConnectionError>> accept(bool bidi);
  // `self` keeps the core alive while the read waits.
  Task<Expected<Bytes, ConnectionError>> read_datagram(std::shared_ptr<Core> self);
  Task<ConnectionError> closed();
  Task<Expected<std::optional<Bytes>, StreamError>> read_chunk(std::int64_t id, std::size_t max);
  Task<Expected<void, StreamError>> write_all(std::int64_t id, std::span<const std::uint8_t> data);
  Expected<void, StreamError> finish(std::int64_t id);
  void reset_stream(std::int64_t id, std::uint64_t code);
  void stop_stream(std::int64_t id, std::uint64_t code);
  Task<StreamError> stream_stopped(std::int64_t id);
  Task<void> send_stream_done(std::int64_t id);
  void retain(std::int64_t id);
  void release(std::int64_t id, bool send_side);
  ngtcp2_tstamp clock() const { return clock_; }

  // --- any thread -------------------------------------------------------------
  Expected<void, SendDatagramError> send_datagram(Bytes datagram);
  void close(std::uint64_t code, std::string reason);
  std::optional<ConnectionError> error() const {
    // Asked several times per packet; the lock only once it has ended.
    if (!ended_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::optional<std::size_t> max_datagram_size() const {
    std::size_t v = max_datagram_.load();
    if (v == 0) return std::nullopt;
    return v;
  }
  ConnectionStats stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
  }
  std::size_t datagram_send_buffered() const {
    std::lock_guard lock(mutex_);
    return datagrams_out_bytes_;
  }
  void set_max_concurrent_uni(std::uint64_t count);
  std::string alpn() const {
    std::lock_guard lock(mutex_);
    return alpn_;
  }

  const runtime::Executor& executor() const { return executor_; }
  asio::ip::udp::endpoint local_endpoint() const { return bound_; }
  asio::ip::udp::endpoint remote_endpoint() const { return remote_; }

  runtime::Selectable& datagram_source() { return datagram_source_; }
  runtime::Selectable& uni_source() { return uni_source_; }

 private:
  friend struct Callbacks;

  void run_on_io(std::function<void(Core&)> fn);
  Task<void> receive_loop(std::shared_ptr<Core> self);
  // Reads what the socket holds and answers it in one flush.
  void read_packets();
  // False when the packet ended the connection.
  bool on_packet(const std::uint8_t* data, std::size_t size, ngtcp2_tstamp ts);
  void on_timer();
  // The time for ngtcp2: the real one, never behind what it was told before.
  ngtcp2_tstamp now() const { return std::max(clock_, now_ts()); }
  // Before ngtcp2 reads or writes at `ts` (from now()): hands it each of its
  // timers that ran out by then, at that timer's own time, or at `ts` when
  // the last flush left data waiting (see the header); false when that
  // ended the connection.
  bool catch_up(ngtcp2_tstamp ts);
  void flush() { flush(now()); }
  // `ts`: now, or when the packets just read arrived.
  void flush(ngtcp2_tstamp ts);
  // How long ngtcp2 itself lets the ACK of a first packet wait.
  ngtcp2_duration library_ack_delay();
  // After a flush that left nothing to send, with `wake` the earliest of
  // ngtcp2's timers: when to wake instead, so that the ACK of the packets
  // read at `read` (the last that were) waits for a second one or our
  // deadline.
  ngtcp2_tstamp hold_ack(ngtcp2_tstamp read, ngtcp2_tstamp wake);
  // After a flush at `ts`: forget our deadline once the owed ACK went out.
  void settle_ack(ngtcp2_tstamp ts);
  // What could go now: datagrams queued once the handshake is confirmed,
  // or stream data or a FIN not yet written that waits for no credit.
  bool has_pending_data();
  ngtcp2_ssize write_one(ngtcp2_path* path, std::uint8_t* dest, std::size_t destlen, ngtcp2_tstamp ts);
  // Adds bytes to what the stream has to send.
  void queue(StreamState& st, Bytes data);
  // Lists the stream as having something to write, unless it waits for credit.
  void mark_sendable(StreamState& st);
  // The queued datagram in hand will not go: counted with the other drops.
  void drop_pending_datagram();
  // What the stream has unsent, with the MORE flag, and its FIN once all of
  // it is written; returns what ngtcp2_conn_writev_stream returned.
  ngtcp2_ssize write_stream(StreamState& st, ngtcp2_path* path, std::uint8_t* dest, std::size_t destlen,
                            ngtcp2_tstamp ts);
  void send_packet(const std::uint8_t* data, std::size_t size);
  void arm_timer(ngtcp2_tstamp expiry);
  void schedule_flush();
  void handle_error(int rv);
  // Writes and sends a CONNECTION_CLOSE, unless the connection has ended.
  void send_close(std::uint64_t code, const std::string& reason);
  // Writes and sends one with `ccerr`.
  void send_close(const ngtcp2_ccerr& ccerr);
  // Tells the peer `ccerr` and ends with `error`.
  void end_with(const ngtcp2_ccerr& ccerr, ConnectionError error);
  void do_close(std::uint64_t code, const std::string& reason);
  void terminate(ConnectionError error);
  void update_snapshot();
  // The largest datagram an otherwise empty packet holds now (0: the peer
  // takes none), and the same kept for other threads.
  std::size_t datagram_capacity();
  void update_max_datagram();
  // A bidirectional stream the peer opened: true when it is held, false
  // when it was refused (see the header).
  bool hold_remote_bidi(std::int64_t id);
  // Before a packet with nothing of ours to send: grants the peer a stream
  // when an answer is owed with another still trailing (see the header).
  void cover_answer();
  // Handed the qlog record of each packet sent and received (its frames
  // from `frames_at` on).
  void on_sent(std::string_view record);
  void on_received(std::string_view record, std::size_t frames_at);
  // The peer stopped our sending on stream `id` (see on_received()).
  void on_stop_sending(std::int64_t id, std::uint64_t code);
  void sending_stopped(StreamState& st, std::uint64_t code);
  // After a packet whose record may have left a STOP_SENDING out: asks
  // ngtcp2 which of our open send sides it has shut.
  void find_stopped_streams();
  bool write_shut(std::int64_t id);
  // We stopped the peer's stream `id` (`st`: its record, if any): see the
  // header for when the peer gets its credit back.
  void stopped_remote(std::int64_t id, StreamState* st);
  void grant_streams(bool bidi);
  // A peer's stream is done: the peer may open another.
  void credit_remote(StreamState& st);
  void credit_remote(bool bidi);
  void wake_all();
  void drop_acked(StreamState& st, std::uint64_t acked_end);
  void maybe_erase(std::int64_t id);
  StreamState& stream(std::int64_t id, bool remote);
  StreamState* find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  ConnectionError lost() const { return error_ ? *error_ : ConnectionError{}; }

  runtime::Executor executor_;
  std::shared_ptr<runtime::Gate> gate_;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  std::unique_ptr<asio::steady_timer> timer_;
  asio::ip::udp::endpoint remote_;
  asio::ip::udp::endpoint bound_;
  asio::ip::udp::endpoint local_;
  std::string server_name_;
  std::shared_ptr<const tls::ClientConfig> tls_;
  TransportConfig config_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;
  // An ACK we hold back: owed since ack_owed_since_ (ngtcp2's timer for it
  // left to wait), to be sent by ack_deadline_. UINT64_MAX: none.
  ngtcp2_tstamp ack_owed_since_ = UINT64_MAX;
  ngtcp2_tstamp ack_deadline_ = UINT64_MAX;
  ngtcp2_tstamp read_at_ = 0;  // when the packets read last arrived
  // The last flush left data to send, and woke for ngtcp2's earliest timer.
  bool data_waiting_ = false;
  ngtcp2_tstamp clock_ = 0;  // the latest time ngtcp2 was given
  bool started_ = false;
  bool handshake_done_ = false;
  bool confirmed_ = false;  // from here on ngtcp2's loss timer covers 1-RTT packets
  // Answers to the peer's PATH_CHALLENGEs (see the header): those owed
  // as ngtcp2's qlog tells of them, and those sent since the last packet
  // for which ngtcp2 arms its PTO.
  std::uint64_t challenges_owed_ = 0;
  std::uint64_t trailing_answers_ = 0;
  // Records of received packets so far, and whether one read since the
  // last look may have lost a frame to ngtcp2's record buffer.
  std::uint64_t records_received_ = 0;
  bool record_cut_ = false;
  std::set<std::uint8_t> issued_cids_;
  std::array<std::uint8_t, 65536> tx_buffer_{};

  std::map<std::int64_t, std::unique_ptr<StreamState>> streams_;
  std::deque<std::int64_t> sendable_;  // streams with unsent data or a pending FIN
  std::deque<std::int64_t> accept_uni_, accept_bidi_;
  runtime::WaitList accept_uni_waiters_, accept_bidi_waiters_;
  runtime::WaitList open_waiters_;
  runtime::WaitList state_waiters_;
  std::deque<Bytes> datagrams_in_;
  std::size_t datagrams_in_bytes_ = 0;
  runtime::WaitList datagram_waiters_;
  Condition datagram_source_;
  Condition uni_source_;

  std::uint64_t granted_uni_, max_uni_, closed_remote_uni_ = 0;
  std::uint64_t granted_bidi_, max_bidi_, closed_remote_bidi_ = 0;
  // Peer-opened bidirectional streams held (until ngtcp2 closes them), and
  // all that ngtcp2 has open, refused ones among them.
  std::uint64_t held_remote_bidi_ = 0;
  std::uint64_t open_remote_bidi_ = 0;
  // The peer opened one more than open_remote_bidi_ may reach (see the
  // header): the connection ends.
  bool overloaded_ = false;
  // The peer's streams we stopped (refused ones among them) that ngtcp2
  // still has open, each with whether the peer had its credit back when we
  // stopped it. A refused stream, or a stopped unidirectional one nothing of
  // ours holds, keeps no other record.
  std::map<std::int64_t, bool> stopped_open_;
  // The congestion window last seen (see update_snapshot()).
  std::uint64_t last_cwnd_ = 0;
  std::uint64_t next_datagram_id_ = 0;
  std::optional<Bytes> pending_datagram_;

  // Shared with other threads, under mutex_.
  mutable std::mutex mutex_;
  std::optional<ConnectionError> error_;
  std::atomic<bool> ended_{false};  // error_ is set
  std::deque<Bytes> datagrams_out_;
  std::size_t datagrams_out_bytes_ = 0;
  bool flush_posted_ = false;
  ConnectionStats stats_;
  std::string alpn_;
  std::atomic<std::size_t> max_datagram_{0};
  std::atomic<bool> peer_accepts_datagrams_{false};
};

// ngtcp2 callbacks; user_data is the Core.
struct Callbacks {
  static Core& core(void* user_data) { return *static_cast<Core*>(user_data); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }

  // Our connection IDs are 1 byte long; each new one differs from those issued.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* user_data) {
    auto& c = core(user_data);
    std::uint8_t id[NGTCP2_MAX_CIDLEN];
    for (int attempt = 0; attempt < 512; ++attempt) {
      gnutls_rnd(GNUTLS_RND_NONCE, id, cidlen);
      if (cidlen != 1 || c.issued_cids_.insert(id[0]).second) break;
    }
    ngtcp2_cid_init(cid, id, cidlen);
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& c = core(user_data);
    gnutls_datum_t proto{};
    std::string alpn;
    if (gnutls_alpn_get_selected_protocol(c.session_, &proto) == 0) {
      alpn.assign(reinterpret_cast<char*>(proto.data), proto.size);
    }
    {
      std::lock_guard lock(c.mutex_);
      c.alpn_ = alpn;
    }
    c.handshake_done_ = true;
    c.update_max_datagram();
    c.state_waiters_.wake_all();
    c.open_waiters_.wake_all();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    auto& c = core(user_data);
    c.confirmed_ = true;
    c.state_waiters_.wake_all();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                              const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
    auto& c = core(user_data);
    auto& st = c.stream(stream_id, !ngtcp2_conn_is_local_stream(c.conn_, stream_id));
    // ngtcp2 hands over nothing of a stream once we stopped it.
    if (datalen > 0 && !st.rx_stopped) {
      st.rx.emplace_back(data, data + datalen);
      st.rx_unread += datalen;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.rx_fin = true;
    st.rx_waiters.wake_all();
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    auto& c = core(user_data);
    if (ngtcp2_conn_is_local_stream(c.conn_, stream_id)) return 0;
    if (ngtcp2_is_bidi_stream(stream_id)) {
      if (++c.open_remote_bidi_ > c.config_.max_concurrent_bidi_streams + c.config_.max_stopped_streams) {
        c.overloaded_ = true;
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      if (!c.hold_remote_bidi(stream_id)) return 0;
    }
    c.stream(stream_id, true);
    if (ngtcp2_is_bidi_stream(stream_id)) {
      c.accept_bidi_.push_back(stream_id);
      c.accept_bidi_waiters_.wake_all();
    } else {
      c.accept_uni_.push_back(stream_id);
      c.accept_uni_waiters_.wake_all();
    }
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                          std::uint64_t app_error_code, void* user_data, void*) {
    auto& c = core(user_data);
    if (!ngtcp2_conn_is_local_stream(c.conn_, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
      --c.open_remote_bidi_;
    }
    auto* st = c.find(stream_id);
    if (auto stopped = c.stopped_open_.find(stream_id); stopped != c.stopped_open_.end()) {
      const bool credited = stopped->second;
      c.stopped_open_.erase(stopped);
      // Without a record, the entry alone tells whether the peer had the
      // credit; a record tells it itself once it goes (maybe_erase()).
      if (!st && !credited) c.credit_remote(ngtcp2_is_bidi_stream(stream_id));
    }
    if (!st) return 0;
    if (st->remote && st->bidi) --c.held_remote_bidi_;
    st->closed = true;
    if (!st->rx_fin && !st->rx_reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
      st->rx_reset = app_error_code;
    }
    if (!st->rx_fin && !st->rx_reset) st->rx_reset = 0;
    st->rx_waiters.wake_all();
    st->tx_waiters.wake_all();
    c.maybe_erase(stream_id);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                          void* user_data, void*) {
    auto& c = core(user_data);
    if (auto* st = c.find(stream_id)) {
      if (!st->rx_reset) st->rx_reset = code;
      st->rx_waiters.wake_all();
    }
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t datalen, void* user_data, void*) {
    auto& c = core(user_data);
    if (auto* st = c.find(stream_id)) {
      c.drop_acked(*st, offset + datalen);
      st->tx_waiters.wake_all();
    }
    return 0;
  }

  static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    core(user_data).open_waiters_.wake_all();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                    void* user_data, void*) {
    auto& c = core(user_data);
    auto* st = c.find(stream_id);
    if (st && st->tx_blocked) {
      st->tx_blocked = false;
      c.mark_sendable(*st);
    }
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                           void* user_data) {
    auto& c = core(user_data);
    c.datagrams_in_.emplace_back(data, data + datalen);
    c.datagrams_in_bytes_ += datalen;
    while (c.datagrams_in_bytes_ > c.config_.datagram_receive_buffer && c.datagrams_in_.size() > 1) {
      c.datagrams_in_bytes_ -= c.datagrams_in_.front().size();
      c.datagrams_in_.pop_front();
      std::lock_guard lock(c.mutex_);
      ++c.stats_.datagrams_recv_dropped;
    }
    c.datagram_waiters_.wake_all();
    return 0;
  }

  // ngtcp2 counts no lost packets, nor tells which packets it arms no loss
  // timer for, nor which PATH_CHALLENGEs it owes an answer; its qlog
  // reports each lost packet and the frames of each packet sent and
  // received, and that is the only place it does. Every packet sent or
  // received makes a record, so the event's name is looked at first: it
  // comes right after the time, as in {"time":12,"name":"recovery:packet_lost",...}.
  static void qlog(void* user_data, std::uint32_t, const void* data, std::size_t len) {
    static constexpr std::string_view kName = "\"name\":\"";
    static constexpr std::string_view kLost = "recovery:packet_lost\"";
    static constexpr std::string_view kSent = "transport:packet_sent\"";
    static constexpr std::string_view kReceived = "transport:packet_received\"";
    std::string_view text(static_cast<const char*>(data), len);
    auto at = text.substr(0, 40).find(kName);
    if (at == std::string_view::npos) return;
    const auto name = text.substr(at + kName.size());
    auto& c = core(user_data);
    if (name.starts_with(kLost)) {
      std::lock_guard lock(c.mutex_);
      ++c.stats_.lost_packets;
    } else if (name.starts_with(kSent)) {
      c.on_sent(text);
    } else if (name.starts_with(kReceived)) {
      c.on_received(text, text.size() - name.size() + kReceived.size());
    }
  }
};

namespace {

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ngtcp2_conn*>(ref->user_data);
}

}  // namespace

Expected<void, Connection::CreateError> Core::init() {
  using Kind = Connection::CreateError::Kind;
  std::error_code ec;
  auto unspecified = remote_.address().is_v4()
                         ? asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)
                         : asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0);
  socket_->open(unspecified.protocol(), ec);
  if (!ec) socket_->bind(unspecified, ec);
  if (!ec) bound_ = socket_->local_endpoint(ec);
  // A connected socket tells us the local address ngtcp2 needs and drops
  // datagrams from anyone but the server.
  if (!ec) socket_->connect(remote_, ec);
  if (!ec) local_ = socket_->local_endpoint(ec);
  // A full socket buffer drops the packet (QUIC recovers it) rather than
  // stalling every other task of the io_context.
  if (!ec) socket_->non_blocking(true, ec);
  if (ec) return unexpected(Connection::CreateError{Kind::Io, ec.message()});

  if (gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    return unexpected(Connection::CreateError{Kind::CipherSuite, "no initial cipher suite"});
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0 ||
      !tls_->apply(session_, server_name_, kQuicPriority)) {
    return unexpected(Connection::CreateError{Kind::CipherSuite, "no initial cipher suite"});
  }

  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = Callbacks::rand;
  callbacks.get_new_connection_id = Callbacks::get_new_connection_id;
  callbacks.handshake_completed = Callbacks::handshake_completed;
  callbacks.handshake_confirmed = Callbacks::handshake_confirmed;
  callbacks.recv_stream_data = Callbacks::recv_stream_data;
  callbacks.stream_open = Callbacks::stream_open;
  callbacks.stream_close = Callbacks::stream_close;
  callbacks.stream_reset = Callbacks::stream_reset;
  // No stream_stop_sending: ngtcp2 calls it when our own reading of a stream
  // ends early (our stop, or the reset that answers it), which says nothing
  // of our sending; taking it for the peer's STOP_SENDING dropped the unsent
  // rest of a stream we had stopped, its end too, and left it open for good.
  // The peer's STOP_SENDING shows as the write side shut (write_stream).
  callbacks.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
  callbacks.extend_max_local_streams_bidi = Callbacks::extend_max_local_streams;
  callbacks.extend_max_local_streams_uni = Callbacks::extend_max_local_streams;
  callbacks.extend_max_stream_data = Callbacks::extend_max_stream_data;
  callbacks.recv_datagram = Callbacks::recv_datagram;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = clock_ = now_ts();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // An ACK for every second ack-eliciting packet (RFC 9000, 13.2.2); a burst
  // read at once is answered by one, as its packets are flushed together.
  settings.ack_thresh = 2;
  // The caller's limit (10 s for a session) bounds the handshake, not ngtcp2.
  settings.handshake_timeout = UINT64_MAX;
  settings.qlog_write = Callbacks::qlog;
  // Packets stay at QUIC's least size, 1200 bytes: what every path carries.
  settings.no_pmtud = 1;
  settings.max_tx_udp_payload_size = 1200;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = config_.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = config_.max_concurrent_uni_streams;
  params.initial_max_stream_data_bidi_local = config_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = config_.peer_bidi_stream_window;
  params.initial_max_stream_data_uni = config_.stream_receive_window;
  params.initial_max_data = config_.receive_window;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(config_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = config_.max_datagram_frame_size;
  params.max_ack_delay = static_cast<ngtcp2_duration>(config_.max_ack_delay.count()) * NGTCP2_MILLISECONDS;

  std::uint8_t dcid_bytes[16];
  std::uint8_t scid_bytes[1];
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid_bytes, sizeof dcid_bytes);
  gnutls_rnd(GNUTLS_RND_NONCE, scid_bytes, sizeof scid_bytes);
  issued_cids_.insert(scid_bytes[0]);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, dcid_bytes, sizeof dcid_bytes);
  ngtcp2_cid_init(&scid, scid_bytes, sizeof scid_bytes);

  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  path.local.addrlen = local_.size();
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_.data());
  path.remote.addrlen = remote_.size();

  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return unexpected(Connection::CreateError{Kind::Refused, ngtcp2_strerror(rv)});
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = conn_;
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);

  datagram_source_.predicate = [this] { return !datagrams_in_.empty() || error_.has_value(); };
  datagram_source_.list = &datagram_waiters_;
  uni_source_.predicate = [this] { return !accept_uni_.empty() || error_.has_value(); };
  uni_source_.list = &accept_uni_waiters_;
  return {};
}

void Core::start() {
  if (started_) return;
  started_ = true;
  // When the runtime goes away first, release the socket and timer while
  // their io_context still exists. The task that held the connection may
  // never run again, so the peer is told now, as a dropped handle would
  // tell it, rather than at its idle timeout.
  std::weak_ptr<Core> weak = weak_from_this();
  gate_->on_close(weak, [weak] {
    if (auto self = weak.lock()) {
      self->send_close(0, {});
      {
        std::lock_guard lock(self->mutex_);
        if (!self->error_) self->error_ = ConnectionError{};
        self->ended_.store(true, std::memory_order_release);
      }
      self->socket_.reset();
      self->timer_.reset();
    }
  });
  asio::co_spawn(executor_, receive_loop(shared_from_this()), asio::detached);
  flush();
}

void Core::run_on_io(std::function<void(Core&)> fn) {
  if (gate_->running_in_this_thread()) {
    fn(*this);
  } else {
    gate_->post([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }
}

Task<void> Core::receive_loop(std::shared_ptr<Core> self) {
  (void)self;  // keeps the core alive while the loop runs
  for (;;) {
    if (!socket_ || error()) co_return;
    // A readiness wait, then our own reads: asio's receive would try a read
    // first, which fails for nearly every packet of a voice call.
    std::error_code ec;
    co_await socket_->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (!socket_ || error()) co_return;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    read_packets();
  }
}

void Core::read_packets() {
  auto& buffers = ReceiveBuffers::of_this_thread();
  // One arrival time for all the packets of this wake and for their flush.
  const ngtcp2_tstamp ts = now();
  std::size_t packets = 0;
  std::uint64_t bytes = 0;
  bool open = true;
  while (open && packets < kMaxReceivePerWake) {
    int n = ::recvmmsg(socket_->native_handle(), buffers.messages(), kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == EINTR) continue;
    // Drained, or an ICMP error on the connected socket (consumed by this
    // read): the handshake timers decide about those.
    if (n <= 0) break;
    // ngtcp2's timers that ran out before the packets came, first.
    if (packets == 0 && !catch_up(ts)) return;
    for (int i = 0; i < n && open; ++i) {
      const auto& message = buffers.messages()[i];
      if (message.msg_hdr.msg_flags & MSG_TRUNC) continue;
      ++packets;
      bytes += message.msg_len;
      open = on_packet(buffers.data(static_cast<std::size_t>(i)), message.msg_len, ts);
    }
    // A short batch leaves the socket empty; a later packet makes it ready again.
    if (static_cast<std::size_t>(n) < kReceiveBatch) break;
  }
  if (packets == 0) return;
  if (open && record_cut_) find_stopped_streams();
  read_at_ = ts;
  {
    std::lock_guard lock(mutex_);
    stats_.udp_rx_datagrams += packets;
    stats_.udp_rx_bytes += bytes;
  }
  if (open) flush(ts);
}

bool Core::on_packet(const std::uint8_t* data, std::size_t size, ngtcp2_tstamp ts) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  path.local.addrlen = local_.size();
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_.data());
  path.remote.addrlen = remote_.size();
  ngtcp2_pkt_info pi{};
  const std::uint64_t records = records_received_;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, size, ts);
  if (rv != 0) {
    handle_error(rv);
    return false;
  }
  // A 1-RTT packet read with no record: its frames overflowed it (see
  // on_received()), or ngtcp2 dropped it (a duplicate, say).
  if (records_received_ == records && size > 0 && !(data[0] & 0x80)) record_cut_ = true;
  return true;
}

void Core::on_timer() {
  if (error() || !conn_) return;
  flush();
}

void Core::schedule_flush() {
  {
    std::lock_guard lock(mutex_);
    if (flush_posted_) return;
    flush_posted_ = true;
  }
  // Always through the queue: a flush from inside another operation would
  // re-enter ngtcp2.
  gate_->post([self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      self->flush_posted_ = false;
    }
    self->flush();
  });
}

// Loss detection (see the header): ngtcp2 (1.11, which the build requires)
// arms its probe timeout (PTO) for every packet with a frame to be
// acknowledged, datagram packets among them, so a lost window of voice is
// sent again like any other; but not for one whose only such frame is a
// PATH_RESPONSE, which cover_answer() sees to when it matters. It
// arms none for 1-RTT packets before the handshake is confirmed, which a
// server may put off for ever: datagrams wait for the confirmation, and the
// session's opener waits for it too.
void Core::flush(ngtcp2_tstamp ts) {
  if (!started_ || error() || !conn_ || !socket_) return;
  // Timers that have run out first, so that what they want sent goes out now.
  if (!catch_up(ts)) return;
  // The connection ID may have changed with what was just read.
  if (handshake_done_) update_max_datagram();
  std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, 64);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  std::size_t packets = 0;
  for (; packets < max_packets; ++packets) {
    ngtcp2_ssize n = write_one(&ps.path, tx_buffer_.data(), path_max, ts);
    if (n < 0) {
      handle_error(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    send_packet(tx_buffer_.data(), static_cast<std::size_t>(n));
    if (!socket_) return;
  }
  settle_ack(ts);
  // ngtcp2 turns what was written since the last call into the time of the
  // next packet. A burst that stopped with data left waits for that time;
  // otherwise nothing is left to space out and no wake-up is spent on it: a
  // write after that time goes at once, one before it waits (with data left).
  const bool data_left = packets == max_packets || has_pending_data();
  ngtcp2_tstamp wake = ngtcp2_conn_get_expiry(conn_);
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  wake = data_left ? ngtcp2_conn_get_expiry(conn_) : hold_ack(read_at_, wake);
  data_waiting_ = data_left;
  if (packets == max_packets) schedule_flush();
  update_snapshot();
  arm_timer(wake);
}

// ngtcp2 (1.11) takes a time past its pacing timer for the timer having
// fired late, and takes the difference off the waits of later bursts. When
// nothing was left to send, the connection let that time pass on purpose
// (see flush()): handed at its own time, as every timer is here in their
// order, it books nothing. A timer ngtcp2 moved behind the last time handed
// (a new RTT moves the ACK timer) goes at that time, and holds up none
// behind it. With data waiting, though, the wake was for ngtcp2's earliest
// timer and its lateness is real: the real time goes, and ngtcp2 makes up
// for it on the next wait.
bool Core::catch_up(ngtcp2_tstamp ts) {
  bool handed = false;
  for (ngtcp2_tstamp expiry; (expiry = ngtcp2_conn_get_expiry(conn_)) <= ts;) {
    ngtcp2_tstamp at = std::max(expiry, clock_);
    // A timer that the time handed left in place: the rest at `ts`.
    if (data_waiting_ || (handed && at == clock_)) at = ts;
    clock_ = at;
    handed = true;
    if (int rv = ngtcp2_conn_handle_expiry(conn_, at); rv != 0) {
      handle_error(rv);
      return false;
    }
    if (at == ts) break;
  }
  clock_ = ts;
  return true;
}

ngtcp2_duration Core::library_ack_delay() {
  // As ngtcp2 (1.11) computes it; should a version differ, hold_ack() finds
  // no timer of its own to leave waiting and leaves the ACK to ngtcp2.
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  return std::min<ngtcp2_duration>(ngtcp2_conn_get_local_transport_params(conn_)->max_ack_delay,
                                   std::max<ngtcp2_duration>(info.smoothed_rtt / 8, 1));
}

// ngtcp2 sends the ACK for the second ack-eliciting packet at once, but for
// the first it waits at most a smoothed RTT / 8: far less than the 20 ms
// between the packets of a voice call, so that it would acknowledge every
// one on its own. When ngtcp2's earliest timer is exactly that wait for the
// packets read at `read`, the connection wakes at its own deadline instead,
// just short of the max_ack_delay the peer allows for. That may be known
// only at a later flush: packets read just after one of ours was sent find
// its pacing time still ahead, the earliest timer, for which the connection
// then wakes. ngtcp2 is not told:
// whatever flush comes first after its timer's time, be it for the second
// packet, a datagram of ours or that deadline, hands it the real time, and
// ngtcp2 writes the owed ACK into its packet. A timer of ngtcp2's due
// between the two waits until then too (the loss timer, by at most
// max_ack_delay).
ngtcp2_tstamp Core::hold_ack(ngtcp2_tstamp read, ngtcp2_tstamp wake) {
  // Our timer may fire a little late.
  constexpr auto kTimerSlack = std::chrono::milliseconds(1);
  if (!handshake_done_ || config_.max_ack_delay <= kTimerSlack) return wake;
  const auto ours = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.max_ack_delay - kTimerSlack).count());
  const ngtcp2_duration delay = library_ack_delay();
  if (wake > read && wake - read == delay && delay < ours) {
    ack_owed_since_ = read;
    ack_deadline_ = read + ours;
  }
  if (ack_owed_since_ == UINT64_MAX || wake != ack_owed_since_ + delay) return wake;
  // The RTT may have grown since: ngtcp2's own wait is then the longer one.
  return std::max(wake, ack_deadline_);
}

void Core::settle_ack(ngtcp2_tstamp ts) {
  // From ngtcp2's time on, every flush writes the owed ACK (an ACK-only
  // packet when nothing else may go).
  if (ack_owed_since_ != UINT64_MAX && ts >= ack_owed_since_ + library_ack_delay()) {
    ack_owed_since_ = ack_deadline_ = UINT64_MAX;
  }
}

bool Core::has_pending_data() {
  // A stream blocked by the stream's credit is not listed; the connection's
  // credit is asked here.
  if (!sendable_.empty() && ngtcp2_conn_get_max_data_left(conn_) > 0) return true;
  if (!confirmed_) return false;
  if (pending_datagram_) return true;
  std::lock_guard lock(mutex_);
  return !datagrams_out_.empty();
}

// Writes one packet: as many queued datagrams as fit, then stream data, then
// whatever ngtcp2 has to send (ACKs, control frames). Datagrams and stream
// data go in with the MORE flags, so small ones share a packet.
ngtcp2_ssize Core::write_one(ngtcp2_path* path, std::uint8_t* dest, std::size_t destlen, ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  bool ours = false;  // the packet open holds a datagram or stream data
  // 1. Queued datagrams (taken out of the shared queue first, so other
  // threads may push and drop while ngtcp2 copies them), once the handshake
  // is confirmed (see flush()).
  while (confirmed_) {
    if (!pending_datagram_) {
      std::lock_guard lock(mutex_);
      if (datagrams_out_.empty()) break;
      datagrams_out_bytes_ -= datagrams_out_.front().size();
      pending_datagram_ = std::move(datagrams_out_.front());
      datagrams_out_.pop_front();
    }
    // One that no packet can hold (queued before the peer moved us to a
    // longer connection ID, or before the handshake told the limit) would
    // hold up all that follows for good: ngtcp2 only leaves it out.
    if (pending_datagram_->size() > max_datagram_.load(std::memory_order_relaxed)) {
      drop_pending_datagram();
      continue;
    }
    // An empty datagram goes as a DATAGRAM frame without data: ngtcp2
    // asserts that each element it copies has bytes, so it gets none.
    ngtcp2_vec vec{pending_datagram_->data(), pending_datagram_->size()};
    int accepted = 0;
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, path, &pi, dest, destlen, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id_,
                                                 &vec, vec.len ? 1 : 0, ts);
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
      drop_pending_datagram();  // too large for the peer, or not accepted by it
      continue;
    }
    if (accepted) {
      ++next_datagram_id_;
      pending_datagram_.reset();
    }
    if (n == NGTCP2_ERR_WRITE_MORE) {  // room left in this packet
      ours = true;
      continue;
    }
    return n;  // a full packet, 0 (congestion or pacing limited), or an error
  }
  // 2. Stream data, round robin over the streams that have some.
  for (std::size_t tries = sendable_.size(); tries > 0; --tries) {
    std::int64_t id = sendable_.front();
    sendable_.pop_front();
    auto* st = find(id);
    // A stream that waits for credit comes back with it (extend_max_stream_data).
    if (!st || st->tx_reset || st->tx_stopped || st->tx_blocked ||
        (st->tx_unsent == 0 && (!st->fin_requested || st->fin_sent))) {
      continue;
    }
    ngtcp2_ssize n = write_stream(*st, path, dest, destlen, ts);
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) continue;
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) continue;
    if (n < 0 && n != NGTCP2_ERR_WRITE_MORE) return n;
    if (st->tx_unsent > 0 || (st->fin_requested && !st->fin_sent)) sendable_.push_back(id);
    if (n == NGTCP2_ERR_WRITE_MORE) {
      ours = true;
      tries = sendable_.size() + 1;  // room left: offer it to the other streams
      continue;
    }
    return n;  // a full packet, or 0: congestion or pacing limited
  }
  // 3. Acknowledgements and control frames; also closes a packet that the
  // MORE flags left open.
  if (!ours) cover_answer();
  return ngtcp2_conn_write_pkt(conn_, path, &pi, dest, destlen, ts);
}

// ngtcp2 (1.11) puts the answer owed into every packet it makes, and a
// MAX_STREAMS frame granted before it beside it, for which it arms the PTO.
void Core::cover_answer() {
  if (trailing_answers_ == 0 || challenges_owed_ == 0) return;
  trailing_answers_ = 0;  // the next answer goes beside the grant, or is refused it once
  const bool refused = open_remote_bidi_ >= config_.max_concurrent_bidi_streams;
  if (!refused) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    ++granted_bidi_;  // credit in advance: the next of the peer's streams to end earns none
  }
  std::lock_guard lock(mutex_);
  ++(refused ? stats_.path_response_grants_refused : stats_.path_response_grants);
}

namespace {

// The frames of a packet's qlog record: whether it answers a PATH_CHALLENGE,
// whether ngtcp2 (1.11) arms its PTO for it (any frame but PATH_RESPONSE,
// ACK, PADDING and PING; a PING it arms it for, except in a probe, but later
// releases add one to an answer without arming it), and whether it is to be
// acknowledged at all.
struct SentFrames {
  bool answer = false;
  bool arms = false;
  bool eliciting = false;
};

SentFrames sent_frames(std::string_view record) {
  static constexpr std::string_view kFrame = "\"frame_type\":\"";
  SentFrames frames;
  for (auto at = record.find(kFrame); at != std::string_view::npos; at = record.find(kFrame, at + 1)) {
    const auto type = record.substr(at + kFrame.size());
    const auto frame = type.substr(0, type.find('"'));
    if (frame == "ack" || frame == "padding") continue;
    frames.eliciting = true;
    if (frame == "path_response") {
      frames.answer = true;
    } else if (frame != "ping") {
      frames.arms = true;
    }
  }
  return frames;
}

}  // namespace

void Core::on_sent(std::string_view record) {
  // Nearly every packet: nothing owed, nothing trailing, and no answer.
  static constexpr FrameNeedle kAnswer{"\"frame_type\":\"path_response\"", "onse\""};
  if (challenges_owed_ == 0 && trailing_answers_ == 0 && kAnswer.in(record) == std::string_view::npos) {
    return;
  }
  const SentFrames frames = sent_frames(record);
  if (frames.answer) {
    if (challenges_owed_ > 0) --challenges_owed_;
  } else if (frames.eliciting) {
    challenges_owed_ = 0;  // ngtcp2 would have put one owed into it
  }
  if (frames.arms) {
    trailing_answers_ = 0;
  } else if (frames.answer) {
    ++trailing_answers_;
  }
}

// ngtcp2 (1.11) runs no callback when the peer stops our sending: it shuts
// the stream's write side, drops what was not sent and queues the
// RESET_STREAM itself. The record of the packet that carried the
// STOP_SENDING, written once its frames have been applied, is where the
// connection learns of it, with the peer's code, as
// {"frame_type":"stop_sending","stream_id":4,"error_code":9}. The record
// is made in a buffer of kQlogBuffer bytes, and a frame that does not fit
// is left out, the whole record where its end does not: after a record
// that nearly fills it, or a packet that made none, find_stopped_streams()
// asks ngtcp2 about every send side still open, and the code of a stop
// found so is unknown (0).
constexpr std::size_t kQlogBuffer = 4096;
// More than the longest text of a STOP_SENDING frame.
constexpr std::size_t kQlogFrameRoom = 128;

void Core::on_received(std::string_view record, std::size_t frames_at) {
  static constexpr FrameNeedle kChallenge{"\"frame_type\":\"path_challenge\"", "challenge\""};
  // Its key's first letter is rare in the records of received packets: a
  // stream frame's "offset", and the names of a few other rare frames.
  static constexpr FrameNeedle kStop{"\"frame_type\":\"stop_sending\"", "op_sending\""};
  ++records_received_;
  if (record.size() + kQlogFrameRoom > kQlogBuffer) record_cut_ = true;
  for (auto at = kChallenge.in(record, frames_at); at != std::string_view::npos;
       at = kChallenge.in(record, at + 1)) {
    ++challenges_owed_;
  }
  for (auto at = kStop.in(record, frames_at); at != std::string_view::npos; at = kStop.in(record, at + 1)) {
    static constexpr std::string_view kId = ",\"stream_id\":";
    static constexpr std::string_view kCode = ",\"error_code\":";
    auto rest = record.substr(at + kStop.text.size());
    std::int64_t id = 0;
    std::uint64_t code = 0;
    auto number = [&rest](std::string_view key, auto& value) {
      if (!rest.starts_with(key)) return false;
      rest.remove_prefix(key.size());
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
      rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
      return ec == std::errc{};
    };
    if (number(kId, id) && number(kCode, code)) {
      on_stop_sending(id, code);
    } else {
      record_cut_ = true;  // not as ngtcp2 1.11 writes it: ask ngtcp2
    }
  }
}

void Core::on_stop_sending(std::int64_t id, std::uint64_t code) {
  auto* st = find(id);
  if (st && !st->tx_stopped && !st->tx_reset) sending_stopped(*st, code);
}

// ngtcp2 sends nothing more of the stream, nor tells of acknowledgements
// of what it sent: our copy goes, and so does a writer's wait for room.
void Core::sending_stopped(StreamState& st, std::uint64_t code) {
  st.tx_stopped = code;
  st.tx.clear();
  st.tx_buffered = 0;
  st.tx_unsent = 0;
  st.tx_unsent_index = 0;
  st.tx_unsent_pos = 0;
  st.tx_blocked = false;
  st.tx_waiters.wake_all();
}

void Core::find_stopped_streams() {
  record_cut_ = false;
  for (auto& [id, st] : streams_) {
    // Those of our send sides that ngtcp2 may have shut for the peer: not
    // finished (the FIN written shuts it too), reset or known stopped.
    if ((st->remote && !st->bidi) || st->closed || st->fin_sent || st->tx_reset || st->tx_stopped) continue;
    if (write_shut(id)) sending_stopped(*st, 0);
  }
}

// ngtcp2 (1.11) refuses a write to a shut stream before it looks at the
// data; data longer than QUIC allows it then refuses without writing.
bool Core::write_shut(std::int64_t id) {
  const ngtcp2_vec too_long{nullptr, static_cast<std::size_t>(NGTCP2_MAX_VARINT) + 1};
  ngtcp2_ssize consumed = -1;
  return ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, nullptr, 0, &consumed, 0, id, &too_long, 1, clock_) ==
         NGTCP2_ERR_STREAM_SHUT_WR;
}

void Core::queue(StreamState& st, Bytes data) {
  st.tx_buffered += data.size();
  st.tx_unsent += data.size();
  st.tx.push_back(std::move(data));
  mark_sendable(st);
}

void Core::mark_sendable(StreamState& st) {
  if (!st.tx_blocked) sendable_.push_back(st.id);
}

void Core::drop_pending_datagram() {
  pending_datagram_.reset();
  std::lock_guard lock(mutex_);
  ++stats_.datagrams_send_dropped;
}

ngtcp2_ssize Core::write_stream(StreamState& st, ngtcp2_path* path, std::uint8_t* dest, std::size_t destlen,
                                ngtcp2_tstamp ts) {
  std::array<ngtcp2_vec, 16> vecs;
  std::size_t count = 0;
  std::size_t pos = st.tx_unsent_pos;
  for (std::size_t i = st.tx_unsent_index; i < st.tx.size() && count < vecs.size(); ++i) {
    vecs[count++] = {st.tx[i].data() + pos, st.tx[i].size() - pos};
    pos = 0;
  }
  bool all_queued = count == 0 || st.tx_unsent_index + count == st.tx.size();
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (st.fin_requested && all_queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize consumed = -1;
  ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, path, &pi, dest, destlen, &consumed, flags, st.id,
                                             vecs.data(), count, ts);
  if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    st.tx_blocked = true;
    return n;
  }
  if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
    if (!st.tx_stopped) sending_stopped(st, 0);
    return n;
  }
  if (n < 0 && n != NGTCP2_ERR_WRITE_MORE) return n;
  if (consumed > 0) {
    auto left = static_cast<std::uint64_t>(consumed);
    st.tx_unsent -= left;
    while (left > 0) {
      std::size_t avail = st.tx[st.tx_unsent_index].size() - st.tx_unsent_pos;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, left));
      st.tx_unsent_pos += take;
      left -= take;
      if (st.tx_unsent_pos == st.tx[st.tx_unsent_index].size()) {
        ++st.tx_unsent_index;
        st.tx_unsent_pos = 0;
      }
    }
  }
  if (consumed >= 0 && (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st.tx_unsent == 0) st.fin_sent = true;
  return n;
}

void Core::send_packet(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  socket_->send(asio::buffer(data, size), 0, ec);
  std::lock_guard lock(mutex_);
  ++stats_.sent_packets;
  if (!ec) {
    ++stats_.udp_tx_datagrams;
    stats_.udp_tx_bytes += size;
  }
}

void Core::arm_timer(ngtcp2_tstamp expiry) {
  if (!conn_ || !timer_) return;
  if (expiry == armed_expiry_) return;
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_->cancel();
    return;
  }
  ngtcp2_tstamp now = now_ts();
  auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_->expires_after(delay);
  timer_->async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->armed_expiry_ = UINT64_MAX;
      self->on_timer();
    }
  });
}

// ngtcp2 tells no congestion events. Its response to a loss cuts the window
// to the new threshold, and persistent congestion cuts it to its floor of
// two packets, below the threshold (what is acknowledged with it may have
// raised it a little since); HyStart++ leaving slow start sets the
// threshold without a cut, and the undo of a spurious loss raises the
// window: neither counts.
void Core::update_snapshot() {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  const bool congested = last_cwnd_ != 0 && info.cwnd < last_cwnd_ && info.cwnd <= info.ssthresh;
  last_cwnd_ = info.cwnd;
  std::lock_guard lock(mutex_);
  stats_.rtt_ns = info.smoothed_rtt ? info.smoothed_rtt : info.latest_rtt;
  stats_.cwnd = info.cwnd;
  if (congested) ++stats_.congestion_events;
}

std::size_t Core::datagram_capacity() {
  const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  // Room for a short header (flags, the peer's connection ID in use, a
  // 4-byte packet number), the AEAD tag and the DATAGRAM frame's type and
  // length.
  const std::size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 1 + 2;
  const auto frame = static_cast<std::size_t>(std::min<std::uint64_t>(remote->max_datagram_frame_size, 65535));
  return std::min(packet > overhead ? packet - overhead : 0, frame > 3 ? frame - 3 : 0);
}

void Core::update_max_datagram() {
  max_datagram_.store(datagram_capacity(), std::memory_order_relaxed);
  const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  peer_accepts_datagrams_ = remote && remote->max_datagram_frame_size > 0;
}

bool Core::hold_remote_bidi(std::int64_t id) {
  if (held_remote_bidi_ < config_.max_concurrent_bidi_streams) {
    ++held_remote_bidi_;
    return true;
  }
  // Safe inside ngtcp2's stream_open: it only queues STOP_SENDING and
  // RESET_STREAM, and hands nothing of the stream to us from here on.
  ngtcp2_conn_shutdown_stream(conn_, 0, id, config_.refused_stream_code);
  stopped_remote(id, nullptr);
  return false;
}

// ngtcp2 keeps nothing of what arrives for a stream we stopped and gives
// the connection's credit for it back itself, but it closes the stream only
// on the peer's RESET_STREAM or an end that arrives in order. A peer need
// not reset a stream it has had acknowledged, and the end may have come
// ahead of a gap and been dropped: such a stream stays open for good. So
// the peer has its credit back at once, while the stopped streams still
// open are fewer than the bound; beyond it, a peer that leaves them open
// runs out of streams rather than the client out of memory.
void Core::stopped_remote(std::int64_t id, StreamState* st) {
  const bool credit = stopped_open_.size() < config_.max_stopped_streams;
  stopped_open_.emplace(id, credit);
  if (!credit) return;
  if (st) {
    credit_remote(*st);
  } else {
    credit_remote(ngtcp2_is_bidi_stream(id));
  }
}

void Core::handle_error(int rv) {
  if (error() || !conn_) return;
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_);
    ConnectionError e;
    e.kind = ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION ? ConnectionError::Kind::ApplicationClosed
                                                         : ConnectionError::Kind::ConnectionClosed;
    e.code = ccerr.error_code;
    if (ccerr.reason) e.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    terminate(std::move(e));
    return;
  }
  if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    terminate({ConnectionError::Kind::VersionMismatch, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    terminate({ConnectionError::Kind::Reset, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate(ConnectionError::timed_out());
    return;
  }
  // Our own failure: tell the peer, with the TLS alert when there is one.
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  if (overloaded_) {
    // The only application carried here is HTTP/3: its code, in an
    // application close (RFC 9114, 8).
    const auto code = static_cast<std::uint64_t>(h3::H3ErrorCode::ExcessiveLoad);
    static constexpr std::string_view kReason = "too many streams held open by the peer";
    ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(kReason.data()),
                                       kReason.size());
    end_with(ccerr, {ConnectionError::Kind::ApplicationError, code, std::string(kReason)});
    return;
  }
  std::string reason;
  if (std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_)) {
    reason = tls::ClientConfig::verification_failure(session_);
    if (reason.empty()) {
      const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
      reason = name ? name : "tls alert " + std::to_string(alert);
    }
    ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    reason = ngtcp2_strerror(rv);
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  }
  end_with(ccerr, {ConnectionError::Kind::TransportError, ccerr.error_code, reason});
}

void Core::send_close(std::uint64_t code, const std::string& reason) {
  if (error() || !conn_ || !started_ || !socket_) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                     reason.size());
  send_close(ccerr);
}

void Core::send_close(const ngtcp2_ccerr& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buffer_.data(),
                                                      tx_buffer_.size(), &ccerr, clock_ = now());
  if (n > 0 && socket_) send_packet(tx_buffer_.data(), static_cast<std::size_t>(n));
}

void Core::end_with(const ngtcp2_ccerr& ccerr, ConnectionError error) {
  send_close(ccerr);
  terminate(std::move(error));
}

void Core::do_close(std::uint64_t code, const std::string& reason) {
  if (error() || !conn_) return;
  send_close(code, reason);
  terminate({ConnectionError::Kind::LocallyClosed, 0, {}});
}

void Core::terminate(ConnectionError e) {
  {
    std::lock_guard lock(mutex_);
    if (error_) return;
    error_ = std::move(e);
    ended_.store(true, std::memory_order_release);
    datagrams_out_.clear();
    datagrams_out_bytes_ = 0;
  }
  if (timer_) timer_->cancel();
  if (socket_) {
    std::error_code ignored;
    socket_->close(ignored);
  }
  wake_all();
}

void Core::wake_all() {
  state_waiters_.wake_all();
  open_waiters_.wake_all();
  accept_uni_waiters_.wake_all();
  accept_bidi_waiters_.wake_all();
  datagram_waiters_.wake_all();
  for (auto& [id, st] : streams_) {
    st->rx_waiters.wake_all();
    st->tx_waiters.wake_all();
  }
}

void Core::grant_streams(bool bidi) {
  auto& granted = bidi ? granted_bidi_ : granted_uni_;
  std::uint64_t wanted = (bidi ? closed_remote_bidi_ + max_bidi_ : closed_remote_uni_ + max_uni_);
  if (wanted <= granted || !conn_) return;
  if (bidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, wanted - granted);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, wanted - granted);
  }
  granted = wanted;
  schedule_flush();
}

// Once for each stream: its record's flag, or for a stream without one,
// its entry in stopped_open_, says whether it has been.
void Core::credit_remote(StreamState& st) {
  if (!st.remote || st.credited) return;
  st.credited = true;
  credit_remote(st.bidi);
}

void Core::credit_remote(bool bidi) {
  if (bidi) {
    ++closed_remote_bidi_;
  } else {
    ++closed_remote_uni_;
  }
  grant_streams(bidi);
}

void Core::set_max_concurrent_uni(std::uint64_t count) {
  run_on_io([count](Core& c) {
    c.max_uni_ = count;
    c.grant_streams(false);
  });
}

void Core::drop_acked(StreamState& st, std::uint64_t acked_end) {
  while (!st.tx.empty() && st.tx_unsent_index > 0 && st.tx_base + st.tx.front().size() <= acked_end) {
    st.tx_base += st.tx.front().size();
    st.tx_buffered -= st.tx.front().size();
    st.tx.pop_front();
    --st.tx_unsent_index;
  }
}

StreamState& Core::stream(std::int64_t id, bool remote) {
  auto& slot = streams_[id];
  if (!slot) {
    slot = std::make_unique<StreamState>();
    slot->id = id;
    slot->remote = remote;
    slot->bidi = ngtcp2_is_bidi_stream(id);
  }
  return *slot;
}

void Core::maybe_erase(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& st = *it->second;
  if (st.handles > 0 || st.watchers > 0 || !st.rx.empty()) return;
  const auto& queue = st.bidi ? accept_bidi_ : accept_uni_;
  if (st.remote && std::find(queue.begin(), queue.end(), id) != queue.end()) return;
  if (st.closed) {
    // Done once ngtcp2 closed it (its end received, or its reset) and
    // nothing of ours holds it, unless it was credited when stopped.
    credit_remote(st);
  } else if (!(st.remote && !st.bidi && stopped_open_.contains(id))) {
    // A stopped unidirectional stream of the peer's, which ngtcp2 may keep
    // for good, keeps only its entry in stopped_open_; anything else waits
    // for ngtcp2.
    return;
  }
  streams_.erase(it);
}

void Core::retain(std::int64_t id) {
  if (auto* st = find(id)) ++st->handles;
}

void Core::release(std::int64_t id, bool send_side) {
  if (!gate_->running_in_this_thread()) {
    // A handle dropped on another thread: finish the stream where ngtcp2 lives.
    gate_->post([self = shared_from_this(), id, send_side] { self->release(id, send_side); });
    return;
  }
  auto* st = find(id);
  if (!st) return;
  --st->handles;
  if (send_side) {
    if (!error() && !st->closed && !st->fin_requested && !st->tx_reset) {
      st->fin_requested = true;
      mark_sendable(*st);
      schedule_flush();
    }
  } else if (!st->rx_stopped) {
    // Also drops what arrived before the end and was never read, and gives
    // the peer its credit back.
    stop_stream(id, 0);
  }
  maybe_erase(id);
}

Task<Expected<void, ConnectionError>> Core::handshake() {
  start();
  co_await wait_for(state_waiters_, [this] { return handshake_done_ || error_.has_value(); });
  if (auto e = error()) co_return unexpected(*e);
  co_return Expected<void, ConnectionError>{};
}

Task<Expected<void, ConnectionError>> Core::confirmed() {
  co_await wait_for(state_waiters_, [this] { return confirmed_ || error_.has_value(); });
  if (auto e = error()) co_return unexpected(*e);
  co_return Expected<void, ConnectionError>{};
}

Task<Expected<std::int64_t, ConnectionError>> Core::open_stream(bool bidi) {
  for (;;) {
    if (auto e = error()) co_return unexpected(*e);
    std::int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) {
      stream(id, false);
      co_return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return unexpected(ConnectionError{ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)});
    }
    co_await wait_for(open_waiters_, [this, bidi] {
      if (error_) return true;
      return (bidi ? ngtcp2_conn_get_streams_bidi_left(conn_) : ngtcp2_conn_get_streams_uni_left(conn_)) > 0;
    });
  }
}

Task<Expected<std::int64_t, ConnectionError>> Core::accept(bool bidi) {
  auto& queue = bidi ? accept_bidi_ : accept_uni_;
  auto& waiters = bidi ? accept_bidi_waiters_ : accept_uni_waiters_;
  co_await wait_for(waiters, [&] { return !queue.empty() || error_.has_value(); });
  if (queue.empty()) co_return unexpected(lost());
  std::int64_t id = queue.front();
  queue.pop_front();
  co_return id;
}

Task<Expected<Bytes, ConnectionError>> Core::read_datagram(std::shared_ptr<Core> self) {
  (void)self;
  // Most reads find one waiting (the session reader waits on datagram_ready).
  if (datagrams_in_.empty() && !error()) co_await runtime::wait_any(datagram_source_);
  if (datagrams_in_.empty()) co_return unexpected(lost());
  Bytes d = std::move(datagrams_in_.front());
  datagrams_in_.pop_front();
  datagrams_in_bytes_ -= d.size();
  co_return d;
}

Task<ConnectionError> Core::closed() {
  co_await wait_for(state_waiters_, [this] { return error_.has_value(); });
  co_return lost();
}

Task<Expected<std::optional<Bytes>, StreamError>> Core::read_chunk(std::int64_t id, std::size_t max) {
  for (;;) {
    auto* st = find(id);
    if (!st || st->rx_stopped) co_return unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
    if (!st->rx.empty()) {
      Bytes& front = st->rx.front();
      std::size_t avail = front.size() - st->rx_front_offset;
      std::size_t take = std::min(avail, std::max<std::size_t>(max, 1));
      Bytes out;
      if (st->rx_front_offset == 0 && take == front.size()) {
        out = std::move(front);
        st->rx.pop_front();
      } else {
        out.assign(front.begin() + st->rx_front_offset, front.begin() + st->rx_front_offset + take);
        st->rx_front_offset += take;
        if (st->rx_front_offset == front.size()) {
          st->rx.pop_front();
          st->rx_front_offset = 0;
        }
      }
      st->rx_unread -= take;
      // Credit the peer for what the reader consumed.
      if (!error() && !st->closed) {
        ngtcp2_conn_extend_max_stream_offset(conn_, id, take);
      }
      if (!error()) ngtcp2_conn_extend_max_offset(conn_, take);
      schedule_flush();
      co_return std::optional<Bytes>(std::move(out));
    }
    if (st->rx_reset) co_return unexpected(StreamError{StreamError::Kind::Reset, *st->rx_reset, {}});
    if (st->rx_fin) co_return std::optional<Bytes>();
    if (auto e = error()) co_return unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, *e});
    co_await wait_for(st->rx_waiters, [this, id] {
      auto* s = find(id);
      return !s || !s->rx.empty() || s->rx_fin || s->rx_reset || s->rx_stopped || error_.has_value();
    });
  }
}

Task<Expected<void, StreamError>> Core::write_all(std::int64_t id, std::span<const std::uint8_t> data) {
  for (;;) {
    auto* st = find(id);
    if (!st || st->tx_reset || st->fin_requested) {
      co_return unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
    }
    if (st->tx_stopped) co_return unexpected(StreamError{StreamError::Kind::Stopped, *st->tx_stopped, {}});
    if (auto e = error()) co_return unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, *e});
    if (st->tx_buffered < kMaxStreamSendBuffer) break;
    co_await wait_for(st->tx_waiters, [this, id] {
      auto* s = find(id);
      return !s || s->tx_buffered < kMaxStreamSendBuffer || s->tx_stopped || s->tx_reset || error_.has_value();
    });
  }
  auto* st = find(id);
  if (data.empty()) co_return Expected<void, StreamError>{};
  queue(*st, Bytes(data.begin(), data.end()));
  schedule_flush();
  co_return Expected<void, StreamError>{};
}

Expected<void, StreamError> Core::finish(std::int64_t id) {
  auto* st = find(id);
  if (!st || st->tx_reset || st->fin_requested) return unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  if (st->tx_stopped) return unexpected(StreamError{StreamError::Kind::Stopped, *st->tx_stopped, {}});
  if (auto e = error()) return unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, *e});
  st->fin_requested = true;
  mark_sendable(*st);
  schedule_flush();
  return {};
}

void Core::reset_stream(std::int64_t id, std::uint64_t code) {
  auto* st = find(id);
  if (!st || st->tx_reset || error()) return;
  st->tx_reset = true;
  st->fin_requested = true;
  if (!st->closed) ngtcp2_conn_shutdown_stream_write(conn_, 0, id, code);
  st->tx_waiters.wake_all();
  schedule_flush();
}

void Core::stop_stream(std::int64_t id, std::uint64_t code) {
  auto* st = find(id);
  if (!st || st->rx_stopped) return;
  st->rx_stopped = true;
  // Unread bytes will never be read: hand their credit back, the
  // connection's also when the stream has ended.
  if (!error()) {
    if (st->rx_unread) {
      if (!st->closed) ngtcp2_conn_extend_max_stream_offset(conn_, id, st->rx_unread);
      ngtcp2_conn_extend_max_offset(conn_, st->rx_unread);
    }
    if (!st->closed && !st->rx_fin && !st->rx_reset) {
      ngtcp2_conn_shutdown_stream_read(conn_, 0, id, code);
      if (st->remote) stopped_remote(id, st);
    }
  }
  st->rx.clear();
  st->rx_unread = 0;
  st->rx_front_offset = 0;
  st->rx_waiters.wake_all();
  schedule_flush();
}

Task<StreamError> Core::stream_stopped(std::int64_t id) {
  auto* st = find(id);
  if (!st) co_return StreamError{StreamError::Kind::ClosedStream, 0, {}};
  co_await wait_for(st->tx_waiters, [this, id] {
    auto* s = find(id);
    return !s || s->tx_stopped || error_.has_value();
  });
  st = find(id);
  if (st && st->tx_stopped) co_return StreamError{StreamError::Kind::Stopped, *st->tx_stopped, {}};
  if (auto e = error()) co_return StreamError{StreamError::Kind::ConnectionLost, 0, *e};
  co_return StreamError{StreamError::Kind::ClosedStream, 0, {}};
}

Task<void> Core::send_stream_done(std::int64_t id) {
  auto* st = find(id);
  if (!st) co_return;
  // A watcher keeps the record (and its wait list) while we wait.
  ++st->watchers;
  struct Unwatch {
    Core* core;
    std::int64_t id;
    ~Unwatch() {
      if (auto* s = core->find(id)) {
        --s->watchers;
        core->maybe_erase(id);
      }
    }
  } unwatch{this, id};
  co_await wait_for(st->tx_waiters, [this, st] {
    return st->closed || st->tx_stopped || st->tx_reset || error_.has_value();
  });
}

Expected<void, SendDatagramError> Core::send_datagram(Bytes datagram) {
  {
    // One section for the check and the push: a datagram queued after
    // terminate() cleared the queue would sit there until the core goes.
    std::lock_guard lock(mutex_);
    if (error_) return unexpected(SendDatagramError::ConnectionLost);
    auto max = max_datagram_.load();
    if (peer_accepts_datagrams_ && max == 0) return unexpected(SendDatagramError::UnsupportedByPeer);
    if (max && datagram.size() > max) return unexpected(SendDatagramError::TooLarge);
    datagrams_out_bytes_ += datagram.size();
    datagrams_out_.push_back(std::move(datagram));
    while (datagrams_out_bytes_ > config_.datagram_send_buffer && datagrams_out_.size() > 1) {
      datagrams_out_bytes_ -= datagrams_out_.front().size();
      datagrams_out_.pop_front();
      ++stats_.datagrams_send_dropped;
    }
  }
  schedule_flush();
  return {};
}

void Core::close(std::uint64_t code, std::string reason) {
  run_on_io([code, reason = std::move(reason)](Core& c) { c.do_close(code, reason); });
}

// --- Connection ----------------------------------------------------------------

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Connection::~Connection() { core_->close(0, {}); }

Expected<std::shared_ptr<Connection>, Connection::CreateError> Connection::create(
    const runtime::Executor& executor, const std::string& server_name,
    const asio::ip::udp::endpoint& remote, std::shared_ptr<const tls::ClientConfig> tls,
    const TransportConfig& config) {
  auto core = std::make_shared<Core>(executor, server_name, remote, std::move(tls), config);
  auto ok = core->init();
  if (!ok) return unexpected(ok.error());
  return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

asio::ip::udp::endpoint Connection::local_endpoint() const { return core_->local_endpoint(); }
asio::ip::udp::endpoint Connection::remote_endpoint() const { return core_->remote_endpoint(); }
// The wrappers keep the core alive while they wait (not the handle: a
// dropped handle still closes the connection).
Task<Expected<void, ConnectionError>> Connection::handshake() {
  auto core = core_;
  co_return co_await core->handshake();
}

Task<Expected<void, ConnectionError>> Connection::confirmed() {
  auto core = core_;
  co_return co_await core->confirmed();
}

Task<Expected<BidiStream, ConnectionError>> Connection::open_bi() {
  auto id = co_await core_->open_stream(true);
  if (!id) co_return unexpected(id.error());
  auto self = shared_from_this();
  co_return BidiStream{SendStream(self, *id), RecvStream(self, *id)};
}

Task<Expected<SendStream, ConnectionError>> Connection::open_uni() {
  auto id = co_await core_->open_stream(false);
  if (!id) co_return unexpected(id.error());
  co_return SendStream(shared_from_this(), *id);
}

Task<Expected<RecvStream, ConnectionError>> Connection::accept_uni() {
  auto id = co_await core_->accept(false);
  if (!id) co_return unexpected(id.error());
  co_return RecvStream(shared_from_this(), *id);
}

Task<Expected<BidiStream, ConnectionError>> Connection::accept_bi() {
  auto id = co_await core_->accept(true);
  if (!id) co_return unexpected(id.error());
  auto self = shared_from_this();
  co_return BidiStream{SendStream(self, *id), RecvStream(self, *id)};
}

Task<Expected<Bytes, ConnectionError>> Connection::read_datagram() { return core_->read_datagram(core_); }
runtime::Selectable& Connection::datagram_ready() { return core_->datagram_source(); }
runtime::Selectable& Connection::uni_stream_ready() { return core_->uni_source(); }
Task<ConnectionError> Connection::closed() {
  auto core = core_;
  co_return co_await core->closed();
}
Task<void> Connection::send_stream_done(std::int64_t id) {
  auto core = core_;
  co_await core->send_stream_done(id);
}

Expected<void, SendDatagramError> Connection::send_datagram(Bytes datagram) {
  return core_->send_datagram(std::move(datagram));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  core_->close(code, std::string(reason));
}

std::optional<ConnectionError> Connection::close_reason() const { return core_->error(); }
std::optional<std::size_t> Connection::max_datagram_size() const { return core_->max_datagram_size(); }
ConnectionStats Connection::stats() const { return core_->stats(); }
std::size_t Connection::datagram_send_buffered() const { return core_->datagram_send_buffered(); }
void Connection::set_max_concurrent_uni_streams(std::uint64_t count) { core_->set_max_concurrent_uni(count); }
std::string Connection::alpn() const { return core_->alpn(); }
std::chrono::steady_clock::time_point Connection::transport_time() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(core_->clock()));
}
runtime::Executor Connection::executor() const { return core_->executor(); }

// --- streams ---------------------------------------------------------------------

StreamHandle::StreamHandle(std::shared_ptr<Connection> connection, std::int64_t id, bool send_side)
    : connection_(std::move(connection)), id_(id), send_side_(send_side) {
  connection_->core().retain(id_);
}

StreamHandle& StreamHandle::operator=(StreamHandle&& other) noexcept {
  if (this != &other) {
    if (connection_) connection_->core().release(id_, send_side_);
    connection_ = std::move(other.connection_);
    id_ = other.id_;
    send_side_ = other.send_side_;
  }
  return *this;
}

StreamHandle::~StreamHandle() {
  if (connection_) connection_->core().release(id_, send_side_);
}

Task<Expected<std::optional<Bytes>, StreamError>> RecvStream::read_chunk(std::size_t max) {
  return connection_->core().read_chunk(id_, max);
}

void RecvStream::stop(std::uint64_t code) { connection_->core().stop_stream(id_, code); }

Task<Expected<void, StreamError>> SendStream::write_all(std::span<const std::uint8_t> data) {
  return connection_->core().write_all(id_, data);
}

Expected<void, StreamError> SendStream::finish() { return connection_->core().finish(id_); }
void SendStream::reset(std::uint64_t code) { connection_->core().reset_stream(id_, code); }
Task<StreamError> SendStream::stopped() { return connection_->core().stream_stopped(id_); }

}  // namespace weft_common::quic
