// A QUIC server for transport tests, on ngtcp2's server side and GnuTLS:
// one connection, ALPN "h3", a certificate made at start that nothing
// trusts. It accepts datagrams and streams and discards what they carry,
// returning their credit unless told not to. It can drop every packet both
// ways, as a network that went away, or only what it receives, or lose its
// own 1-RTT packets (HANDSHAKE_DONE among them: the client's handshake is
// never confirmed). It can send a datagram, or answer each of the client's
// with one, and tell when the client acknowledged it. It can open a
// bidirectional stream whenever the client lets it, each with the first
// byte of a frame that never comes (or other bytes), send junk from its
// address, and send a stream whose end arrives ahead of a gap: it holds
// back one of its packets. Its path can be long
// (a delay each way) and lose one packet in so many each way, or the
// client's full-sized packets. It can see the client move, as after a NAT
// rebinding, and so validate its new address. It notes the client's
// CONNECTION_CLOSE. It can stop the client's streams. It runs on the
// io_context it is given; use it on that thread only.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <linux/sockios.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace weft_common::test_support {

class QuicPeer {
 public:
  explicit QuicPeer(asio::io_context& io)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), timer_(io), path_timer_(io) {
    // Room for a whole window of a bulk transfer: what is lost is lost on purpose.
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    // The kernel stamps each packet's arrival from the first time it is
    // asked for one on (see note_arrival()).
    timespec stamp{};
    (void)::ioctl(socket_.native_handle(), SIOCGSTAMPNS, &stamp);
    make_credentials();
    receive();
  }

  ~QuicPeer() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
  }

  QuicPeer(const QuicPeer&) = delete;
  QuicPeer& operator=(const QuicPeer&) = delete;

  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  // While set, packets are lost both ways: none is read, none leaves.
  bool drop = false;
  // While set, the client's packets are lost: none is read.
  bool drop_in = false;
  // While set, the client's packets of full size are lost: those padded to
  // 1200 bytes, as each that carries a PATH_RESPONSE is.
  bool loses_full_sized_in = false;
  // While set, of our packets only the handshake's (long-header) ones leave.
  bool withhold_1rtt = false;
  // How long each packet takes on the path, each way.
  std::chrono::milliseconds delay{0};
  // While not 0, one packet in so many is lost, each way.
  unsigned loses_one_in = 0;
  // While set, a bidirectional stream is opened whenever the client's limit
  // allows, and bidi_stream_bytes written on it, by default 0x40: the start
  // of a varint that never ends.
  bool opens_bidi_streams = false;
  std::vector<std::uint8_t> bidi_stream_bytes{0x40};
  // How many it opens in all.
  std::uint64_t bidi_streams_to_open = UINT64_MAX;
  // The credit granted at the start, and whether it is returned as the
  // bytes arrive; set before the handshake.
  std::uint64_t max_data = 1 << 24;
  std::uint64_t max_stream_data_uni = 1 << 20;
  std::uint64_t max_streams_uni = 10;
  bool returns_credit = true;

  std::uint64_t datagrams = 0;        // DATAGRAM frames received
  std::uint64_t udp_in = 0;           // the client's UDP datagrams that reached us, lost or read
  std::uint64_t full_sized_lost = 0;  // the client's packets lost by loses_full_sized_in
  std::uint64_t paths_validated = 0;  // paths of the client's we validated
  std::uint64_t stream_bytes = 0;     // stream data received
  std::uint64_t streams_granted = 0;  // MAX_STREAMS (bidirectional) frames that raised our limit
  // Bidirectional streams we opened, those still open, those the client
  // refused (stopped and reset with `code`), and the most we had opened at
  // once without having had their refusal.
  std::uint64_t bidi_opened = 0;
  std::uint64_t bidi_open = 0;
  std::uint64_t bidi_refused = 0;
  std::uint64_t bidi_unrefused_peak = 0;
  std::uint64_t refused_code = 0;
  // RESET_STREAM frames we sent.
  std::uint64_t resets_sent = 0;
  // The client's CONNECTION_CLOSE, once read: whether it is an application
  // one (frame type 0x1d) rather than a transport one (0x1c), and its code.
  struct Close {
    bool application;
    std::uint64_t code;
  };
  std::optional<Close> client_close;

  // While set, the arrival of each packet of the client's of 1200 bytes or
  // more (QUIC's least size, the client's packet size), lost or not, is
  // noted in `arrivals` (the kernel's stamp, on the system clock).
  bool notes_arrivals = false;
  std::vector<std::chrono::nanoseconds> arrivals;

  // While set, each datagram of the client's is answered at once by one of
  // ours, in a packet of its own.
  bool answers_datagrams = false;

  // When the client acknowledged the datagram sent last.
  std::optional<std::chrono::steady_clock::time_point> datagram_acked_at;

  // Sends a datagram now, in a packet of its own.
  void send_datagram() {
    ++unsent_datagrams_;
    datagram_acked_at.reset();
    flush();
  }

  // Sends a datagram from our address shaped as a 1-RTT packet to the
  // client's connection ID, which no key of the connection opens: what
  // anyone who knows the addresses can send, dropped or not.
  void send_junk() {
    std::array<std::uint8_t, 64> junk;
    gnutls_rnd(GNUTLS_RND_NONCE, junk.data(), junk.size());
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
    junk[0] = static_cast<std::uint8_t>(0x40 | (junk[0] & 0x3f));
    std::copy(dcid->data, dcid->data + dcid->datalen, junk.begin() + 1);
    std::error_code ignored;
    socket_.send_to(asio::buffer(junk), from_, 0, ignored);
  }

  // How many more streams the client lets us open.
  std::uint64_t bidi_streams_left() const { return conn_ ? ngtcp2_conn_get_streams_bidi_left(conn_) : 0; }
  std::uint64_t uni_streams_left() const { return conn_ ? ngtcp2_conn_get_streams_uni_left(conn_) : 0; }

  // Opens a stream and sends `data` on it with its end, one packet after
  // another; the second is held back until release_held(), and until then
  // no timer of ours runs, so that nothing is sent again in its place. The
  // client has the end ahead of a gap.
  void send_gapped_stream(bool bidi, std::vector<std::uint8_t> data) {
    std::int64_t id = -1;
    check(bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr),
          "open_stream");
    gapped_ = Gapped{id, std::move(data)};
    flush();
  }

  // Whether the stream of send_gapped_stream() is all written.
  bool gapped_written() const { return gapped_ && gapped_->end_written; }

  // Sends the packet held back, then a datagram, so that the client
  // acknowledges both at once.
  void release_held() {
    std::error_code ignored;
    if (!held_.empty()) socket_.send_to(asio::buffer(held_), from_, 0, ignored);
    held_.clear();
    send_datagram();
  }

  // The client moves, as behind a NAT that gave it another port: from now
  // on ngtcp2 is told that its packets come from another address, so it
  // validates that path, while what we send still reaches the client, which
  // sees no change.
  void rebind() { ++rebinds_; }

  // Sends what is due now (streams to open among it).
  void flush() {
    if (conn_) write(now());
  }

  // Asks the client to stop sending on every stream it opened (STOP_SENDING
  // with `code`, all in one packet where they fit).
  void stop_client_streams(std::uint64_t code) {
    for (auto id : client_streams_) ngtcp2_conn_shutdown_stream_read(conn_, 0, id, code);
    flush();
  }

  // Gives the client `bytes` more credit on every stream it opened, and on
  // the connection.
  void extend_credit(std::uint64_t bytes) {
    for (auto id : client_streams_) ngtcp2_conn_extend_max_stream_offset(conn_, id, bytes);
    ngtcp2_conn_extend_max_offset(conn_, bytes);
    flush();
  }

 private:
  static ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  static void check(int rv, const char* what) {
    if (rv < 0) throw std::runtime_error(std::string(what) + ": " + std::to_string(rv));
  }

  void make_credentials() {
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    check(gnutls_x509_privkey_init(&key), "privkey_init");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "privkey_generate");
    check(gnutls_x509_crt_init(&crt), "crt_init");
    const unsigned char serial = 1;
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, &serial, 1);
    gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 3600);
    gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
    check(gnutls_x509_crt_set_key(crt, key), "crt_set_key");
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "crt_sign");
    check(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
    check(gnutls_certificate_set_x509_key(credentials_, &crt, 1, key), "set_key");
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }

  // The length of the long-header packets that `data` starts with (RFC 9000,
  // 17.2): what is left of a datagram once the 1-RTT packets are lost.
  static std::size_t long_header_prefix(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    auto varint = [&](std::size_t& pos) -> std::uint64_t {
      if (pos >= size) return UINT64_MAX;
      std::size_t len = std::size_t{1} << (data[pos] >> 6);
      if (pos + len > size) return UINT64_MAX;
      std::uint64_t v = data[pos] & 0x3f;
      for (std::size_t i = 1; i < len; ++i) v = (v << 8) | data[pos + i];
      pos += len;
      return v;
    };
    while (at < size && (data[at] & 0x80)) {
      std::size_t pos = at + 5;
      if (pos >= size) return at;
      pos += 1 + data[pos];  // destination connection ID
      if (pos >= size) return at;
      pos += 1 + data[pos];  // source connection ID
      if ((data[at] & 0x30) == 0x00) {  // Initial: a token
        std::uint64_t token = varint(pos);
        if (token == UINT64_MAX || token > size - pos) return at;
        pos += token;
      }
      std::uint64_t length = varint(pos);
      if (length == UINT64_MAX || length > size - pos) return at;
      at = pos + length;
    }
    return at;
  }

  void receive() {
    socket_.async_receive_from(asio::buffer(rx_), from_, [this](std::error_code ec, std::size_t size) {
      if (ec) return;
      ++udp_in;
      if (notes_arrivals && size >= 1200) note_arrival();
      const bool lose_full_sized = loses_full_sized_in && size >= 1200;
      if (lose_full_sized) ++full_sized_lost;
      if (!drop && !drop_in && !lose_full_sized && size > 0 && !lost(lost_in_)) {
        if (delay.count() > 0) {
          travel(true, rx_.data(), size);
        } else {
          read(rx_.data(), size);
        }
      }
      receive();
    });
  }

  // The kernel's stamp of the packet just read: what the client sends in a
  // burst arrived in one even when this thread is late to read it.
  void note_arrival() {
    timespec stamp{};
    if (::ioctl(socket_.native_handle(), SIOCGSTAMPNS, &stamp) != 0) return;
    arrivals.push_back(std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
  }

  bool lost(unsigned& count) { return loses_one_in != 0 && ++count % loses_one_in == 0; }

  // A packet on the long path, inbound (to be read) or outbound (to be sent).
  struct Travelling {
    std::chrono::steady_clock::time_point arrives;
    bool inbound;
    std::vector<std::uint8_t> bytes;
  };

  void travel(bool inbound, const std::uint8_t* data, std::size_t size) {
    on_path_.push_back({std::chrono::steady_clock::now() + delay, inbound, {data, data + size}});
    if (on_path_.size() == 1) arm_path();
  }

  void arm_path() {
    path_timer_.expires_at(on_path_.front().arrives);
    path_timer_.async_wait([this](std::error_code ec) {
      if (ec) return;
      while (!on_path_.empty() && on_path_.front().arrives <= std::chrono::steady_clock::now()) {
        Travelling packet = std::move(on_path_.front());
        on_path_.pop_front();
        if (packet.inbound) {
          read(packet.bytes.data(), packet.bytes.size());
        } else {
          std::error_code ignored;
          socket_.send_to(asio::buffer(packet.bytes), from_, 0, ignored);
        }
      }
      if (!on_path_.empty()) arm_path();
    });
  }

  void read(const std::uint8_t* data, std::size_t size) {
    ngtcp2_tstamp ts = now();
    if (!conn_ && !accept(data, size, ts)) return;
    ngtcp2_path path = this->path();
    ngtcp2_pkt_info pi{};
    if (int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, size, ts); rv != 0) {
      if (rv == NGTCP2_ERR_DRAINING) {
        const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_);
        client_close = Close{ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION, ccerr.error_code};
      }
      return;
    }
    write(ts);
  }

  bool accept(const std::uint8_t* data, std::size_t size, ngtcp2_tstamp ts) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, size) != 0) return false;
    check(gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA),
          "gnutls_init");
    check(ngtcp2_crypto_gnutls_configure_server_session(session_), "configure_server_session");
    check(gnutls_priority_set_direct(session_,
                                     "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr),
          "priority");
    check(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_), "credentials_set");
    gnutls_datum_t alpn{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("h3")), 2};
    check(gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY), "alpn");

    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                         void*) {
      std::uint8_t id[NGTCP2_MAX_CIDLEN];
      gnutls_rnd(GNUTLS_RND_NONCE, id, cidlen);
      ngtcp2_cid_init(cid, id, cidlen);
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    callbacks.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t, void* self) {
      auto& peer = *static_cast<QuicPeer*>(self);
      ++peer.datagrams;
      if (peer.answers_datagrams) {
        ++peer.unsent_datagrams_;  // written once the packet is read
        peer.datagram_acked_at.reset();
      }
      return 0;
    };
    callbacks.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                                    const std::uint8_t*, std::size_t datalen, void* self, void*) {
      auto& peer = *static_cast<QuicPeer*>(self);
      peer.stream_bytes += datalen;
      if (!ngtcp2_conn_is_local_stream(conn, stream_id)) peer.client_streams_.insert(stream_id);
      if (peer.returns_credit) {
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
        ngtcp2_conn_extend_max_offset(conn, datalen);
      }
      return 0;
    };
    callbacks.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* self) {
      ++static_cast<QuicPeer*>(self)->streams_granted;
      return 0;
    };
    callbacks.ack_datagram = [](ngtcp2_conn*, std::uint64_t, void* self) {
      static_cast<QuicPeer*>(self)->datagram_acked_at = std::chrono::steady_clock::now();
      return 0;
    };
    callbacks.stream_reset = [](ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                                void* self, void*) {
      auto& peer = *static_cast<QuicPeer*>(self);
      if (ngtcp2_conn_is_local_stream(conn, stream_id)) {
        ++peer.bidi_refused;
        peer.refused_code = code;
      }
      return 0;
    };
    callbacks.path_validation = [](ngtcp2_conn*, std::uint32_t, const ngtcp2_path*, const ngtcp2_path*,
                                   ngtcp2_path_validation_result result, void* self) {
      if (result == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) ++static_cast<QuicPeer*>(self)->paths_validated;
      return 0;
    };
    callbacks.stream_close = [](ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* self,
                                void*) {
      auto& peer = *static_cast<QuicPeer*>(self);
      if (ngtcp2_conn_is_local_stream(conn, stream_id)) --peer.bidi_open;
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = ts;
    // The only place ngtcp2 tells what frames it sent.
    settings.qlog_write = [](void* self, std::uint32_t, const void* data, std::size_t len) {
      std::string_view event(static_cast<const char*>(data), len);
      if (event.find("transport:packet_sent") != std::string_view::npos &&
          event.find("\"frame_type\":\"reset_stream\"") != std::string_view::npos) {
        ++static_cast<QuicPeer*>(self)->resets_sent;
      }
    };
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    params.initial_max_streams_uni = max_streams_uni;
    params.initial_max_streams_bidi = 10;
    params.initial_max_stream_data_uni = max_stream_data_uni;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_data = max_data;
    params.max_idle_timeout = 60 * NGTCP2_SECONDS;
    params.max_datagram_frame_size = 65535;

    std::uint8_t scid_bytes[8];
    gnutls_rnd(GNUTLS_RND_NONCE, scid_bytes, sizeof scid_bytes);
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, scid_bytes, sizeof scid_bytes);
    ngtcp2_path path = this->path();
    check(ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params,
                                 nullptr, this),
          "server_new");
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ngtcp2_conn*>(ref->user_data); };
    conn_ref_.user_data = conn_;
    gnutls_session_set_ptr(session_, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
  }

  ngtcp2_path path() {
    local_ = socket_.local_endpoint();
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
    path.local.addrlen = local_.size();
    seen_from_ = from_;
    seen_from_.port(static_cast<std::uint16_t>(from_.port() + rebinds_));
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(seen_from_.data());
    path.remote.addrlen = seen_from_.size();
    return path;
  }

  void open_streams() {
    while (opens_bidi_streams && bidi_opened < bidi_streams_to_open && ngtcp2_conn_get_streams_bidi_left(conn_) > 0) {
      std::int64_t id = -1;
      if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) break;
      unwritten_.push_back(id);
      ++bidi_opened;
      ++bidi_open;
      bidi_unrefused_peak = std::max(bidi_unrefused_peak, bidi_opened - bidi_refused);
    }
  }

  // One packet: a datagram asked for, the gapped stream's next packet, or
  // the first bytes of as many newly opened streams as fit, then whatever
  // ngtcp2 has to send.
  ngtcp2_ssize write_one(ngtcp2_tstamp ts) {
    static const std::uint8_t kFrameStart = 0x40;
    ngtcp2_pkt_info pi{};
    gapped_packet_ = false;
    if (unsent_datagrams_ > 0) {
      ngtcp2_vec vec{const_cast<std::uint8_t*>(&kFrameStart), 1};
      int accepted = 0;
      ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, tx_.data(), tx_.size(), &accepted, 0, 0,
                                                   &vec, 1, ts);
      if (accepted || n < 0) --unsent_datagrams_;
      if (n != 0) return n;
    }
    if (gapped_ && !gapped_->end_written) {
      auto& g = *gapped_;
      ngtcp2_vec vec{g.data.data() + g.offset, g.data.size() - g.offset};
      ngtcp2_ssize consumed = -1;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, tx_.data(), tx_.size(), &consumed,
                                                 NGTCP2_WRITE_STREAM_FLAG_FIN, g.id, &vec, 1, ts);
      if (consumed >= 0) {
        g.offset += static_cast<std::size_t>(consumed);
        g.end_written = g.offset == g.data.size();
        gapped_packet_ = true;
      }
      if (n != 0) return n;
    }
    while (!unwritten_.empty()) {
      ngtcp2_vec vec{bidi_stream_bytes.data(), bidi_stream_bytes.size()};
      ngtcp2_ssize consumed = -1;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, tx_.data(), tx_.size(), &consumed,
                                                 NGTCP2_WRITE_STREAM_FLAG_MORE, unwritten_.front(), &vec, 1, ts);
      if (consumed > 0 || (n < 0 && n != NGTCP2_ERR_WRITE_MORE)) unwritten_.pop_front();
      if (n == NGTCP2_ERR_WRITE_MORE || n < 0) continue;
      return n;
    }
    return ngtcp2_conn_write_pkt(conn_, nullptr, &pi, tx_.data(), tx_.size(), ts);
  }

  void write(ngtcp2_tstamp ts) {
    open_streams();
    for (;;) {
      ngtcp2_ssize n = write_one(ts);
      if (n <= 0) break;
      auto size = static_cast<std::size_t>(n);
      if (withhold_1rtt) size = long_header_prefix(tx_.data(), size);
      if (gapped_packet_ && gapped_->packets++ == 1) {
        held_.assign(tx_.data(), tx_.data() + size);
        continue;
      }
      if (drop || size == 0 || lost(lost_out_)) continue;
      if (delay.count() > 0) {
        travel(false, tx_.data(), size);
        continue;
      }
      std::error_code ignored;
      socket_.send_to(asio::buffer(tx_.data(), size), from_, 0, ignored);
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm();
  }

  void arm() {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (!held_.empty()) {
      timer_.cancel();
      return;
    }
    if (expiry == UINT64_MAX) return;
    ngtcp2_tstamp ts = now();
    timer_.expires_after(std::chrono::nanoseconds(expiry > ts ? expiry - ts : 0));
    timer_.async_wait([this](std::error_code ec) {
      if (ec) return;
      ngtcp2_tstamp ts = now();
      if (ngtcp2_conn_handle_expiry(conn_, ts) != 0) return;
      write(ts);
    });
  }

  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer path_timer_;
  std::deque<Travelling> on_path_;
  unsigned lost_in_ = 0, lost_out_ = 0;
  asio::ip::udp::endpoint from_, local_;
  asio::ip::udp::endpoint seen_from_;  // from_ as ngtcp2 is told of it
  unsigned rebinds_ = 0;
  std::array<std::uint8_t, 65536> rx_{};
  std::array<std::uint8_t, 1500> tx_{};
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::deque<std::int64_t> unwritten_;  // opened, their bytes not yet written
  struct Gapped {
    std::int64_t id;
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
    bool end_written = false;
    int packets = 0;
  };
  std::optional<Gapped> gapped_;
  bool gapped_packet_ = false;  // the packet just written carries the gapped stream
  std::vector<std::uint8_t> held_;
  int unsent_datagrams_ = 0;
  std::set<std::int64_t> client_streams_;
};

}  // namespace weft_common::test_support
