// The outgoing datagram queue of a connection: bounded in bytes, the oldest
// dropped and counted when full, emptied and closed when the connection ends.
// No peer is needed: before the handshake every datagram stays queued.
// Then, against a peer: what it hears of a connection whose io_context shuts
// down, how a connection that sends only datagrams gets over a lost window,
// datagrams before the handshake is confirmed and beyond what a packet
// holds, voice on a long path whose losses cut the window to its floor,
// the lost answers to a path validation with the window at its floor (also
// after many clean ones), the streams a peer may hold open with the credit
// those answers cost, a bulk transfer's pacing after seconds of voice, the
// ACK of a packet read before our pacing time, a stream waiting for credit,
// a peer that opens streams without end, streams stopped while their
// end had arrived ahead of a gap, and the peer's stops of our streams.
#include "quic/connection.hpp"

#include <gtest/gtest.h>

#include "h3/bi_streams.hpp"
#include "test_support/quic_peer.hpp"
#include "tls.hpp"

namespace weft_common::quic {
namespace {

std::shared_ptr<Connection> unstarted(asio::io_context& io, std::size_t send_buffer) {
  TransportConfig config;
  config.datagram_send_buffer = send_buffer;
  auto created = Connection::create(io.get_executor(), "localhost",
                                    asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9),
                                    tls::tls_client_config({"h3"}, true, true), config);
  EXPECT_TRUE(created);
  return created ? *created : nullptr;
}

TEST(DatagramSendQueue, DropsTheOldestAndCountsThemWhenFull) {
  asio::io_context io;
  auto connection = unstarted(io, 1000);
  ASSERT_TRUE(connection);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(connection->send_datagram(Bytes(100, static_cast<std::uint8_t>(i))));
  EXPECT_EQ(connection->datagram_send_buffered(), 1000u);
  EXPECT_EQ(connection->stats().datagrams_send_dropped, 15u);

  // One datagram over the bound is kept alone; all before it go.
  ASSERT_TRUE(connection->send_datagram(Bytes(1500, 0xAA)));
  EXPECT_EQ(connection->datagram_send_buffered(), 1500u);
  EXPECT_EQ(connection->stats().datagrams_send_dropped, 25u);
}

TEST(DatagramSendQueue, RefusesAndHoldsNothingOnceClosed) {
  asio::io_context io;
  auto connection = unstarted(io, 1000);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send_datagram(Bytes(100, 1)));
  connection->close(0, "");
  io.run();
  EXPECT_EQ(connection->datagram_send_buffered(), 0u);
  auto sent = connection->send_datagram(Bytes(100, 2));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SendDatagramError::ConnectionLost);
  EXPECT_EQ(connection->datagram_send_buffered(), 0u);
  EXPECT_EQ(connection->stats().datagrams_send_dropped, 0u);
}

Task<void> handshake(std::shared_ptr<Connection> connection) { (void)co_await connection->handshake(); }

// The task that holds the connection never runs again, so only the
// io_context's shutdown can tell the peer before its idle timeout.
TEST(ConnectionEnd, AConnectionOpenWhenItsIoContextShutsDownTellsThePeer) {
  asio::io_context peer_io;
  asio::ip::udp::socket peer(peer_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto io = std::make_unique<asio::io_context>();
  auto created = Connection::create(io->get_executor(), "localhost", peer.local_endpoint(),
                                    tls::tls_client_config({"h3"}, true, true));
  ASSERT_TRUE(created);
  auto connection = *created;
  asio::co_spawn(*io, handshake(connection), asio::detached);
  // Until the first Initial is out; then nothing runs that could send more.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (peer.available() == 0 && std::chrono::steady_clock::now() < end) io->run_one_for(std::chrono::milliseconds(10));
  ASSERT_GT(peer.available(), 0u);
  std::vector<std::uint8_t> packet(65536);
  while (peer.available() > 0) peer.receive(asio::buffer(packet));

  io.reset();
  ASSERT_GT(peer.available(), 0u);
  auto size = peer.receive(asio::buffer(packet));
  EXPECT_EQ(packet[0] & 0x80, 0x80);  // a long header: the handshake is not done
  EXPECT_GT(size, 0u);
  EXPECT_TRUE(connection->close_reason());
}

template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::nanoseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs until neither side has anything to do now and the peer has had every
// UDP datagram the client sent: its setting for inbound packets (drop_in)
// has met all of them, and none waits unread in its socket.
bool settle(asio::io_context& io, const test_support::QuicPeer& peer, const Connection& connection) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (io.poll() > 0 || peer.udp_in != connection.stats().udp_tx_datagrams) {
    if (std::chrono::steady_clock::now() > end) return false;
  }
  return true;
}

std::shared_ptr<Connection> connect_to(asio::io_context& io, const test_support::QuicPeer& peer,
                                       TransportConfig config = {}) {
  config.idle_timeout = std::chrono::seconds(15);
  auto created = Connection::create(io.get_executor(), "localhost", peer.endpoint(),
                                    tls::tls_client_config({"h3"}, true, true), config);
  EXPECT_TRUE(created);
  return created ? *created : nullptr;
}

// After the handshake, `datagrams` of 1000 bytes, then `bytes` (if any) on
// a stream held open, as the HTTP/3 control stream is.
Task<void> open_and_send(std::shared_ptr<Connection> connection, std::size_t bytes, int datagrams,
                         std::optional<SendStream>& held, bool& handshaken) {
  if (!co_await connection->handshake()) co_return;
  handshaken = true;
  for (int i = 0; i < datagrams; ++i) (void)connection->send_datagram(Bytes(1000, static_cast<std::uint8_t>(i)));
  if (bytes == 0) co_return;
  auto stream = co_await connection->open_uni();
  if (!stream || !co_await stream->write_all(Bytes(bytes, 0x00))) co_return;
  held = std::move(*stream);
}

