#pragma once
// One of a room's three queues as the stream classes share it: the
// receiving end of the queue the network sink fills, behind an async mutex
// with one permit. Every stream object of a kind holds the same
// `SharedQueue`, so concurrent consumers split the items between them, each
// item going to exactly one awaiter, in queue order.
//
// The work of one `__anext__` (`next_item`) runs on the bridge runtime: it
// waits for the mutex, then for an item, and delivers the item while still
// holding the mutex. The mutex is released once the item is in the future,
// or, when the item never got there (the awaiter was cancelled, its loop
// closed), after the item was put back for the next awaiter.
//
// An item type T converts to Python with `item_to_python(const T&)`,
// found by argument-dependent lookup next to T.

#include <memory>
#include <optional>
#include <utility>

#include "bridge.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/queue.hpp"

namespace ravo_voice::stream {

using weft_common::runtime::AsyncMutex;
using weft_common::runtime::Receiver;
using weft_common::runtime::Task;

template <class T>
class SharedQueue {
 public:
  explicit SharedQueue(Receiver<T> receiver) : receiver_(std::move(receiver)) {}

  // The work of `__anext__`: the next item, or the end once every sender is
  // gone and the queue is drained.
  static Task<bridge::DeliveryPtr> next_item(std::shared_ptr<SharedQueue> queue);

 private:
  class ItemDelivery;

  AsyncMutex mutex_;
  // Both used only by the holder of the mutex.
  Receiver<T> receiver_;
  std::optional<T> returned_;  // an item that did not reach its awaiter
};

template <class T>
class SharedQueue<T>::ItemDelivery final : public bridge::Delivery {
 public:
  ItemDelivery(std::shared_ptr<SharedQueue> queue, T item, AsyncMutex::Guard guard)
      : queue_(std::move(queue)), item_(std::move(item)), guard_(std::move(guard)) {}

  ~ItemDelivery() override {
    if (item_) queue_->returned_ = std::move(item_);
  }

  kit::Ref to_python(PyObject*) override { return item_to_python(*item_); }

  void delivered() override {
    item_.reset();
    guard_.unlock();
  }

 private:
  std::shared_ptr<SharedQueue> queue_;
  std::optional<T> item_;
  AsyncMutex::Guard guard_;  // destroyed first, after the item went back
};

template <class T>
Task<bridge::DeliveryPtr> SharedQueue<T>::next_item(std::shared_ptr<SharedQueue> queue) {
  AsyncMutex::Guard guard = co_await queue->mutex_.lock();
  std::optional<T> item = std::exchange(queue->returned_, std::nullopt);
  if (!item) item = co_await queue->receiver_.recv();
  if (!item) co_return bridge::end_of_stream();
  co_return std::make_unique<ItemDelivery>(std::move(queue), std::move(*item), std::move(guard));
}

// The work factory of a stream's `__anext__`.
template <class T>
bridge::Awaitable next_of(std::shared_ptr<SharedQueue<T>> queue) {
  return {[queue] { return SharedQueue<T>::next_item(queue); }, nullptr};
}

}  // namespace ravo_voice::stream
