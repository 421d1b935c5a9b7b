#include "connection_pool/runtime_thread.hpp"

#include <pthread.h>

#include <thread>

#include "log.hpp"

namespace weft_client_lib::connection_pool {

namespace {
constexpr std::string_view kTarget = "weft_client_lib::connection_pool";
}

// ---- completion flag ----

void CompletionFlag::complete() {
  {
    std::lock_guard lock(mutex_);
    complete_ = true;
  }
  changed_.notify_all();
}

bool CompletionFlag::is_complete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

void CompletionFlag::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return complete_; });
}

bool CompletionFlag::wait_for(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return complete_; });
}

// ---- runtime hand-over ----

struct HandoverState {
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_ptr<Runtime> runtime;
  bool sender_gone = false;
  bool receiver_gone = false;
};

std::pair<RuntimeSender, RuntimeReceiver> runtime_handover() {
  auto state = std::make_shared<HandoverState>();
  return {RuntimeSender(state), RuntimeReceiver(state)};
}

RuntimeSender::~RuntimeSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
}

std::unique_ptr<Runtime> RuntimeSender::send(std::unique_ptr<Runtime> runtime) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return runtime;
    state_->runtime = std::move(runtime);
  }
  state_->changed.notify_all();
  return nullptr;
}

RuntimeReceiver::~RuntimeReceiver() {
  if (!state_) return;
  std::unique_ptr<Runtime> unclaimed;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    unclaimed = std::move(state_->runtime);
  }
}

std::unique_ptr<Runtime> RuntimeReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->runtime || state_->sender_gone; });
  return std::move(state_->runtime);
}

// ---- stop channel ----

struct StopState {
  std::mutex mutex;
  bool stopped = false;
  asio::io_context* context = nullptr;  // while the pool thread drives it
};

std::pair<StopSender, StopFuture> stop_channel() {
  auto state = std::make_shared<StopState>();
  return {StopSender(state), StopFuture(state)};
}

namespace {

// Queued behind whatever was posted before, so closes and aborts that
// shutdown requested still run before the loop ends.
void post_stop(asio::io_context& context) {
  asio::post(context, [&context] { context.stop(); });
}

}  // namespace

void StopSender::send() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return;
  state_->stopped = true;
  if (state_->context) post_stop(*state_->context);
}

StopSender::~StopSender() { send(); }

void StopFuture::drive(asio::io_context& context) {
  {
    std::lock_guard lock(state_->mutex);
    state_->context = &context;
    if (state_->stopped) post_stop(context);
  }
  for (;;) {
    try {
      context.run();
    } catch (const std::exception& e) {
      weft_common::log::write(kTarget, weft_common::log::Level::Error, "pool task failed: ", e.what());
    } catch (...) {
      weft_common::log::write(kTarget, weft_common::log::Level::Error, "pool task failed");
    }
    std::lock_guard lock(state_->mutex);
    // run() returns for the stop, or when a task threw; only the stop ends the loop.
    if (state_->stopped) break;
    context.restart();
  }
  std::lock_guard lock(state_->mutex);
  state_->context = nullptr;
}

// ---- the thread ----

std::error_code start_pool_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      // Linux refuses names above 15 bytes: keep the first 15.
      std::string name(kThreadName);
      name.resize(std::min<std::size_t>(name.size(), 15));
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

void run_pool_thread(RuntimeReceiver receiver, StopFuture stop, std::shared_ptr<CompletionFlag> completion) {
  auto runtime = receiver.recv();
  if (runtime) {
    stop.drive(runtime->context);
    // Destroying the io_context cancels every remaining task: their frames
    // are dropped here without being resumed, and the I/O objects close.
    // Blocking work runs on detached threads of its own (spawn_blocking),
    // whose results are dropped, so nothing here waits for it.
    runtime->work.reset();
    runtime.reset();
  }
  completion->complete();
}

Expected<StartedRuntime, PoolStartError> spawn_new_runtime(StopFuture stop, const ThreadStarter& starter) {
  auto completion = std::make_shared<CompletionFlag>();
  auto [sender, receiver] = runtime_handover();
  // The body owns the receiver, the stop future and the flag; a body that
  // is released without running releases them too.
  auto body = std::make_shared<std::tuple<RuntimeReceiver, StopFuture, std::shared_ptr<CompletionFlag>>>(
      std::move(receiver), std::move(stop), completion);
  if (auto error = starter([body = std::move(body)]() mutable {
        auto [r, s, c] = std::move(*body);
        body.reset();
        run_pool_thread(std::move(r), std::move(s), std::move(c));
      })) {
    return weft_common::unexpected(PoolStartError{error, error.message()});
  }

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::system_error& e) {
    // Releasing the sender tells the thread to end.
    return weft_common::unexpected(PoolStartError{e.code(), e.what()});
  }
  StartedRuntime started{weft_common::runtime::SpawnHandle(runtime->context.get_executor()), completion};
  if (auto refused = sender.send(std::move(runtime))) {
    // It never ran, so shutting it down here waits for nothing.
    refused.reset();
    return weft_common::unexpected(PoolStartError::died_during_startup());
  }
  return started;
}

}  // namespace weft_client_lib::connection_pool
