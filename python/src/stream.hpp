#pragma once
// One of a room's three queues (datagrams, events, socket messages), filled
// by the network sink on the pool thread and read by the room's stream
// objects, every stream of a kind sharing the one queue.
//
// Reading works as with an asyncio.Queue: `__anext__` takes an item only
// when its coroutine runs, on the loop's thread: at once when one is
// queued, otherwise after its waiter is rung and the task resumes. A
// cancelled await leaves every item in place and in order. Items arriving
// wake every waiting reader (they may sit on several loops); each item
// still goes to exactly one of them, and a reader whose loop is stalled
// holds nothing back from the others.
//
// The queue ends when the sink finishes it (the room closed for good, or
// the room client's room is gone): readers then drain it and get
// StopAsyncIteration.
//
// A budget, when given, bounds what a reader that does not read can pile
// up: past it the oldest items are dropped and counted (`dropped`), with a
// debug log. Only the datagram queue has one; events and socket messages
// are never dropped.
//
// An item type T converts to Python with `item_to_python(const T&)`,
// found by argument-dependent lookup next to T.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bridge.hpp"
#include "error.hpp"
#include "fork.hpp"
#include "log.hpp"

namespace ravo_voice::stream {

// What the queue may hold for its readers: items are counted at `cost`
// bytes each, and `max_bytes` 0 means no bound.
template <class T>
struct Budget {
  std::size_t max_bytes = 0;
  std::size_t (*cost)(const T&) = nullptr;
};

template <class T>
class ItemQueue {
 public:
  explicit ItemQueue(Budget<T> budget = {}) : budget_(budget) {}

  // Any thread. False, and the item dropped, once the queue is finished.
  bool push(T item);
  // Any thread: no more items will come.
  void finish();

  // Reader, with the interpreter lock. The next item; or nullopt, with
  // `ended` telling whether the queue is finished and drained, after
  // registering `waiter` (when given) while it is not.
  std::optional<T> take(const bridge::WaiterPtr& waiter, bool& ended);
  void forget(const bridge::Waiter& waiter);

  // Items dropped for the budget so far.
  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool finished_ = false;
  bridge::WaitList waiters_;
  Budget<T> budget_;
};

// The work of a stream's `__anext__`.
template <class T>
class NextItem final : public bridge::Poll {
 public:
  explicit NextItem(std::shared_ptr<ItemQueue<T>> queue) : queue_(std::move(queue)) {}

  kit::Ref poll(const bridge::WaiterPtr& waiter, PyObject*) override {
    bool ended = false;
    if (auto item = queue_->take(waiter, ended)) return item_to_python(*item);
    if (ended) throw kit::PyErr::deferred([] { return PyExc_StopAsyncIteration; });
    return {};
  }
  void forget(const bridge::Waiter& waiter) override { queue_->forget(waiter); }

 private:
  std::shared_ptr<ItemQueue<T>> queue_;
};

// A stream's handle on its queue, which works only in the process that
// made it (fork.hpp); elsewhere every use raises RavoError.
template <class T>
class SharedQueue {
 public:
  explicit SharedQueue(std::shared_ptr<ItemQueue<T>> queue) : queue_(std::move(queue)) {}

  const std::shared_ptr<ItemQueue<T>>& get() const {
    if (const auto* queue = queue_.get()) return *queue;
    throw error::to_python_exception(error::RavoError(error::RavoError::Kind::ForeignProcess));
  }
  // `name`: the stream's `__anext__`, such as "RavoRpcStream.__anext__".
  bridge::Awaitable next(const char* name) const { return {name, std::make_unique<NextItem<T>>(get()), nullptr}; }

 private:
  weft_common::fork::ProcessBound<std::shared_ptr<ItemQueue<T>>> queue_;
};

// ---- inline ------------------------------------------------------------------

template <class T>
bool ItemQueue<T>::push(T item) {
  std::vector<bridge::WaiterPtr> woken;
  std::uint64_t dropped_now = 0;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    if (budget_.max_bytes != 0) {
      bytes_ += budget_.cost(item);
      while (bytes_ > budget_.max_bytes && !items_.empty()) {
        bytes_ -= budget_.cost(items_.front());
        items_.pop_front();
        dropped_now = ++dropped_;
      }
    }
    items_.push_back(std::move(item));
    woken = waiters_.take_all();
  }
  // Logged at the 1st, 2nd, 4th, ... drop: a reader that stopped reading
  // would otherwise log every item.
  if (dropped_now != 0 && (dropped_now & (dropped_now - 1)) == 0) {
    weft_common::log::write("ravo_voice::stream", weft_common::log::Level::Debug,
                            "queue past its budget; dropped the oldest item (", std::to_string(dropped_now),
                            " so far)");
  }
  bridge::ring_all(std::move(woken));
  return true;
}

template <class T>
void ItemQueue<T>::finish() {
  std::vector<bridge::WaiterPtr> woken;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    woken = waiters_.take_all();
  }
  bridge::ring_all(std::move(woken));
}

template <class T>
std::optional<T> ItemQueue<T>::take(const bridge::WaiterPtr& waiter, bool& ended) {
  std::lock_guard lock(mutex_);
  if (!items_.empty()) {
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (budget_.max_bytes != 0) bytes_ -= budget_.cost(*item);
    return item;
  }
  ended = finished_;
  if (!ended && waiter) waiters_.add(waiter);
  return std::nullopt;
}

template <class T>
void ItemQueue<T>::forget(const bridge::Waiter& waiter) {
  std::lock_guard lock(mutex_);
  waiters_.remove(&waiter);
}

}  // namespace ravo_voice::stream
