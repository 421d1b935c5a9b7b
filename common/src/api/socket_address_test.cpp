/*
 * Checks that make puts each field run where its table says, that the getters recover every port
 * and a spread of peer ids, and that set_is_reply changes only bit 0 while clearing bits 53-63.
 */
#include "api/socket_address.hpp"

#include <gtest/gtest.h>

namespace weft_common::api {
namespace {

TEST(SocketAddress, PacksByTheInterleave) {
  EXPECT_EQ(SocketAddress::make(0xFFFFFFFF, 0xFFFFF, true).value(), (std::uint64_t{1} << 53) - 1);
  // Peer bit 0 lands at bit 1 (0x2) and port bit 0 at bit 5 (0x20), so the value is 0x22.
  EXPECT_EQ(SocketAddress::make(1, 1, false).value(), 0x22u);
  EXPECT_EQ(SocketAddress::make(0, 0, true).value(), 1u);
  // Each field run lands where the table puts it.
  EXPECT_EQ(SocketAddress::make(0x10, 0, false).value(), std::uint64_t{1} << 8);
  EXPECT_EQ(SocketAddress::make(0x100, 0, false).value(), std::uint64_t{1} << 24);
  EXPECT_EQ(SocketAddress::make(0x10000, 0, false).value(), std::uint64_t{1} << 37);
  EXPECT_EQ(SocketAddress::make(0, 0x8, false).value(), std::uint64_t{1} << 12);
  EXPECT_EQ(SocketAddress::make(0, 0x8000, false).value(), std::uint64_t{1} << 32);
}

TEST(SocketAddress, FieldsInvertPacking) {
  // Every port, and peer ids with every bit pattern class.
  const PeerId peers[] = {0, 1, 0x5A5A5A5A, 0xA5A5A5A5, 0xFFFFFFFF, 0x80000000, 0x0000FFFF};
  for (std::uint32_t port = 0; port <= SocketAddress::MAX_PORT; ++port) {
    // XOR with the port varies the peer's low bits on every pass, while the base pattern cycles
    // through the seven entries.
    const PeerId peer = peers[port % std::size(peers)] ^ port;
    const bool reply = (port & 1) != 0;
    const SocketAddress a = SocketAddress::make(peer, port, reply);
    ASSERT_EQ(a.port(), port);
    ASSERT_EQ(a.remote_peer_id(), peer);
    ASSERT_EQ(a.is_reply(), reply);
    ASSERT_LT(a.value(), std::uint64_t{1} << 53);
  }
}

TEST(SocketAddress, SetIsReplyTouchesOnlyBitZeroAndClearsHighBits) {
  const SocketAddress a(0xFFFF'FFFF'FFFF'FFFFull);
  // Bits 1-52 stay set and bit 0 is cleared, so the value is the 53 used bits minus one: 2^53 - 2.
  EXPECT_EQ(a.set_is_reply(false).value(), (std::uint64_t{1} << 53) - 2);
  EXPECT_EQ(a.set_is_reply(true).value(), (std::uint64_t{1} << 53) - 1);
  EXPECT_EQ(a.value(), 0xFFFF'FFFF'FFFF'FFFFull);  // the receiver stays as it was
  const SocketAddress b = SocketAddress::make(77, 1234, false);
  EXPECT_EQ(b.set_is_reply(true), SocketAddress::make(77, 1234, true));
}

}  // namespace
}  // namespace weft_common::api
