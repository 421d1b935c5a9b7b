// The worker's handlers for room-stream messages and datagrams, against a
// room without a runner and a recording downstream.
#include "room/worker.hpp"

#include <gtest/gtest.h>

#include "connection_pool/session.hpp"

namespace weft_client_lib::room::worker {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Fixture {
  std::vector<downstream::DownstreamMessage> delivered;
  std::shared_ptr<Room> room;
  std::optional<CommandReceiver> commands;
  std::optional<Worker> worker;

  Fixture() {
    auto [r, c] = Room::make({}, std::nullopt, HelloRoom{}, downstream::Downstream::create([this](auto m) {
                               delivered.push_back(std::move(m));
                             }));
    room = std::move(r);
    commands.emplace(std::move(c));
    worker.emplace(nullptr, nullptr, room, std::make_shared<NoFilter>(), *commands);
  }
  const downstream::MediaMessage& media(std::size_t i) const {
    return std::get<downstream::MediaMessage>(delivered.at(i));
  }
};

// Two-byte session prefix, kind 1 (audio) from peer 7, then positions and
// an audio map that also carries the stream id key (which is not read).
Bytes audio(Bytes positions) {
  Bytes out = std::move(positions);
  out.insert(out.begin(), {0x40, 0x00, 0x01, 0x07});
  out.insert(out.end(), {0x84, 0x01, 0x01, 0x02, 0x02, 0x04, 0xC4, 0x01, 0xAA, 0x05, 0x09});
  return out;
}

TEST(Worker, MediaGoesOnWholeWithTheMaskOfItsPositions) {
  Fixture f;
  // Channel 2 at squared distance exactly 1.5 from the origin, channel 3 just beyond.
  const Bytes both = audio({0x92, 0x94, 0x02, 0x10, 0x08, 0x08, 0x94, 0x03, 0x10, 0x08, 0x09});
  const Bytes far = audio({0x91, 0x94, 0x03, 0x10, 0x08, 0x09});
  const Bytes none = {0x00, 0x00, 0x07, 0x90};
  for (const auto& d : {both, far, none}) ASSERT_TRUE(f.worker->recv_datagram(d));
  ASSERT_EQ(f.delivered.size(), 3u);
  EXPECT_EQ(f.media(0).channel_mask, 1u << 2);
  EXPECT_EQ(f.media(1).channel_mask, 1u << 3);  // none audible: all its channels
  EXPECT_EQ(f.media(2).channel_mask, 0u);
  EXPECT_EQ(f.media(0).sender, 7u);
  EXPECT_EQ(f.media(0).stream_id, 0u);
  EXPECT_EQ(Bytes(f.media(0).datagram.view.begin(), f.media(0).datagram.view.end()), both);
  EXPECT_EQ(f.media(0).room, f.room);

  // With an own position on channel 3 right there, channel 3 is audible.
  f.room->hello()->positions = {weft_common::position::Position{{16}, {8}, {9}, 3}};
  ASSERT_TRUE(f.worker->recv_datagram(far));
  EXPECT_EQ(f.media(3).channel_mask, 1u << 3);
}

TEST(Worker, UnreadableDatagramsEndTheSessionUnlessTheRoomIsGone) {
  Fixture f;
  auto trailing = f.worker->recv_datagram({0x00, 0x00, 0x07, 0x90, 0x01});
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), "invalid datagram (trailing bytes)");
  EXPECT_FALSE(f.worker->recv_datagram({0x00, 0xC1}));
  f.room.reset();
  EXPECT_TRUE(f.worker->recv_datagram({0x00, 0xC1}));
  EXPECT_TRUE(f.delivered.empty());
}

TEST(Worker, RoomStreamMessagesAreDecodedWithANestingLimit) {
  Fixture f;
  auto nested = [](int depth) {
    Bytes out(std::size_t(depth), 0x91);
    out.insert(out.begin(), {0x81, 0xA3, 'F', 'o', 'o', 0x81, 0xA1, 'a'});
    out.push_back(0x01);
    return out;
  };
  ASSERT_TRUE(f.worker->recv_rpc(nested(10)));
  ASSERT_EQ(f.delivered.size(), 1u);
  EXPECT_EQ(std::get<downstream::RpcMessage>(f.delivered[0]).event, R"({"Foo":{"a":[[[[[[[[[[1]]]]]]]]]]}})");
  auto deep = f.worker->recv_rpc(nested(2000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, RoomError::Kind::Decode);
  ASSERT_TRUE(f.worker->recv_rpc(Bytes{0xA3, 'F', 'o', 'o'}));  // no event shape: dropped
  EXPECT_EQ(f.delivered.size(), 1u);
}

}  // namespace
}  // namespace weft_client_lib::room::worker