// Connected, with `bytes` written on a stream held open, and what the peer
// could take of them acknowledged: from here on only what the test sends is
// in flight. Null on failure.
std::shared_ptr<Connection> with_a_stream(asio::io_context& io, const test_support::QuicPeer& peer, std::size_t bytes,
                                          std::optional<SendStream>& stream, const TransportConfig& config = {}) {
  auto connection = connect_to(io, peer, config);
  if (!connection) return nullptr;
  bool handshaken = false;
  asio::co_spawn(io, open_and_send(connection, bytes, 0, stream, handshaken), asio::detached);
  if (!run_until(io, [&] { return stream && peer.stream_bytes > 0; }, std::chrono::seconds(20))) return nullptr;
  io.run_for(std::chrono::milliseconds(300));
  return connection;
}

// Keeps the datagram queue full until `done`, the connection ends or a
// minute has passed; false when a datagram was refused.
template <class Done>
bool saturate_until(asio::io_context& io, Connection& connection, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && !connection.close_reason() && std::chrono::steady_clock::now() < end) {
    while (connection.datagram_send_buffered() < 100'000) {
      if (!connection.send_datagram(Bytes(1000, 1))) return false;
    }
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool sends_again_and_empties_its_queue(asio::io_context& io, const test_support::QuicPeer& peer,
                                       const std::shared_ptr<Connection>& connection) {
  const auto heard = peer.datagrams;
  EXPECT_TRUE(run_until(io, [&] { return peer.datagrams > heard || connection->close_reason(); },
                        std::chrono::seconds(60)));
  EXPECT_FALSE(connection->close_reason()) << connection->close_reason()->to_string();
  EXPECT_TRUE(run_until(io, [&] { return connection->datagram_send_buffered() == 0 || connection->close_reason(); },
                        std::chrono::seconds(60)));
  EXPECT_FALSE(connection->close_reason());
  return !::testing::Test::HasFailure();
}

// A window of packets that carry only datagrams, lost with their ACKs:
// unless a loss timer is armed for them, nothing is sent again until the
// idle timeout. Keeping it armed must take nothing from the peer: neither
// stream nor connection credit, which a peer may never return.
struct Credit {
  const char* name;
  std::uint64_t max_data;
  std::uint64_t max_stream_data;
  std::size_t stream_bytes;  // written on a stream the peer never credits again
};

class LostWindow : public ::testing::TestWithParam<Credit> {};

TEST_P(LostWindow, ADatagramSenderWhoseWholeWindowIsLostSendsAgainWhenTheNetworkIsBack) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.max_data = GetParam().max_data;
  peer.max_stream_data_uni = GetParam().max_stream_data;
  peer.returns_credit = false;
  std::optional<SendStream> stream;
  auto connection = with_a_stream(io, peer, GetParam().stream_bytes, stream);
  ASSERT_TRUE(connection);

  peer.drop = true;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(connection->send_datagram(Bytes(1000, static_cast<std::uint8_t>(i))));
  io.run_for(std::chrono::seconds(1));
  EXPECT_GT(connection->datagram_send_buffered(), 0u);  // the window is full

  peer.drop = false;
  EXPECT_TRUE(sends_again_and_empties_its_queue(io, peer, connection));
  // What a room's statistics show of it.
  const auto stats = connection->stats();
  EXPECT_GT(stats.lost_packets, 0u);
  EXPECT_GT(stats.congestion_events, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Credit, LostWindow,
    ::testing::Values(Credit{"Plenty", 1 << 24, 1 << 20, 1},
                      // Another stream took all the connection's credit.
                      Credit{"ConnectionCreditUsedUp", 4000, 1 << 20, 6000},
                      // The stream's credit is spent, as on a control stream the peer reads only up to SETTINGS.
                      Credit{"StreamCreditUsedUp", 1 << 24, 1024, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

Task<void> await_confirmation(std::shared_ptr<Connection> connection, bool& done) {
  auto confirmed = co_await connection->confirmed();
  done = confirmed.has_value();
}

// Before the handshake is confirmed ngtcp2 arms no loss timer for 1-RTT
// packets, and a server may never confirm it: datagrams wait. Here the
// peer's HANDSHAKE_DONE is lost for a while, with every other 1-RTT packet
// of its: nothing goes until it comes, then all that was queued.
TEST(LossDetection, DatagramsWaitUntilThePeerConfirmsTheHandshake) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.withhold_1rtt = true;
  auto connection = connect_to(io, peer);
  ASSERT_TRUE(connection);
  std::optional<SendStream> stream;
  bool handshaken = false;
  bool confirmed = false;
  asio::co_spawn(io, open_and_send(connection, 0, 200, stream, handshaken), asio::detached);
  asio::co_spawn(io, await_confirmation(connection, confirmed), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return handshaken; }, std::chrono::seconds(20)));
  io.run_for(std::chrono::seconds(2));
  EXPECT_FALSE(confirmed);
  EXPECT_EQ(peer.datagrams, 0u);

  peer.withhold_1rtt = false;
  EXPECT_TRUE(run_until(io, [&] { return confirmed || connection->close_reason(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(sends_again_and_empties_its_queue(io, peer, connection));
}

// ngtcp2 keeps the loss timer armed for datagrams itself (LostWindow shows
// it): a sender that saturates the path adds no frames for it, neither
// stream credit for the peer nor a byte on any stream.
TEST(LossDetection, ASaturatingSenderAddsNoFramesForItsLossTimer) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  std::optional<SendStream> stream;
  auto connection = with_a_stream(io, peer, 1, stream);
  ASSERT_TRUE(connection);
  const auto granted = peer.streams_granted;

  // The queue kept full until the peer has had a thousand datagrams.
  ASSERT_TRUE(saturate_until(io, *connection, [&] { return peer.datagrams >= 1000; }));
  EXPECT_FALSE(connection->close_reason());
  EXPECT_GE(peer.datagrams, 1000u);
  EXPECT_EQ(peer.stream_bytes, 1u);
  EXPECT_EQ(peer.streams_granted, granted);
}

// A datagram that no packet can hold (queued before the handshake told the
// limit, or before the peer moved us to a longer connection ID) is dropped
// and counted; what was queued after it goes, stream data too.
TEST(DatagramSize, ADatagramNoPacketCanHoldIsDroppedAndHoldsUpNothing) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  auto connection = connect_to(io, peer);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send_datagram(Bytes(1300, 1)));
  std::optional<SendStream> stream;
  bool handshaken = false;
  asio::co_spawn(io, open_and_send(connection, 100, 5, stream, handshaken), asio::detached);
  EXPECT_TRUE(run_until(io, [&] { return peer.datagrams == 5 && peer.stream_bytes == 100; },
                        std::chrono::seconds(20)));
  EXPECT_EQ(connection->stats().datagrams_send_dropped, 1u);
  EXPECT_EQ(connection->datagram_send_buffered(), 0u);
  ASSERT_TRUE(connection->max_datagram_size());
  EXPECT_LT(*connection->max_datagram_size(), 1300u);
}

// Voice every 20 ms on a path of 300 ms each way that loses every other
// packet until the window is at its floor of two packets. The pacing delay
// of a packet is then longer than the time between two of voice, and the
// ACK delay a long one: neither may move the connection's time ahead of the
// real one, from which every timer of it would run late. Once the path
// loses nothing more, voice flows again within a few round trips.
TEST(LongPath, VoiceFlowsAgainSoonAfterLossesCutTheWindowToItsFloor) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.delay = std::chrono::milliseconds(300);
  std::optional<SendStream> stream;
  auto connection = with_a_stream(io, peer, 1, stream);
  ASSERT_TRUE(connection);

  bool ahead = false;
  std::uint64_t least_cwnd = UINT64_MAX;
  auto voice = [&, next = std::chrono::steady_clock::now()](std::chrono::milliseconds span) mutable {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end && !connection->close_reason()) {
      for (; next <= std::chrono::steady_clock::now(); next += std::chrono::milliseconds(20)) {
        ASSERT_TRUE(connection->send_datagram(Bytes(120, 7)));
      }
      io.run_one_until(next);
      if (connection->transport_time() > std::chrono::steady_clock::now()) ahead = true;
      least_cwnd = std::min(least_cwnd, connection->stats().cwnd);
    }
  };
  voice(std::chrono::seconds(2));
  peer.loses_one_in = 2;
  voice(std::chrono::seconds(6));
  ASSERT_FALSE(connection->close_reason()) << connection->close_reason()->to_string();
  EXPECT_EQ(least_cwnd, 2400u);

  peer.loses_one_in = 0;
  voice(std::chrono::seconds(3));
  // From here on, two seconds of voice reach the peer in two seconds.
  const auto heard = peer.datagrams;
  voice(std::chrono::seconds(2));
  EXPECT_FALSE(connection->close_reason());
  EXPECT_GE(peer.datagrams - heard, 90u);
  EXPECT_FALSE(ahead);
}

