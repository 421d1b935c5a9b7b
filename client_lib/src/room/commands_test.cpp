// The room's command queue: calls bounded by their bytes until the runner
// takes them, close and the room's release ahead of them, one end.
#include "room/commands.hpp"

#include <gtest/gtest.h>

namespace weft_client_lib::room {
namespace {

using Push = CommandSender::Push;

// A call text that costs `cost` bytes of the budget, numbered by its first byte.
std::string costing(std::size_t cost, char tag = 'x') { return std::string(cost - kCommandOverhead, tag); }

std::string text_of(const std::optional<RoomMessage>& message) {
  if (!message) return "<nothing>";
  if (auto* call = std::get_if<RoomMessage::SendRpc>(&message->value)) return call->text;
  return std::holds_alternative<RoomMessage::Close>(message->value) ? "<close>" : "<resend>";
}

TEST(Commands, CallsAreBoundedByTheirBytesUntilTheRunnerTakesThem) {
  auto [sender, receiver] = command_queue(1000);
  for (char tag = 'a'; tag < 'a' + 10; ++tag) ASSERT_EQ(sender.send_rpc(costing(100, tag)), Push::Queued) << tag;
  EXPECT_EQ(receiver.queued_bytes(), 1000u);
  // Even an empty call costs its overhead.
  EXPECT_EQ(sender.send_rpc(""), Push::Full);
  EXPECT_EQ(receiver.size(), 10u);

  // Taken in order; each one taken frees its share, and no more.
  EXPECT_EQ(text_of(receiver.try_recv()), costing(100, 'a'));
  EXPECT_EQ(sender.send_rpc(costing(101)), Push::Full);
  EXPECT_EQ(sender.send_rpc(costing(100, 'k')), Push::Queued);
  // A re-send is never refused: it goes over the budget, and calls wait.
  sender.resend_user_data();
  EXPECT_EQ(receiver.queued_bytes(), 1000u + kCommandOverhead);
  EXPECT_EQ(sender.send_rpc(""), Push::Full);
  std::string order;
  while (auto message = receiver.try_recv()) order += text_of(message).substr(0, 1);
  EXPECT_EQ(order, "bcdefghijk<");
  EXPECT_EQ(receiver.queued_bytes(), 0u);

  // One call larger than the whole budget fits an empty queue, not behind another.
  EXPECT_EQ(sender.send_rpc(costing(5000)), Push::Queued);
  EXPECT_EQ(sender.send_rpc(costing(5000)), Push::Full);
}

TEST(Commands, CloseAndReleaseOvertakeQueuedCalls) {
  {
    auto [sender, receiver] = command_queue(1000);
    EXPECT_FALSE(receiver.stop_requested().ready());
    ASSERT_EQ(sender.send_rpc("{}"), Push::Queued);
    ASSERT_EQ(sender.send_rpc("{}"), Push::Queued);
    sender.close();
    EXPECT_TRUE(receiver.stop_requested().ready());
    EXPECT_EQ(receiver.stop_reason(), RoomError::requested());
    EXPECT_EQ(text_of(receiver.try_recv()), "<close>");
    EXPECT_EQ(text_of(receiver.try_recv()), "<close>");  // until the runner ends
    // Calls after a close are dropped, not refused.
    EXPECT_EQ(sender.send_rpc("{}"), Push::Ended);
    EXPECT_EQ(receiver.size(), 2u);
  }
  {
    // The room's release: nothing more is taken, whatever is queued.
    auto [sender, receiver] = command_queue(1000);
    std::optional<CommandSender> owner(std::move(sender));
    ASSERT_EQ(owner->send_rpc("{}"), Push::Queued);
    EXPECT_FALSE(receiver.is_terminated());
    owner.reset();
    EXPECT_TRUE(receiver.selectable().ready());
    EXPECT_TRUE(receiver.stop_requested().ready());
    EXPECT_TRUE(receiver.is_terminated());
    EXPECT_FALSE(receiver.try_recv());
    EXPECT_EQ(receiver.stop_reason(), RoomError::abandoned());
  }
  {
    // Closed, then released (a Python room's release does both): the close wins.
    auto [sender, receiver] = command_queue(1000);
    std::optional<CommandSender> owner(std::move(sender));
    owner->close();
    owner.reset();
    EXPECT_FALSE(receiver.is_terminated());
    EXPECT_EQ(text_of(receiver.try_recv()), "<close>");
    EXPECT_EQ(receiver.stop_reason(), RoomError::requested());
  }
}

TEST(Commands, EndsOnceDroppingWhatIsQueued) {
  auto [sender, receiver] = command_queue(1000);
  ASSERT_EQ(sender.send_rpc(costing(500)), Push::Queued);
  sender.close();
  EXPECT_TRUE(receiver.end());
  EXPECT_FALSE(receiver.end());
  EXPECT_FALSE(sender.end());
  EXPECT_TRUE(sender.is_ended());
  EXPECT_EQ(receiver.size(), 0u);
  EXPECT_EQ(receiver.queued_bytes(), 0u);
  EXPECT_FALSE(receiver.try_recv());
  EXPECT_TRUE(receiver.is_terminated());
  EXPECT_EQ(sender.send_rpc("{}"), Push::Ended);
  sender.resend_user_data();
  EXPECT_EQ(receiver.size(), 0u);

  // The sender's end (the runtime's shutdown) counts the same.
  auto [other_sender, other_receiver] = command_queue(1000);
  EXPECT_TRUE(other_sender.end());
  EXPECT_FALSE(other_receiver.end());
  // A runner dropped unresumed ends the queue but has reported nothing.
  auto [third_sender, third_receiver] = command_queue(1000);
  ASSERT_EQ(third_sender.send_rpc("{}"), Push::Queued);
  { CommandReceiver gone(std::move(third_receiver)); }
  EXPECT_TRUE(third_sender.is_ended());
  EXPECT_EQ(third_sender.send_rpc("{}"), Push::Ended);
  EXPECT_TRUE(third_sender.end());
  EXPECT_FALSE(third_sender.end());
}

}  // namespace
}  // namespace weft_client_lib::room
