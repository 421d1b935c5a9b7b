#include "runtime/core.hpp"

#include <algorithm>

namespace weft_common::runtime {
namespace {

// Keeps the gate of one io_context and closes it when that context shuts down.
class GateService : public asio::execution_context::service {
 public:
  using key_type = GateService;
  static inline asio::execution_context::id id;

  explicit GateService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  std::shared_ptr<Gate> gate(const Executor& executor) {
    std::lock_guard lock(mutex_);
    if (!gate_) {
      gate_ = std::make_shared<Gate>(executor);
      if (closed_) gate_->close();
    }
    return gate_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (gate_) gate_->close();
  }

  std::mutex mutex_;
  std::shared_ptr<Gate> gate_;
  bool closed_ = false;
};

bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void throw_cancelled() {
  throw std::system_error(asio::error::operation_aborted);
}

Task<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (is_cancelled(state)) throw_cancelled();
}

Gate::Gate(Executor executor) : executor_(std::move(executor)) {}

bool Gate::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  asio::post(executor_, std::move(fn));
  return true;
}

bool Gate::running_in_this_thread() const {
  // Under the lock: once close() has run, the io_context may be gone.
  std::lock_guard lock(mutex_);
  return open_ && on_io_thread_locked();
}

bool Gate::on_io_thread_locked() const {
  auto* io = executor_.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

void Gate::close() {
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> hooks;
  std::vector<std::unique_ptr<detail::Resumption>> parked;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    hooks.swap(close_hooks_);
    while (suspended_) parked.push_back(suspended_->unpark_locked());
  }
  for (auto& [owner, hook] : hooks) {
    if (auto alive = owner.lock()) hook();
  }
  // Destroying a parked task's handler unwinds it through the io_context,
  // whose shutdown destroys it without resuming it.
  parked.clear();
}

void Gate::on_close(std::weak_ptr<void> owner, std::function<void()> hook) {
  std::unique_lock lock(mutex_);
  if (!open_) {
    lock.unlock();
    if (auto alive = owner.lock()) hook();
    return;
  }
  // Drop hooks of owners that are gone, so long-lived contexts do not grow.
  std::erase_if(close_hooks_, [](const auto& entry) { return entry.first.expired(); });
  close_hooks_.emplace_back(std::move(owner), std::move(hook));
}

std::shared_ptr<Gate> gate_of(const Executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<GateService>(context).gate(executor);
}

std::shared_ptr<Waiter> Waiter::create(const Executor& executor) {
  return std::make_shared<Waiter>(executor);
}

Waiter::Waiter(const Executor& executor) : gate_(gate_of(executor)) {}

Waiter::~Waiter() {
  // A parked task owns its waiter, so nothing is parked here any more.
  std::lock_guard lock(gate_->mutex_);
  if (parked_) unpark_locked();
}

std::unique_ptr<detail::Resumption> Waiter::unpark_locked() {
  if (!parked_) return nullptr;
  (prev_ ? prev_->next_ : gate_->suspended_) = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  return std::move(parked_);
}

void Waiter::wake() {
  std::unique_ptr<detail::Resumption> task;
  {
    std::lock_guard lock(gate_->mutex_);
    if (woken_ || !gate_->open_) return;
    woken_ = true;
    if (!gate_->on_io_thread_locked()) {
      // The parked task belongs to the io_context's thread.
      asio::post(gate_->executor_, [self = shared_from_this()] { self->resume_if_woken(); });
      return;
    }
    // Not parked: the task is on its way to wait() and takes the wake there.
    task = unpark_locked();
    if (task) woken_ = false;
  }
  if (task) task->post();
}

void Waiter::resume_if_woken() {
  std::unique_ptr<detail::Resumption> task;
  {
    std::lock_guard lock(gate_->mutex_);
    // A stale wake, already taken by a wait, resumes nothing.
    if (woken_) task = unpark_locked();
    if (task) woken_ = false;
  }
  if (task) task->post();
}

void Waiter::on_cancel(asio::cancellation_type type) {
  if (type == asio::cancellation_type::none) return;
  std::unique_ptr<detail::Resumption> task;
  {
    std::lock_guard lock(gate_->mutex_);
    task = unpark_locked();
  }
  if (task) task->post();
}

void WaitList::remove(const Waiter* waiter) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [&](const auto& w) { return w.get() == waiter; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitList::wake_all() {
  for (auto& waiter : waiters_) waiter->wake();
}

Task<std::size_t> wait_any(std::vector<Selectable*> sources) {
  // Read once: the state is the task's for its whole life. (A co_await
  // inside a condition also trips a g++ 12 miscompilation.)
  const auto state = co_await asio::this_coro::cancellation_state;
  std::shared_ptr<Waiter> waiter;
  for (;;) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i]->ready()) co_return i;
    }
    if (is_cancelled(state)) throw_cancelled();
    if (!waiter) waiter = Waiter::create(co_await asio::this_coro::executor);
    for (auto* source : sources) source->add_waiter(waiter);
    // Registered first, checked second: a wake between the two is not missed.
    struct Unregister {
      const std::vector<Selectable*>& sources;
      Waiter* waiter;
      ~Unregister() {
        for (auto* source : sources) source->remove_waiter(waiter);
      }
    } unregister{sources, waiter.get()};
    bool any_ready = false;
    for (auto* source : sources) any_ready = any_ready || source->ready();
    if (any_ready) continue;
    co_await waiter->wait();
    // Cancellation wins over a wake that came at the same moment; nothing
    // has been taken yet, so nothing is lost.
    if (is_cancelled(state)) throw_cancelled();
  }
}

}  // namespace weft_common::runtime