// A call's voice: a datagram of 120 bytes every 20 ms, the io_context run
// in between. What was not said during a pause is not sent after it.
class Voice {
 public:
  Voice(asio::io_context& io, Connection& connection) : io_(io), connection_(connection) {}

  // Speaks until `done`, the connection ends or `limit` has passed; false
  // unless `done`.
  template <class Done>
  bool speak_until(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end || connection_.close_reason()) return false;
      for (; next_ <= std::chrono::steady_clock::now(); next_ += std::chrono::milliseconds(20)) {
        if (!connection_.send_datagram(Bytes(120, 7))) return false;
      }
      io_.run_one_until(std::min(next_, end));
    }
    return true;
  }
  void speak(std::chrono::milliseconds span) { speak_until([] { return false; }, span); }

  // Says nothing until `done` or `limit` has passed; false unless `done`.
  template <class Done>
  bool pause_until(Done done, std::chrono::milliseconds limit) {
    const bool met = run_until(io_, done, limit);
    next_ = std::chrono::steady_clock::now();
    return met;
  }

 private:
  asio::io_context& io_;
  Connection& connection_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};

// The client's NAT gives it another port `times` times, each validated by
// the peer on a path that loses nothing. The speaker says a word from each
// new port and pauses, so that the answers go alone, two or more at once:
// each time, a grant or its refusal.
bool rebind_cleanly(test_support::QuicPeer& peer, Voice& voice, std::uint64_t times) {
  const auto validated = peer.paths_validated;
  for (std::uint64_t i = 1; i <= times; ++i) {
    peer.rebind();
    voice.speak(std::chrono::milliseconds(20));
    if (!voice.pause_until([&] { return peer.paths_validated == validated + i; }, std::chrono::seconds(10))) {
      return false;
    }
  }
  return true;
}

// The client's NAT gives it another port while the window is at its floor
// of two packets, and the new path loses full-sized packets for a while:
// the server validates the new address, and every answer, padded to 1200
// bytes, is lost. The speaker pauses after a word, so the answers go
// alone, and the server asks twice before the speaker goes on. ngtcp2 arms
// no loss timer for a packet whose only frame to be acknowledged is a
// PATH_RESPONSE (see the header): the lost answers fill the window, and
// unless a packet that arms it follows them, nothing but ACKs goes out
// again, the path clear or not. Voice flows within a few round trips of
// the path clearing. So it does after many clean rebindings first, each
// answered the same way: the mend lasts the connection's whole life.
struct Rebindings {
  const char* name;
  std::uint64_t clean;  // validated on a path that loses nothing, before the lossy one
};

void PrintTo(const Rebindings& rebindings, std::ostream* out) { *out << rebindings.name; }

class PathValidation : public ::testing::TestWithParam<Rebindings> {};

