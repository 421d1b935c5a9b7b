// The room handle without a runner: positions kept from the hello and from
// sent datagrams, the own peer id, the command queue.
#include "room/room.hpp"

#include <gtest/gtest.h>

#include "datagram/datagram.hpp"

namespace weft_client_lib::room {
namespace {

using weft_common::position::Position;

Position at(std::uint8_t channel, std::int32_t x, std::int32_t y = 0) { return Position{{x}, {y}, {}, channel}; }

// Session prefix, kind 0, sender 0, then the positions.
std::vector<std::uint8_t> media(std::initializer_list<Position> positions) {
  weft_common::datagram::MediaHeader header;
  for (const auto& p : positions) header.positions.push_back(p);
  std::vector<std::uint8_t> bytes{0x00};
  weft_common::codec::VecSink sink(bytes);
  EXPECT_TRUE(weft_common::datagram::Datagram{weft_common::datagram::Datagram::Media{header}}.serialize(sink));
  return bytes;
}

TEST(Room, HelloPositionsKeepTheLastPerChannelInChannelOrder) {
  HelloRoom hello;
  hello.positions = {at(3, 1), at(1, 2), at(3, 5)};
  auto [room, commands] = Room::make({}, std::nullopt, hello, nullptr);
  EXPECT_EQ(room->hello()->positions, (std::vector<Position>{at(1, 2), at(3, 5)}));
}

TEST(Room, SentDatagramsRecordPositionsEvenWithoutASession) {
  HelloRoom hello;
  hello.positions = {at(1, 2), at(4, 4)};
  auto [room, commands] = Room::make({}, std::nullopt, hello, nullptr);
  room->send_datagram(media({at(4, 0), at(9, 0), at(6, 7), at(6, 8), at(1, 0, 3)}));
  // Channel 4 at the origin is removed, channel 9 at the origin is not
  // added, the second channel-6 position wins.
  EXPECT_EQ(room->hello()->positions, (std::vector<Position>{at(1, 0, 3), at(6, 8)}));
  const auto before = room->hello()->positions;
  room->send_datagram({0x00, 0xC1});  // unreadable header: sent all the same, nothing recorded
  room->send_datagram({0xC0});        // a prefix longer than the datagram
  room->send_datagram({});
  EXPECT_EQ(room->hello()->positions, before);
  EXPECT_FALSE(room->server_address());
}

TEST(Room, CommandsQueueUntilTheRunnerEnds) {
  auto [room, commands] = Room::make({}, std::nullopt, HelloRoom{}, nullptr);
  EXPECT_FALSE(room->own_peer_id());
  room->set_own_peer_id(7);
  EXPECT_EQ(room->own_peer_id(), 7u);
  EXPECT_TRUE(room->send_rpc("{}"));
  room->close();
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RoomMessage::Close>(commands.try_recv()->value));
  EXPECT_FALSE(room->is_closed());
  EXPECT_TRUE(commands.end());
  EXPECT_TRUE(room->is_closed());
  EXPECT_TRUE(room->send_rpc("{}"));  // dropped, not refused
  EXPECT_EQ(commands.size(), 0u);
}

TEST(Room, CallsBeyondTheBudgetAreRefused) {
  // The default: about 1 MiB of queued calls, each with its overhead.
  auto [room, commands] = Room::make({}, std::nullopt, HelloRoom{}, nullptr);
  const std::string call(1024, 'x');
  std::size_t queued = 0;
  while (room->send_rpc(call)) ++queued;
  EXPECT_EQ(queued, kCallBudget / (call.size() + kCommandOverhead));
  room->resend_user_data();  // never refused
  // Taken by the runner, a call makes room for one more.
  ASSERT_TRUE(commands.try_recv());
  EXPECT_TRUE(room->send_rpc(call));
  EXPECT_FALSE(room->send_rpc(call));
}

TEST(Room, FilterUserDataNeedsPackedBytesAndTheHooksConsent) {
  NoFilter pass;
  EXPECT_EQ(*filter_user_data(pass, UserData::binary({1})), UserData::binary({1}));
  auto structured = filter_user_data(pass, UserData::structured({}));
  ASSERT_FALSE(structured);
  EXPECT_EQ(structured.error().text(), "user data not packed");
  class Refuse final : public RpcFilter {
    std::optional<Bytes> outgoing_user_data(Bytes) override { return std::nullopt; }
    std::optional<Bytes> incoming_user_data(PeerId, Bytes b) override { return b; }
    std::optional<Bytes> outgoing_message(Bytes b) override { return b; }
    std::optional<Bytes> incoming_message(PeerId, Bytes b) override { return b; }
  } refuse;
  EXPECT_EQ(filter_user_data(refuse, UserData{}).error().text(), "filter rejected user data");
}

}  // namespace
}  // namespace weft_client_lib::room
