// The room's command queue: what the room handle asks of its runner.
//
// Calls (JSON texts) and user-data re-sends keep their order and are
// bounded by a byte budget: each counts its text's length plus
// kCommandOverhead, from `push` until the runner takes it. A call that does
// not fit is refused (`Push::Full`) while others are queued ahead of it, so
// one call of any size can always be queued; a re-send is never refused. Two
// requests overtake everything queued: close (the owner's) and abandon (the
// room's last strong handle went). The runner sees them at its next look at
// the queue, and `stop_requested()` lets it watch for them while it waits
// for something else, such as a call that the room stream's flow control
// holds back.
//
// `command_queue()` makes the connected pair. The sender belongs to the
// room (its release abandons the queue); the receiver to the runner. Once
// ended, the queue refuses further commands and drops those it holds; the
// first `end()`, the runner's or (when the runtime shuts down under the
// runner) the room's, learns that it was first and reports the room's end,
// so exactly one closed status goes out. Releasing the receiver ends the
// queue too, but leaves the report to the next `end()`: a runner dropped
// unresumed has reported nothing.
//
// Threads: every operation may be called from any thread; the receiver is
// used by one task at a time. `CommandReceiver` is `Selectable` for
// wait_any (ready when there is something to take).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "room/error.hpp"
#include "runtime/core.hpp"

namespace weft_client_lib::room {

// A command for the runner.
struct RoomMessage {
  struct SendRpc {
    std::string text;  // JSON text of one call
  };
  struct ResendUserData {};
  struct Close {};
  std::variant<SendRpc, ResendUserData, Close> value;
};

// What one queued command costs beyond its text: the queue entry and the
// string's own allocation, so that a flood of tiny calls is bounded too.
inline constexpr std::size_t kCommandOverhead = 64;

namespace detail {
struct CommandState;
}

class CommandSender {
 public:
  enum class Push {
    Queued,
    Full,   // refused: the budget is used up by calls ahead of it
    Ended,  // dropped: the runner has ended or a close is pending
  };

  explicit CommandSender(std::shared_ptr<detail::CommandState> state) : state_(std::move(state)) {}
  CommandSender(CommandSender&&) noexcept = default;
  CommandSender& operator=(CommandSender&&) = delete;
  CommandSender(const CommandSender&) = delete;
  ~CommandSender();  // abandons the queue

  Push send_rpc(std::string text);
  void resend_user_data();
  void close();
  // Ends the queue as the runner's end would, for when the runner cannot
  // (its runtime shut down under it). True for the first `end()`.
  bool end();
  bool is_ended() const;

 private:
  std::shared_ptr<detail::CommandState> state_;
};

class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<detail::CommandState> state) : state_(std::move(state)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) = delete;
  CommandReceiver(const CommandReceiver&) = delete;
  ~CommandReceiver();  // ends the queue, without the report

  // Close while one is requested, then (unless the room was abandoned) the
  // oldest command, which leaves the budget. Nothing when nothing is there.
  std::optional<RoomMessage> try_recv();
  // No command will come any more: abandoned (and no close requested), or ended.
  bool is_terminated() const;
  // Ready while there is something for `try_recv`, or the queue has terminated.
  weft_common::runtime::Selectable& selectable();
  // Ready once close or abandon is requested, or the queue has ended.
  weft_common::runtime::Selectable& stop_requested();
  // What a stop means: Requested for a close, else Abandoned.
  RoomError stop_reason() const;

  // Refuses further commands and drops the queued ones; true for the first
  // `end()` (of either side).
  bool end();

  std::size_t size() const;
  std::size_t queued_bytes() const;

 private:
  std::shared_ptr<detail::CommandState> state_;
};

// A connected pair whose calls may hold `budget` bytes (see above).
std::pair<CommandSender, CommandReceiver> command_queue(std::size_t budget);

}  // namespace weft_client_lib::room
