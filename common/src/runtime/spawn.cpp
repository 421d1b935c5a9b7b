/*
 * Arms a Deadline's timer at construction; only a normal expiry sets the cell, and destruction
 * cancels the timer.
 */
#include "runtime/spawn.hpp"

namespace weft_common::runtime {

Deadline::Deadline(const Executor& executor, std::chrono::steady_clock::duration limit)
    : timer_(std::make_shared<asio::steady_timer>(executor, limit)) {
  timer_->async_wait([expired = expired_](std::error_code ec) {
    if (!ec) expired.set(true);
  });
}

Deadline::~Deadline() { timer_->cancel(); }

}  // namespace weft_common::runtime
