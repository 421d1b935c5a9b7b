// The outgoing datagram queue of a connection: bounded in bytes, the oldest
// dropped and counted when full, emptied and closed when the connection ends.
// No peer is needed: before the handshake every datagram stays queued.
// Then what a peer hears of a connection whose io_context shuts down, and
// how a connection that sends only datagrams gets over a lost window.
#include "quic/connection.hpp"

#include <gtest/gtest.h>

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

// As the HTTP/3 control stream does: a stream held open for the marker.
Task<void> open_marker_stream(std::shared_ptr<Connection> connection, std::optional<SendStream>& held) {
  const Bytes stream_type(1, 0x00);
  Bytes marker(2, 0x00);
  marker[0] = 0x21;
  if (!co_await connection->handshake()) co_return;
  auto stream = co_await connection->open_uni();
  if (!stream || !co_await stream->write_all(stream_type)) co_return;
  connection->set_loss_marker(stream->id(), std::move(marker));
  held = std::move(*stream);
}

// A window of packets that carry only datagrams, lost with their ACKs:
// ngtcp2 arms no loss timer for those, so without the marker nothing would
// be sent again until the idle timeout ended the connection.
TEST(LossDetection, ADatagramSenderWhoseWholeWindowIsLostSendsAgainWhenTheNetworkIsBack) {
  asio::io_context io;
  test_support::QuicPeer peer(io);
  TransportConfig config;
  config.idle_timeout = std::chrono::seconds(15);
  auto created = Connection::create(io.get_executor(), "localhost", peer.endpoint(),
                                    tls::tls_client_config({"h3"}, true, true), config);
  ASSERT_TRUE(created);
  auto connection = *created;
  std::optional<SendStream> marker_stream;
  asio::co_spawn(io, open_marker_stream(connection, marker_stream), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return marker_stream && peer.stream_bytes > 0; }, std::chrono::seconds(20)));
  // Until the stream byte is acknowledged: then only datagrams are in flight.
  io.run_for(std::chrono::milliseconds(300));

  peer.drop = true;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(connection->send_datagram(Bytes(1000, static_cast<std::uint8_t>(i))));
  io.run_for(std::chrono::seconds(1));
  EXPECT_GT(connection->datagram_send_buffered(), 0u);  // the window is full

  peer.drop = false;
  ASSERT_TRUE(run_until(io, [&] { return peer.datagrams > 0 || connection->close_reason(); },
                        std::chrono::seconds(60)));
  EXPECT_FALSE(connection->close_reason()) << connection->close_reason()->to_string();
  EXPECT_GT(peer.datagrams, 0u);
  // And it goes on to send what is queued.
  ASSERT_TRUE(run_until(io, [&] { return connection->datagram_send_buffered() == 0 || connection->close_reason(); },
                        std::chrono::seconds(60)));
  EXPECT_FALSE(connection->close_reason());
}

}  // namespace
}  // namespace weft_common::quic
