// The outgoing datagram queue of a connection: bounded in bytes, the oldest
// dropped and counted when full, emptied and closed when the connection ends.
// No peer is needed: before the handshake every datagram stays queued.
#include "quic/connection.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace weft_common::quic