TEST_P(PathValidation, VoiceFlowsSoonAfterThePathLosingTheAnswersToARebindingClears) {
  using std::chrono::milliseconds;
  const std::uint64_t clean = GetParam().clean;
  asio::io_context io;
  test_support::QuicPeer peer(io);
  // The clean ones on a short path, so that they take little time.
  peer.delay = clean > 0 ? milliseconds(0) : milliseconds(45);
  std::optional<SendStream> stream;
  auto connection = with_a_stream(io, peer, 1, stream);
  ASSERT_TRUE(connection);
  Voice voice(io, *connection);
  ASSERT_TRUE(rebind_cleanly(peer, voice, clean));
  // At least one grant for each, where 100 were once all a connection got.
  const auto before = connection->stats();
  EXPECT_GE(before.path_response_grants, clean);
  peer.delay = milliseconds(45);
  voice.speak(milliseconds(1000));
  peer.loses_one_in = 2;
  ASSERT_TRUE(voice.speak_until([&] { return connection->stats().cwnd == 2400; }, milliseconds(20000)));
  peer.loses_one_in = 0;
  voice.speak(milliseconds(300));  // what the lossy path took is declared lost
  voice.pause_until([] { return false; }, milliseconds(300));

  peer.loses_full_sized_in = true;
  peer.rebind();
  voice.speak(milliseconds(20));  // a word from the new port
  // Two rounds of two PATH_CHALLENGEs, every answer lost.
  EXPECT_TRUE(voice.pause_until([&] { return peer.full_sized_lost >= 4; }, milliseconds(10000)));
  voice.speak(milliseconds(1000));  // the path still loses them
  ASSERT_FALSE(connection->close_reason()) << connection->close_reason()->to_string();

  peer.loses_full_sized_in = false;
  voice.speak(milliseconds(500));
  // From here on, two seconds of voice reach the peer in two seconds.
  const auto heard = peer.datagrams;
  voice.speak(milliseconds(2000));
  EXPECT_GE(peer.datagrams - heard, 90u);
  // The server has the new path.
  EXPECT_TRUE(voice.speak_until([&] { return peer.paths_validated == clean + 1; }, milliseconds(10000)));
  const auto after = connection->stats();
  EXPECT_GT(after.path_response_grants, before.path_response_grants);
  EXPECT_EQ(after.path_response_grants_refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rebindings, PathValidation,
                         ::testing::Values(Rebindings{"First", 0}, Rebindings{"After160Clean", 160}),
                         [](const auto& info) { return std::string(info.param.name); });

// Grants for answers are credit that cannot be taken back, and a peer may
// bank them: what it may hold open at once is bounded instead (see the
// header). Here the peer may hold two bidirectional streams, and no stopped
// one of them open. While it holds both, the client refuses every grant;
// one that holds none has them, and opening them all at once ends the
// connection.
struct Holding {
  const char* name;
  bool holds;  // the peer holds all the streams it may while the client rebinds
};

void PrintTo(const Holding& holding, std::ostream* out) { *out << holding.name; }

class AnswerGrants : public ::testing::TestWithParam<Holding> {};

TEST_P(AnswerGrants, APeerHoldsNoMoreStreamsOpenThanItsOwnCreditAllows) {
  const bool holds = GetParam().holds;
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.opens_bidi_streams = holds;
  TransportConfig config;
  config.max_concurrent_bidi_streams = 2;
  config.max_stopped_streams = 0;
  std::optional<SendStream> stream;
  auto connection = with_a_stream(io, peer, 1, stream, config);
  ASSERT_TRUE(connection);
  asio::co_spawn(io, h3::reject_all_bidi_streams(connection, 0), asio::detached);
  Voice voice(io, *connection);
  ASSERT_TRUE(rebind_cleanly(peer, voice, 5));
  const auto stats = connection->stats();
  EXPECT_EQ(peer.bidi_opened, holds ? 2u : 0u);
  if (holds) {
    EXPECT_EQ(stats.path_response_grants, 0u);
    EXPECT_GE(stats.path_response_grants_refused, 5u);
    EXPECT_FALSE(connection->close_reason());
    return;
  }
  EXPECT_GE(stats.path_response_grants, 5u);
  EXPECT_EQ(stats.path_response_grants_refused, 0u);

  peer.opens_bidi_streams = true;
  peer.flush();
  ASSERT_TRUE(run_until(io, [&] { return connection->close_reason().has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(peer.bidi_opened, 2 + stats.path_response_grants);
  const auto reason = *connection->close_reason();
  EXPECT_EQ(reason.kind, ConnectionError::Kind::ApplicationError);
  EXPECT_EQ(reason.code, 0x107u);  // H3_EXCESSIVE_LOAD
  EXPECT_EQ(reason.to_string(), "too many streams held open by the peer");
  // HTTP/3's code, so no TLS alert, though it lies where transport codes
  // carry one; the peer has it in an application close.
  EXPECT_FALSE(reason.is_tls_alert());
  ASSERT_TRUE(run_until(io, [&] { return peer.client_close.has_value(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(peer.client_close->application);
  EXPECT_EQ(peer.client_close->code, 0x107u);
}

INSTANTIATE_TEST_SUITE_P(Holdings, AnswerGrants,
                         ::testing::Values(Holding{"HoldingAllItMay", true}, Holding{"HoldingNone", false}),
                         [](const auto& info) { return std::string(info.param.name); });

Task<void> write_all(SendStream& stream, std::size_t bytes, bool& written) {
  written = (co_await stream.write_all(Bytes(bytes, 1))).has_value();
}

// A bulk transfer on a path whose delay grows as a queue on it fills, and
// that loses nothing: HyStart++ leaves slow start, setting the threshold
// without cutting the window, which is no congestion event. (A lost window
// counts: see LostWindow.)
TEST(CongestionEvents, ABulkTransferWithoutLossCountsNone) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.delay = std::chrono::milliseconds(10);
  peer.max_stream_data_uni = 1 << 24;
  peer.max_data = 1 << 26;
  std::optional<SendStream> stream;
  auto connection = with_a_stream(io, peer, 1, stream);
  ASSERT_TRUE(connection);
  bool written = false;
  asio::co_spawn(io, write_all(*stream, 3'000'000, written), asio::detached);
  // The delay grows by a millisecond every 10 ms, up to 100 ms.
  ASSERT_TRUE(run_until(io, [&, next = std::chrono::steady_clock::now()]() mutable {
    for (; next <= std::chrono::steady_clock::now(); next += std::chrono::milliseconds(10)) {
      peer.delay = std::min(peer.delay + std::chrono::milliseconds(1), std::chrono::milliseconds(100));
    }
    return peer.stream_bytes == 3'000'001;
  }, std::chrono::seconds(60)));
  EXPECT_TRUE(written);
  const auto stats = connection->stats();
  ASSERT_EQ(stats.lost_packets, 0u);
  EXPECT_EQ(stats.congestion_events, 0u);
}

// The most of `arrivals` within any `window`.
std::size_t busiest(std::vector<std::chrono::nanoseconds> arrivals, std::chrono::nanoseconds window) {
  std::sort(arrivals.begin(), arrivals.end());
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; last < arrivals.size(); ++last) {
    while (arrivals[last] - arrivals[first] >= window) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

Task<void> open_stream(std::shared_ptr<Connection> connection, std::optional<SendStream>& opened) {
  if (!co_await connection->handshake()) co_return;
  auto stream = co_await connection->open_uni();
  if (stream) opened = std::move(*stream);
}

// A megabyte on a stream, on a path of 20 ms each way, after `voice` of
// datagrams every 20 ms (which go on until it is all there): how many
// full-size packets of it reach the peer in its busiest 5 ms.
std::size_t busiest_5ms_of_a_transfer(std::chrono::seconds voice) {
  constexpr std::size_t kBytes = 1'000'000;
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.delay = std::chrono::milliseconds(20);
  peer.max_stream_data_uni = 1 << 24;
  peer.max_data = 1 << 26;
  auto connection = connect_to(io, peer);
  if (!connection) return 0;
  std::optional<SendStream> stream;
  asio::co_spawn(io, open_stream(connection, stream), asio::detached);
  EXPECT_TRUE(run_until(io, [&] { return stream.has_value() || connection->close_reason(); }, std::chrono::seconds(20)));
  if (!stream) return 0;

  bool written = false;
  auto next = std::chrono::steady_clock::now();
  auto talk_until = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + voice + std::chrono::seconds(30);
    while (!done() && !connection->close_reason() && std::chrono::steady_clock::now() < end) {
      if (voice.count() > 0) {
        for (; next <= std::chrono::steady_clock::now(); next += std::chrono::milliseconds(20)) {
          EXPECT_TRUE(connection->send_datagram(Bytes(120, 7)));
        }
      }
      io.run_one_for(std::chrono::milliseconds(2));
    }
    return done();
  };
  const auto quiet = std::chrono::steady_clock::now() + voice;
  EXPECT_TRUE(talk_until([&] { return std::chrono::steady_clock::now() >= quiet; }));
  peer.notes_arrivals = true;
  asio::co_spawn(io, write_all(*stream, kBytes, written), asio::detached);
  EXPECT_TRUE(talk_until([&] { return peer.stream_bytes == kBytes; }));
  EXPECT_TRUE(written);
  EXPECT_FALSE(connection->close_reason());
  return busiest(peer.arrivals, std::chrono::milliseconds(5));
}

// ngtcp2 spaces a window's packets over the RTT, a burst of its send
// quantum (64 KiB: 54 packets) at a time, unless it takes its pacing timer
// for having fired late: it then takes the lateness off the next waits. A
// connection that sends voice lets that time pass again and again on
// purpose; were it booked, a transfer later in a call would go out as fast
// as the ACKs open the window, hundreds of packets in a few milliseconds.
// Here it peaks as a fresh connection's does (two bursts in 5 ms), give or
// take two: a wake for the pacing time that comes late while data waits
// (a busy machine) is made up for, one burst sooner.
TEST(Pacing, ABulkTransferAfterSecondsOfVoiceIsPacedAsOnAFreshConnection) {
  const std::size_t fresh = busiest_5ms_of_a_transfer(std::chrono::seconds(0));
  const std::size_t after_voice = busiest_5ms_of_a_transfer(std::chrono::seconds(5));
  ASSERT_GT(fresh, 0u);
  EXPECT_LE(after_voice, fresh + 2 * 54) << "fresh: " << fresh;
}

// The ACK of a lone packet is held for a second one or our deadline (see
// FlowControl), a packet read just after one of ours was sent too. Its
// pacing time is then still ahead, ngtcp2's earliest timer, which hides the
// ACK timer of what was read: the connection wakes for the pacing time and
// must see the ACK timer there for what it is. Here the peer answers a
// datagram at once, on a path whose round trip was 300 ms until then: the
// client's pacing time comes about 12 ms after its datagram, before the
// peer's ACK of it (25 ms on; the ACK timer is known by when the packets
// read last arrived), ngtcp2's ACK timer an eighth of the RTT (about 37 ms)
// after the answer, our deadline 249 ms.
TEST(Acknowledgements, AnAckForAPacketReadBeforeOurPacingTimeIsHeldAsAnyOther) {
  using std::chrono::milliseconds;
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.delay = milliseconds(150);
  TransportConfig config;
  config.max_ack_delay = milliseconds(250);
  auto connection = connect_to(io, peer, config);
  ASSERT_TRUE(connection);
  std::optional<SendStream> none;
  bool handshaken = false;
  asio::co_spawn(io, open_and_send(connection, 0, 0, none, handshaken), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return handshaken; }, std::chrono::seconds(20)));
  // Until nothing has crossed the path for a round trip and our deadline,
  // and then some: a packet read in between would be the one last read.
  auto crossed = [&] {
    const auto stats = connection->stats();
    return stats.udp_tx_datagrams + stats.udp_rx_datagrams;
  };
  ASSERT_TRUE(run_until(io, [&, last = crossed(), since = std::chrono::steady_clock::now()]() mutable {
    if (crossed() != last) {
      last = crossed();
      since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - since >= milliseconds(800);
  }, std::chrono::seconds(30)));
  ASSERT_FALSE(connection->close_reason());

  // A packet paced for about 12 ms: ngtcp2 (1.11) paces by size times
  // 0.8 RTT / cwnd, and some 40 bytes of it are not the datagram's.
  const auto stats = connection->stats();
  const double pacing_per_byte = 0.8 * static_cast<double>(stats.rtt_ns) / static_cast<double>(stats.cwnd);
  const auto size = static_cast<std::size_t>(std::clamp(12e6 / pacing_per_byte - 40, 1.0, 1000.0));
  peer.delay = milliseconds(0);
  peer.answers_datagrams = true;
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(connection->send_datagram(Bytes(size, 1)));
  ASSERT_TRUE(run_until(io, [&] { return peer.datagram_acked_at.has_value(); }, std::chrono::seconds(20)));
  EXPECT_GE(*peer.datagram_acked_at - sent, milliseconds(200))
      << "RTT " << stats.rtt_ns << " ns, cwnd " << stats.cwnd << ", datagram " << size;
  EXPECT_FALSE(connection->close_reason());
}

// A stream that waits for the peer's credit is set aside: it is no data to
// send, so the ACK of a lone packet is held for a second one (almost the
// 25 ms the peer allows for), as on an idle connection, rather than sent
// after an eighth of the RTT. The stream sends the rest once credit comes.
TEST(FlowControl, AStreamWaitingForCreditLeavesAcknowledgementsHeldAndSendsTheRestWithTheCredit) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.max_stream_data_uni = 1024;
  peer.returns_credit = false;
  std::optional<SendStream> stream;
  auto connection = with_a_stream(io, peer, 3000, stream);
  ASSERT_TRUE(connection);
  EXPECT_EQ(peer.stream_bytes, 1024u);

  const auto sent = std::chrono::steady_clock::now();
  peer.send_datagram();
  ASSERT_TRUE(run_until(io, [&] { return peer.datagram_acked_at.has_value(); }, std::chrono::seconds(20)));
  EXPECT_GE(*peer.datagram_acked_at - sent, std::chrono::milliseconds(20));

  peer.extend_credit(4000);
  EXPECT_TRUE(run_until(io, [&] { return peer.stream_bytes == 3000; }, std::chrono::seconds(20)));
  EXPECT_FALSE(connection->close_reason());
}

Task<void> open_bidi(std::shared_ptr<Connection> connection, std::optional<BidiStream>& opened) {
  if (!co_await connection->handshake()) co_return;
  auto stream = co_await connection->open_bi();
  if (stream) opened = std::move(*stream);
}

// The peer answers our STOP_SENDING with a RESET_STREAM, as QUIC has it:
// our reading is over, our sending is not. What we write after, and the
// end, reach the peer.
TEST(StoppedReading, WhatWeSendOnAStreamWhoseReadingWeStoppedStillReachesThePeer) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  auto connection = connect_to(io, peer);
  ASSERT_TRUE(connection);
  std::optional<BidiStream> stream;
  asio::co_spawn(io, open_bidi(connection, stream), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return stream.has_value(); }, std::chrono::seconds(20)));
  bool written = false;
  asio::co_spawn(io, write_all(stream->send, 1, written), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return peer.stream_bytes == 1; }, std::chrono::seconds(20)));

  stream->recv.stop(7);
  ASSERT_TRUE(run_until(io, [&] { return peer.resets_sent == 1; }, std::chrono::seconds(20)));
  // Packets arrive in order here: once the client acknowledges a datagram
  // sent after the reset, it has read the reset too.
  peer.send_datagram();
  ASSERT_TRUE(run_until(io, [&] { return peer.datagram_acked_at.has_value(); }, std::chrono::seconds(20)));

  written = false;
  asio::co_spawn(io, write_all(stream->send, 3, written), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return written; }, std::chrono::seconds(5)));
  ASSERT_TRUE(stream->send.finish());
  EXPECT_TRUE(run_until(io, [&] { return peer.stream_bytes == 4; }, std::chrono::seconds(20)));
  EXPECT_FALSE(connection->close_reason());
}

