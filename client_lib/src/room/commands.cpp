/*
 * Keeps one locked state shared by a sender and a receiver: sends append costed entries, close and
 * abandon set flags that try_recv checks before any entry, and end clears everything and hands the
 * report to its first caller. The state can be waited on two ways: as itself, ready on an entry or
 * a stop, and through its StopSource, ready only on a stop. Both use the one mutex but separate
 * wait lists, so plain sends wake only item waiters.
 */
#include "room/commands.hpp"

#include <algorithm>

namespace weft_client_lib::room {

namespace runtime = weft_common::runtime;

namespace detail {

// The cost is stored so that taking the entry subtracts exactly what queuing it added.
struct Queued {
  RoomMessage message;
  std::size_t cost;
};

struct CommandState;

// Ready once a stop is requested; shares the state's lock.
struct StopSource final : runtime::GuardedSource {
  // Set by the owning state's constructor; the source is a member of that state, so the pointer
  // lives as long as it does.
  CommandState* state = nullptr;
  bool ready() override;
  std::mutex& guard() override;
  runtime::WaitList& waiters() override;
};

struct CommandState final : runtime::GuardedSource {
  explicit CommandState(std::size_t budget) : budget(budget) { stop.state = this; }

  std::mutex mutex;
  std::deque<Queued> items;
  std::size_t budget;
  // Sum of the queued costs; it can exceed budget through re-sends and through a lone call larger
  // than the budget.
  std::size_t queued_bytes = 0;
  bool close_requested = false;
  bool abandoned = false;
  bool ended = false;
  bool reported = false;  // whoever ended it (end()) reports the room's end
  runtime::WaitList item_waiters;
  runtime::WaitList stop_waiters;
  StopSource stop;

  // Lock held.
  bool stopping() const { return ended || close_requested || abandoned; }
  // A stop or an end concerns waiters of both kinds.
  void wake_all() {
    item_waiters.wake_all();
    stop_waiters.wake_all();
  }
  // Repeat calls do nothing; reported is left alone, so the receiver's release still leaves the
  // report to the first end().
  void close_locked() {
    if (ended) return;
    ended = true;
    items.clear();
    queued_bytes = 0;
    wake_all();
  }
  bool end_locked() {
    close_locked();
    // exchange returns the old flag, so only the first caller of either side gets true.
    return !std::exchange(reported, true);
  }

  bool ready() override {
    std::lock_guard lock(mutex);
    return stopping() || !items.empty();
  }
  std::mutex& guard() override { return mutex; }
  runtime::WaitList& waiters() override { return item_waiters; }
};

bool StopSource::ready() {
  std::lock_guard lock(state->mutex);
  return state->stopping();
}
std::mutex& StopSource::guard() { return state->mutex; }
runtime::WaitList& StopSource::waiters() { return state->stop_waiters; }

}  // namespace detail

std::pair<CommandSender, CommandReceiver> command_queue(std::size_t budget) {
  auto state = std::make_shared<detail::CommandState>(budget);
  return {CommandSender(state), CommandReceiver(state)};
}

// ---- sender -----------------------------------------------------------------

CommandSender::~CommandSender() {
  // A moved-from handle holds no state and does nothing.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Items stay queued, but try_recv no longer hands them out.
  state_->abandoned = true;
  state_->wake_all();
}

CommandSender::Push CommandSender::send_rpc(std::string text) {
  const std::size_t cost = text.size() + kCommandOverhead;
  std::lock_guard lock(state_->mutex);
  if (state_->ended || state_->close_requested) return Push::Ended;
  // An empty queue takes any call. The free room is budget minus queued bytes, clamped at zero
  // because a re-send may push queued bytes past the budget; e.g. budget 1000, queued 900, cost
  // 101: free 100, so Full.
  if (!state_->items.empty() && cost > state_->budget - std::min(state_->budget, state_->queued_bytes)) {
    return Push::Full;
  }
  state_->items.push_back({RoomMessage{RoomMessage::SendRpc{std::move(text)}}, cost});
  state_->queued_bytes += cost;
  // Only item waiters: a new call is not a stop.
  state_->item_waiters.wake_all();
  return Push::Queued;
}

void CommandSender::resend_user_data() {
  std::lock_guard lock(state_->mutex);
  if (state_->ended || state_->close_requested) return;
  // No budget check: a re-send always goes in while the queue is open.
  state_->items.push_back({RoomMessage{RoomMessage::ResendUserData{}}, kCommandOverhead});
  state_->queued_bytes += kCommandOverhead;
  state_->item_waiters.wake_all();
}

void CommandSender::close() {
  std::lock_guard lock(state_->mutex);
  if (state_->ended || state_->close_requested) return;
  state_->close_requested = true;
  state_->wake_all();
}

bool CommandSender::end() {
  std::lock_guard lock(state_->mutex);
  return state_->end_locked();
}

bool CommandSender::is_ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

// ---- receiver ---------------------------------------------------------------

CommandReceiver::~CommandReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Ends the queue without setting reported.
  state_->close_locked();
}

std::optional<RoomMessage> CommandReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  // The order matters: after end nothing comes; a pending close yields Close on every call until
  // end; abandon alone hides the remaining items.
  if (state_->ended) return std::nullopt;
  if (state_->close_requested) return RoomMessage{RoomMessage::Close{}};
  if (state_->abandoned || state_->items.empty()) return std::nullopt;
  detail::Queued front = std::move(state_->items.front());
  state_->items.pop_front();
  state_->queued_bytes -= front.cost;
  return std::move(front.message);
}

bool CommandReceiver::is_terminated() const {
  std::lock_guard lock(state_->mutex);
  // Abandoned after a close is not terminated, since the Close is still to be taken.
  return state_->ended || (state_->abandoned && !state_->close_requested);
}

runtime::Selectable& CommandReceiver::selectable() { return *state_; }
runtime::Selectable& CommandReceiver::stop_requested() { return state_->stop; }

RoomError CommandReceiver::stop_reason() const {
  std::lock_guard lock(state_->mutex);
  // Once ended, even a closed queue reports Abandoned.
  return state_->close_requested && !state_->ended ? RoomError::requested() : RoomError::abandoned();
}

bool CommandReceiver::end() {
  std::lock_guard lock(state_->mutex);
  return state_->end_locked();
}

std::size_t CommandReceiver::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->items.size();
}

std::size_t CommandReceiver::queued_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued_bytes;
}

}  // namespace weft_client_lib::room
