// The outgoing datagram queue of a connection: bounded in bytes, the oldest
// dropped and counted when full, emptied and closed when the connection ends.
// No peer is needed: before the handshake every datagram stays queued.
// Then, against a peer: what it hears of a connection whose io_context shuts
// down, how a connection that sends only datagrams gets over a lost window,
// datagrams before the handshake is confirmed and beyond what a packet
// holds, voice on a long path whose losses cut the window to its floor, a
// stream waiting for credit, and a peer that opens streams without
// end.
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
bool run_until(asio::io_context& io, Done done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::shared_ptr<Connection> connect_to(asio::io_context& io, const test_support::QuicPeer& peer) {
  TransportConfig config;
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
                                          std::optional<SendStream>& stream) {
  auto connection = connect_to(io, peer);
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

// Keeping the loss timer armed while datagrams saturate the path writes
// MAX_STREAMS frames and not one byte more on any stream.
TEST(LossDetection, ASaturatingSenderKeepsItsTimerArmedWithoutStreamData) {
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
  EXPECT_GT(peer.streams_granted, granted);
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

// Each carrier lets the peer open one more bidirectional stream. Those
// beyond the limit are refused at once, so that of the 600 the peer opens
// it never has many more than the limit opened and not refused (those on
// their way, which a busy machine makes more: half the rest at most), and a
// peer that keeps to QUIC ends them. Here the first stream never delivers a
// whole frame, so HTTP/3 takes no later one.
TEST(PeerStreams, StreamsOpenedBeyondTheLimitAreRefusedAtOnce) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  peer.opens_bidi_streams = true;
  std::optional<SendStream> stream;
  auto connection = with_a_stream(io, peer, 1, stream);
  ASSERT_TRUE(connection);
  asio::co_spawn(io, h3::reject_all_bidi_streams(connection, 0), asio::detached);

  ASSERT_TRUE(saturate_until(io, *connection, [&] { return peer.bidi_opened >= 600; }));
  EXPECT_FALSE(connection->close_reason());
  EXPECT_GE(peer.bidi_opened, 600u);
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peer.bidi_refused, peer.bidi_opened - 100);
  EXPECT_EQ(peer.refused_code, 0x10Bu);
  EXPECT_LE(peer.bidi_unrefused_peak, 350u);
  EXPECT_EQ(peer.bidi_open, 100u);
}

// A burst of streams opened at once on the credit the carrier granted over
// a call. A peer that answers the refusals keeps its connection, and voice
// goes on past the time the refused streams had to end, also when the path
// goes dark for longer than that just after the burst, junk from the
// peer's address all the while; one that never hears them has its
// connection closed once they are left open past that time, or at once when
// more are open than may wait for their end.
struct Burst {
  const char* name;
  std::uint64_t streams;
  bool deaf;
  const char* ends_with;  // null: the connection stays
  bool after_grace;       // not before the refused streams had 1 s
  std::chrono::milliseconds dark{0};
  bool junk = false;  // sent from the peer's address while the path is dark
};

void PrintTo(const Burst& burst, std::ostream* out) { *out << burst.name; }

class StreamBurst : public ::testing::TestWithParam<Burst> {};

TEST_P(StreamBurst, RefusedStreamsAreGivenTheirTimeToEnd) {
  const Burst& burst = GetParam();
  asio::io_context io;
  test_support::QuicPeer peer(io);
  std::optional<SendStream> stream;
  auto connection = with_a_stream(io, peer, 1, stream);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(saturate_until(io, *connection, [&] { return peer.bidi_streams_left() >= burst.streams; }));
  ASSERT_GE(peer.bidi_streams_left(), burst.streams);

  peer.drop_in = burst.deaf;
  peer.bidi_streams_to_open = burst.streams;
  peer.opens_bidi_streams = true;
  const auto opened = std::chrono::steady_clock::now();
  peer.flush();
  if (burst.dark.count() > 0) {
    peer.drop = true;
    const auto back = opened + burst.dark;
    ASSERT_TRUE(saturate_until(io, *connection, [&] {
      if (burst.junk) peer.send_junk();
      return std::chrono::steady_clock::now() > back;
    }));
    peer.drop = false;
  }
  if (burst.ends_with) {
    ASSERT_TRUE(run_until(io, [&] { return connection->close_reason().has_value(); }, std::chrono::seconds(60)));
    auto reason = *connection->close_reason();
    EXPECT_EQ(reason.code, 0x107u);
    EXPECT_EQ(reason.to_string(), burst.ends_with);
    // A lower bound: a busy machine only makes it later.
    if (burst.after_grace) {
      EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(1));
    }
    return;
  }
  ASSERT_TRUE(saturate_until(io, *connection, [&] { return peer.bidi_open == 100; }));
  ASSERT_FALSE(connection->close_reason()) << connection->close_reason()->to_string();
  EXPECT_EQ(peer.bidi_refused, burst.streams - 100);
  // Well past the grace (1 s of packets from the peer): datagrams and
  // their acknowledgements flow all the time.
  const auto heard = peer.datagrams;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  ASSERT_TRUE(saturate_until(io, *connection, [&] { return std::chrono::steady_clock::now() > end; }));
  EXPECT_FALSE(connection->close_reason()) << connection->close_reason()->to_string();
  EXPECT_GT(peer.datagrams, heard);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, StreamBurst,
    ::testing::Values(Burst{"Answered", 250, false, nullptr, false},
                      Burst{"AnsweredAfterADarkPath", 250, false, nullptr, false, std::chrono::seconds(3)},
                      Burst{"AnsweredAfterADarkPathFullOfJunk", 250, false, nullptr, false, std::chrono::seconds(3),
                            true},
                      Burst{"Unheard", 250, true, "excessive load: the peer left more than 100 refused streams open",
                            true},
                      Burst{"TooLarge", 1100, true,
                            "excessive load: the peer opened more than 1000 bidirectional streams at once", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace weft_common::quic