// What waits on a stream of ours when the peer stops it: the stream's
// stop, the end of our sending (as a watcher of a finished stream awaits
// it) and, for a writer with more queued than the peer will ever credit, a
// write waiting for room. Each write fails from then on.
struct StopWaiters {
  std::optional<StreamError> stopped;
  bool done = false;
  std::optional<Expected<void, StreamError>> write;
};

Task<void> await_stop(SendStream& stream, StopWaiters& waiters) { waiters.stopped = co_await stream.stopped(); }

Task<void> await_send_done(std::shared_ptr<Connection> connection, std::int64_t id, StopWaiters& waiters) {
  co_await connection->send_stream_done(id);
  waiters.done = true;
}

Task<void> await_write(SendStream& stream, std::size_t bytes, StopWaiters& waiters) {
  waiters.write = co_await stream.write_all(Bytes(bytes, 1));
}

Task<void> open_stream(std::shared_ptr<Connection> connection, bool bidi, std::optional<SendStream>& opened) {
  if (!co_await connection->handshake()) co_return;
  if (bidi) {
    auto stream = co_await connection->open_bi();
    if (stream) opened = std::move(stream->send);
  } else {
    auto stream = co_await connection->open_uni();
    if (stream) opened = std::move(*stream);
  }
}

bool is_stop(const StreamError& error, std::uint64_t code) {
  return error.kind == StreamError::Kind::Stopped && error.code == code;
}

