// The pool's own operating-system thread and the single-thread runtime (one
// asio io_context) it drives.
//
// Start-up (`spawn_new_runtime`, called by `ConnectionPool::create` on the
// caller's thread): start the thread, build the runtime on the caller's
// thread, hand the runtime over to the thread and keep a spawn handle of it.
// The thread is detached, never joined: its end is observed only through the
// `CompletionFlag`, which it completes as its very last action, after the
// runtime has been shut down (every remaining task cancelled and dropped on
// the pool thread, I/O objects closed).
//
// Stopping: `StopSender::send`, or simply releasing the sender, tells the
// thread to stop. The stop is queued behind work that other threads posted
// before it (connection closes, task aborts), so that work still runs.
//
// Ownership: `RuntimeThread` (held by the pool) owns the stop sender and a
// reference to the flag; the thread owns the runtime, the stop future and
// the other reference to the flag.
//
// Errors: `PoolStartError`, the operating system's error when the thread
// cannot be started, the runtime's error when it cannot be built, or
// "connection pool thread died during startup".
#pragma once

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "expected.hpp"
#include "runtime/spawn.hpp"

namespace weft_client_lib::connection_pool {

using weft_common::Expected;

// The name of every pool thread. Linux keeps 15 bytes of a thread name, so
// it shows as "ravo connection" in /proc/<pid>/task/*/comm.
inline constexpr const char* kThreadName = "ravo connection pool";

// How long the pool thread gives the runtime's blocking work at shutdown.
inline constexpr std::chrono::seconds kRuntimeShutdownLimit{1};

// An I/O error of pool creation; displays `message`.
struct PoolStartError {
  std::error_code code;  // empty for "connection pool thread died during startup"
  std::string message;
  const std::string& text() const { return message; }
  static PoolStartError died_during_startup() { return {{}, "connection pool thread died during startup"}; }
};

// A run-once flag another thread can wait for. Any thread.
class CompletionFlag {
 public:
  void complete();
  bool is_complete() const;
  void wait() const;
  // False when the limit passed first.
  bool wait_for(std::chrono::steady_clock::duration limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool complete_ = false;
};

// The runtime the pool thread drives: one io_context (concurrency hint 1)
// kept running by a work guard until the stop.
struct Runtime {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

// One-shot channel of the runtime from the creating thread to the pool
// thread. The sender learns when the receiver is already gone.
struct HandoverState;
class RuntimeSender {
 public:
  explicit RuntimeSender(std::shared_ptr<HandoverState> state) : state_(std::move(state)) {}
  RuntimeSender(RuntimeSender&&) noexcept = default;
  RuntimeSender& operator=(RuntimeSender&&) = delete;
  ~RuntimeSender();
  // Hands the runtime over: null on success, the runtime itself back when
  // the receiver is already gone.
  std::unique_ptr<Runtime> send(std::unique_ptr<Runtime> runtime);

 private:
  std::shared_ptr<HandoverState> state_;
};
class RuntimeReceiver {
 public:
  explicit RuntimeReceiver(std::shared_ptr<HandoverState> state) : state_(std::move(state)) {}
  RuntimeReceiver(RuntimeReceiver&&) noexcept = default;
  RuntimeReceiver& operator=(RuntimeReceiver&&) = delete;
  ~RuntimeReceiver();
  // Blocks until the runtime arrives; nullptr when the sender went without sending.
  std::unique_ptr<Runtime> recv();

 private:
  std::shared_ptr<HandoverState> state_;
};
std::pair<RuntimeSender, RuntimeReceiver> runtime_handover();

// The stop channel: the future completes when the sender sends or is released.
struct StopState;
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) = delete;
  ~StopSender();
  void send();

 private:
  std::shared_ptr<StopState> state_;
};
class StopFuture {
 public:
  explicit StopFuture(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
  StopFuture(StopFuture&&) noexcept = default;
  StopFuture& operator=(StopFuture&&) = delete;
  // Runs the io_context on this thread until the stop arrives. A task that
  // throws out of the run loop is logged and the loop goes on.
  void drive(asio::io_context& context);

 private:
  std::shared_ptr<StopState> state_;
};
std::pair<StopSender, StopFuture> stop_channel();

// What the pool keeps of its thread. Caller's thread (the pool's owner).
struct RuntimeThread {
  std::mutex stop_mutex;
  std::optional<StopSender> stop;  // taken out by shutdown
  std::shared_ptr<CompletionFlag> completion;
};

// Starts a thread that runs `body`; the default names it kThreadName and
// detaches it. Returns the operating system's error when it cannot start.
// Tests inject their own.
using ThreadStarter = std::function<std::error_code(std::function<void()> body)>;
std::error_code start_pool_thread(std::function<void()> body);

struct StartedRuntime {
  weft_common::runtime::SpawnHandle handle;
  std::shared_ptr<CompletionFlag> completion;
};

// Start-up steps 2 to 6: flag, hand-over channel, thread, runtime, hand-over.
Expected<StartedRuntime, PoolStartError> spawn_new_runtime(StopFuture stop,
                                                           const ThreadStarter& starter = start_pool_thread);

// The thread body: waits for the runtime, drives it until the stop, shuts
// it down and completes the flag.
void run_pool_thread(RuntimeReceiver runtime, StopFuture stop, std::shared_ptr<CompletionFlag> completion);

}  // namespace weft_client_lib::connection_pool