struct StopCase {
  const char* name;
  bool bidi;
  bool waiting;  // a write waits for room the peer's credit will never make
};

class PeerStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(PeerStop, WakesEveryWaiterOfTheStreamWithThePeersCode) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.max_stream_data_uni = 64 * 1024;
  peer.returns_credit = false;
  auto connection = connect_to(io, peer);
  ASSERT_TRUE(connection);
  std::optional<SendStream> stream;
  asio::co_spawn(io, open_stream(connection, GetParam().bidi, stream), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return stream.has_value(); }, std::chrono::seconds(20)));
  bool written = false;
  // Beyond the credit (64 KiB uni, 1 MiB bidi) and the room a stream has
  // before a write waits (4 MiB).
  asio::co_spawn(io, write_all(*stream, GetParam().waiting ? 6 << 20 : 1, written), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return written && peer.stream_bytes > 0; }, std::chrono::seconds(20)));
  StopWaiters waiters;
  asio::co_spawn(io, await_stop(*stream, waiters), asio::detached);
  asio::co_spawn(io, await_send_done(connection, stream->id(), waiters), asio::detached);
  if (GetParam().waiting) {
    asio::co_spawn(io, await_write(*stream, 1, waiters), asio::detached);
    io.run_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(waiters.write) << "the write did not wait";
  }

  peer.stop_client_streams(9);
  ASSERT_TRUE(run_until(io, [&] { return waiters.stopped && waiters.done && (!GetParam().waiting || waiters.write); },
                        std::chrono::seconds(20)));
  EXPECT_TRUE(is_stop(*waiters.stopped, 9)) << waiters.stopped->to_string();
  if (GetParam().waiting) {
    EXPECT_TRUE(!*waiters.write && is_stop(waiters.write->error(), 9));
  }
  // No write reports success after the stop, nor does the end.
  StopWaiters later;
  asio::co_spawn(io, await_write(*stream, 1, later), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return later.write.has_value(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(!*later.write && is_stop(later.write->error(), 9));
  auto finished = stream->finish();
  EXPECT_TRUE(!finished && is_stop(finished.error(), 9));
  EXPECT_FALSE(connection->close_reason());
}

INSTANTIATE_TEST_SUITE_P(Streams, PeerStop,
                         ::testing::Values(StopCase{"UniIdle", false, false}, StopCase{"UniWaiting", false, true},
                                           StopCase{"BidiIdle", true, false}, StopCase{"BidiWaiting", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

Task<void> open_streams(std::shared_ptr<Connection> connection, std::size_t count, std::vector<SendStream>& opened) {
  if (!co_await connection->handshake()) co_return;
  for (std::size_t i = 0; i < count; ++i) {
    auto stream = co_await connection->open_uni();
    if (!stream || !co_await stream->write_all(Bytes(1, 1))) co_return;
    opened.push_back(std::move(*stream));
  }
}

// Stops of 150 streams in one packet: more than ngtcp2's record of a
// packet holds, so it makes none. Every stream learns of its stop all the
// same, by asking ngtcp2, without the peer's code.
TEST(PeerStop, ThePacketOfManyStopsWakesEveryStream) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.max_streams_uni = 200;
  auto connection = connect_to(io, peer);
  ASSERT_TRUE(connection);
  constexpr std::size_t kStreams = 150;
  std::vector<SendStream> streams;
  asio::co_spawn(io, open_streams(connection, kStreams, streams), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return peer.stream_bytes == kStreams; }, std::chrono::seconds(20)));
  std::vector<StopWaiters> waiters(kStreams);
  for (std::size_t i = 0; i < kStreams; ++i) asio::co_spawn(io, await_stop(streams[i], waiters[i]), asio::detached);

  peer.stop_client_streams(9);
  ASSERT_TRUE(run_until(io, [&] { return std::ranges::all_of(waiters, [](auto& w) { return w.stopped.has_value(); }); },
                        std::chrono::seconds(20)));
  const auto with_code = std::ranges::count_if(waiters, [](auto& w) { return is_stop(*w.stopped, 9); });
  const auto without = std::ranges::count_if(waiters, [](auto& w) { return is_stop(*w.stopped, 0); });
  EXPECT_GT(without, 0) << "ngtcp2's record held the stops: asking it went untried";
  EXPECT_EQ(with_code + without, static_cast<std::ptrdiff_t>(kStreams)) << waiters.front().stopped->to_string();
  EXPECT_FALSE(connection->close_reason());
}

// A peer's bidirectional streams wait to be judged one at a time; here the
// first never delivers a whole frame, so HTTP/3 takes no later one. The
// peer may open no more than the limit of them, however long the call.
TEST(PeerStreams, APeerOpensNoMoreStreamsThanTheLimitWhileNoneIsDone) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.opens_bidi_streams = true;
  std::optional<SendStream> stream;
  auto connection = with_a_stream(io, peer, 1, stream);
  ASSERT_TRUE(connection);
  asio::co_spawn(io, h3::reject_all_bidi_streams(connection, 0), asio::detached);

  ASSERT_TRUE(saturate_until(io, *connection, [&] { return peer.datagrams >= 2000; }));
  EXPECT_FALSE(connection->close_reason());
  EXPECT_EQ(peer.bidi_opened, 100u);
  EXPECT_EQ(peer.bidi_refused, 0u);
  EXPECT_EQ(peer.bidi_streams_left(), 0u);
}

// The first stream the peer opens on a room connection (WebTransport of
// another session): judged at once, reset and stopped.
const std::vector<std::uint8_t> kOtherSessionStream{0x40, 0x41, 0x04};

// Streams the peer opens as fast as the client gives their credit back,
// each judged and refused; the path goes dark for 3 s just after they
// start, junk from the peer's address all the while. The connection carries
// on, and every stream is credited and ended.
class StreamBurst : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(StreamBurst, AfterADarkPathFullOfJunkTheConnectionCarriesOnAndThePeersStreamsAreCredited) {
  const std::uint64_t streams = GetParam();
  asio::io_context io;
  test_support::QuicPeer peer(io);
  std::optional<SendStream> stream;
  auto connection = with_a_stream(io, peer, 1, stream);
  ASSERT_TRUE(connection);
  asio::co_spawn(io, h3::reject_all_bidi_streams(connection, 0), asio::detached);

  peer.bidi_stream_bytes = kOtherSessionStream;
  peer.bidi_streams_to_open = streams;
  peer.opens_bidi_streams = true;
  peer.flush();
  peer.drop = true;
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  ASSERT_TRUE(saturate_until(io, *connection, [&] {
    peer.send_junk();
    return std::chrono::steady_clock::now() > back;
  }));
  peer.drop = false;

  ASSERT_TRUE(saturate_until(io, *connection, [&] { return peer.bidi_opened == streams && peer.bidi_open == 0; }));
  ASSERT_FALSE(connection->close_reason()) << connection->close_reason()->to_string();
  EXPECT_EQ(peer.bidi_opened, streams);
  EXPECT_EQ(peer.bidi_open, 0u);
  EXPECT_EQ(peer.bidi_refused, streams);
  EXPECT_EQ(peer.refused_code, 0x10Bu);
  EXPECT_EQ(peer.bidi_streams_left(), 100u);
  // Voice goes on.
  const auto heard = peer.datagrams;
  ASSERT_TRUE(saturate_until(io, *connection, [&] { return peer.datagrams > heard + 100; }));
  EXPECT_FALSE(connection->close_reason());
}

INSTANTIATE_TEST_SUITE_P(Bursts, StreamBurst, ::testing::Values(250, 1000));

// The peer sends a stream in three packets, its end in the last, and holds
// the second back; the client stops the stream once it has read the first
// (drops the handle of a unidirectional one, refuses a bidirectional one as
// a room connection does), with the end already in. ngtcp2 drops the end
// and keeps the stream open for good, as the peer, having had all of it
// acknowledged when it learns of the stop, sends no RESET_STREAM: the
// client's packets are lost from the stop until the held packet arrives.
// (Had the peer a copy of the stop first, sent again by the client's loss
// timer before the held packet reached it, it would reset the stream.)
// The peer has its credit back when the stream is stopped, unless more
// stopped streams than the bound are open.
struct Gap {
  const char* name;
  bool bidi;
  std::uint64_t max_stopped_streams;
  bool credited;
};

void PrintTo(const Gap& gap, std::ostream* out) { *out << gap.name; }

class StoppedStream : public ::testing::TestWithParam<Gap> {};

Task<void> read_first_chunk(std::shared_ptr<Connection> connection, std::optional<RecvStream>& read) {
  auto stream = co_await connection->accept_uni();
  if (!stream || !co_await stream->read_chunk(65536)) co_return;
  read = std::move(*stream);
}

TEST_P(StoppedStream, AStreamStoppedWithItsEndAheadOfAGapIsCreditedWhenStopped) {
  const Gap& gap = GetParam();
  asio::io_context io;
  test_support::QuicPeer peer(io);
  TransportConfig config;
  config.max_stopped_streams = gap.max_stopped_streams;
  auto created = Connection::create(io.get_executor(), "localhost", peer.endpoint(),
                                    tls::tls_client_config({"h3"}, true, true), config);
  ASSERT_TRUE(created);
  auto connection = *created;
  std::optional<SendStream> control;
  bool handshaken = false;
  asio::co_spawn(io, open_and_send(connection, 1, 0, control, handshaken), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return control && peer.stream_bytes > 0; }, std::chrono::seconds(20)));
  io.run_for(std::chrono::milliseconds(300));
  auto left = [&] { return gap.bidi ? peer.bidi_streams_left() : peer.uni_streams_left(); };
  ASSERT_EQ(left(), 100u);

  std::optional<RecvStream> read;
  if (gap.bidi) {
    asio::co_spawn(io, h3::reject_all_bidi_streams(connection, 0), asio::detached);
  } else {
    asio::co_spawn(io, read_first_chunk(connection, read), asio::detached);
  }
  std::vector<std::uint8_t> data(3000, 0);
  data[0] = 0x21;  // a reserved stream type
  if (gap.bidi) std::copy(kOtherSessionStream.begin(), kOtherSessionStream.end(), data.begin());
  peer.drop_in = true;
  peer.send_gapped_stream(gap.bidi, data);
  if (gap.bidi) {
    ASSERT_TRUE(run_until(io, [&] { return peer.gapped_written(); }, std::chrono::seconds(20)));
  } else {
    ASSERT_TRUE(run_until(io, [&] { return read.has_value(); }, std::chrono::seconds(20)));
    read.reset();
  }
  // Every packet the client sent so far is lost, its stop among them, and
  // none is left unread. The held packet is then in the client's socket
  // before its io runs again, and asio completes a socket's readiness ahead
  // of the timers due in the same pass, so no flush of a timer's goes
  // before the read. The loss timer may have run out by then; the timers
  // that ran out are handed to ngtcp2 before the read, so the stop it sends
  // again goes in the packet written after it, behind the ACK of the held
  // packet (which fills a gap, so ngtcp2 acknowledges it at once and writes
  // the ACK first). The peer reads the ACK first: the whole stream, its end
  // too, is acknowledged when the stop comes, and it owes no RESET_STREAM.
  ASSERT_TRUE(settle(io, peer, *connection));
  peer.drop_in = false;
  peer.release_held();

  if (gap.credited) {
    EXPECT_TRUE(run_until(io, [&] { return left() == 100u; }, std::chrono::seconds(20)));
  }
  io.run_for(std::chrono::seconds(1));
  EXPECT_EQ(left(), gap.credited ? 100u : 99u);
  EXPECT_EQ(peer.resets_sent, 0u);  // the stream is open in the client's ngtcp2 for good
  EXPECT_FALSE(connection->close_reason());
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, StoppedStream,
    ::testing::Values(Gap{"Unidirectional", false, 1000, true}, Gap{"Bidirectional", true, 1000, true},
                      // Credit waits for ngtcp2's close.
                      Gap{"BeyondTheBound", false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace weft_common::quic
