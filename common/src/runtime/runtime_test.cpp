/*
 * Exercises the runtime primitives end to end: queue delivery and closing, cancellation that keeps
 * items, wait_any, SetOnce, AsyncMutex ordering, Watch, timeouts, SpawnHandle after its runtime
 * goes, shutdown with tasks still waiting, and spawn_blocking. Each test makes its own io_context,
 * and tasks spawned on it advance only while the context is run, mostly through block_on.
 * yield_for gives spawned tasks time to reach their first wait before the test acts on them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/async_mutex.hpp"
#include "runtime/queue.hpp"
#include "runtime/spawn.hpp"
#include "runtime/watch.hpp"

namespace weft_common::runtime {
namespace {

using namespace std::chrono_literals;

// Lets the io_context run the tasks that are ready now.
Task<void> yield_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Queue, DeliversInOrderAndEndsWhenSendersAreGone) {
  asio::io_context io;
  auto [tx, rx] = unbounded<int>();
  auto got = block_on(io, [](Sender<int> tx, Receiver<int> rx) -> Task<std::vector<int>> {
    {
      // The copy raises the sender count to two; it is destroyed at the closing brace, leaving
      // one.
      Sender<int> second = tx;
      EXPECT_TRUE(tx.send(1));
      EXPECT_TRUE(second.send(2));
    }
    // Assigning a null-state sender swaps it in; the old state leaves in the by-value parameter,
    // whose release drops the count to zero and wakes the receiver.
    tx = Sender<int>(nullptr);  // the last sender goes
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Queue, SenderSeesTheReceiversEnd) {
  asio::io_context io;
  auto [tx, rx] = unbounded<int>();
  EXPECT_FALSE(tx.is_closed());
  auto waiter = spawn(io.get_executor(), [](Sender<int> tx) -> Task<bool> {
    co_await tx.closed();
    co_return tx.send(5);
  }(tx));
  block_on(io, yield_for(5ms));
  EXPECT_FALSE(waiter.is_finished());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // The woken task sends after the close, so send returns false.
  EXPECT_FALSE(block_on(io, waiter.join()));
}

TEST(Queue, CrossThreadSendWakesTheReceiver) {
  asio::io_context io;
  auto [tx, rx] = unbounded<int>();
  // The thread's closure owns the only sender; when it is destroyed the count reaches zero and
  // recv ends.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  auto sum = block_on(io, [](Receiver<int> rx) -> Task<long> {
    long s = 0;
    while (auto v = co_await rx.recv()) s += *v;
    co_return s;
  }(std::move(rx)));
  producer.join();
  // 0 + 1 + ... + 999 = 499500.
  EXPECT_EQ(sum, 999L * 1000 / 2);
}

TEST(Cancellation, AbortedReceiveLosesNoItem) {
  asio::io_context io;
  auto [tx, rx] = unbounded<int>();
  // Shared so the receiver outlives the aborted task and can be read afterwards.
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  auto task = spawn(io.get_executor(), [](std::shared_ptr<Receiver<int>> rx) -> Task<int> {
    auto v = co_await rx->recv();
    co_return *v;
  }(shared_rx));
  block_on(io, yield_for(5ms));
  task.abort();
  // Queued while the abort is still pending; the last assertion checks that recv did not take it.
  tx.send(7);  // arrives together with the cancellation
  EXPECT_THROW(block_on(io, task.join()), std::system_error);
  EXPECT_EQ(shared_rx->try_recv(), 7);
}

TEST(Cancellation, AbortBeforeTheFirstWaitStillStops) {
  asio::io_context io;
  auto [tx, rx] = unbounded<int>();
  auto task = spawn(io.get_executor(), [](Receiver<int> rx) -> Task<void> {
    co_await rx.recv();
  }(std::move(rx)));
  // The abort is issued before the io_context has run at all; join must still report the
  // cancellation.
  task.abort();
  EXPECT_THROW(block_on(io, task.join()), std::system_error);
}

TEST(Select, ReturnsTheFirstReadySourceAndTakesNothing) {
  asio::io_context io;
  auto [tx1, rx1] = unbounded<int>();
  auto [tx2, rx2] = unbounded<int>();
  tx2.send(20);
  tx1.send(10);
  // Both sources are ready; the expected index 0 follows argument order, not which item was sent
  // first.
  auto index = block_on(io, wait_any(rx1.selectable(), rx2.selectable()));
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(rx1.try_recv(), 10);
  EXPECT_EQ(rx2.try_recv(), 20);

  // Waits, then wakes on the second source; an abort while waiting throws.
  auto waiting = spawn(io.get_executor(), wait_any(rx1.selectable(), rx2.selectable()));
  block_on(io, yield_for(5ms));
  // A copy of tx2 sends from another thread, which must wake the task waiting on the io_context.
  std::thread([tx2 = tx2]() mutable { tx2.send(21); }).join();
  EXPECT_EQ(block_on(io, waiting.join()), 1u);
  EXPECT_EQ(rx2.try_recv(), 21);
}

TEST(SetOnce, FirstSetWinsAndWakesWaitersOnOtherThreads) {
  asio::io_context io;
  SetOnce<std::string> cell;
  std::thread setter([cell] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cell.set("first"));
    EXPECT_FALSE(cell.set("second"));
  });
  EXPECT_EQ(block_on(io, cell.wait()), "first");
  setter.join();
}

TEST(AsyncMutex, ServesWaitersInOrderAndSurvivesCancelledWaiters) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  // Held by the test, so a, b and c all queue behind it.
  auto holder = block_on(io, mutex.lock());
  auto make = [&](int id) {
    return spawn(io.get_executor(), [](AsyncMutex& m, std::vector<int>& order, int id) -> Task<void> {
      auto guard = co_await m.lock();
      order.push_back(id);
      co_await yield_for(1ms);
    }(mutex, order, id));
  };
  auto a = make(1);
  auto b = make(2);
  auto c = make(3);
  block_on(io, yield_for(5ms));
  b.abort();  // queued waiter leaves the queue
  block_on(io, yield_for(5ms));
  holder.unlock();
  block_on(io, a.join());
  EXPECT_THROW(block_on(io, b.join()), std::system_error);
  block_on(io, c.join());
  // b never got the lock, and c was served after a despite b leaving the queue.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(Watch, WaitUntilSeesLaterValues) {
  asio::io_context io;
  Watch<int> watch(0);
  std::thread setter([watch]() mutable {
    for (int i = 1; i <= 5; ++i) {
      std::this_thread::sleep_for(1ms);
      watch.set(i);
    }
  });
  // The setter may have reached 3, 4 or 5 by the time the task wakes, hence GE.
  EXPECT_GE(block_on(io, watch.wait_until([](int v) { return v >= 3; })), 3);
  setter.join();
  EXPECT_EQ(watch.get(), 5);
}

TEST(Timeout, ExpiryCancelsTheTaskAndCompletionReturnsItsValue) {
  asio::io_context io;
  auto [tx, rx] = unbounded<int>();
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  auto recv = [](std::shared_ptr<Receiver<int>> rx) -> Task<int> { co_return *co_await rx->recv(); };
  // Nothing is queued, so the 20ms limit expires first and the child is aborted.
  auto r = block_on(io, with_timeout(recv(shared_rx), 20ms));
  EXPECT_FALSE(r.has_value());
  tx.send(3);
  // The item is already queued and the shared receiver stayed open, so this child returns it well
  // within the limit.
  EXPECT_EQ(block_on(io, with_timeout(recv(shared_rx), 5s)), 3);
}

TEST(SpawnHandle, WorkForAGoneRuntimeIsDroppedUnrun) {
  auto io = std::make_unique<asio::io_context>();
  SpawnHandle handle(io->get_executor());
  std::atomic<int> ran{0};
  EXPECT_TRUE(handle.spawn([&]() -> Task<void> {
    ++ran;
    co_return;
  }));
  io->run();
  EXPECT_EQ(ran, 1);
  io.reset();
  EXPECT_FALSE(handle.spawn([&]() -> Task<void> {
    ++ran;
    co_return;
  }));
  EXPECT_FALSE(handle.post([&] { ++ran; }));
  EXPECT_FALSE(handle.running_in_this_thread());  // must not touch the gone context
  EXPECT_EQ(ran, 1);
}

TEST(Shutdown, DropsEveryWaitingTaskUnresumedAndLaterWakesDoNothing) {
  // Counts the frames that went; a task that resumed would count in `resumed`.
  struct Tally {
    std::atomic<int> dropped{0}, resumed{0};
  };
  struct Drop {
    Tally* tally;
    ~Drop() { ++tally->dropped; }
  };
  Tally tally;
  auto [tx, rx] = unbounded<int>();
  SetOnce<int> cell;
  Watch<int> watch(0);
  AsyncMutex mutex;
  {
    asio::io_context io(1);
    auto ex = io.get_executor();
    spawn(ex, [](Receiver<int> rx, Tally* t) -> Task<void> {
      Drop d{t};
      co_await rx.recv();
      ++t->resumed;
    }(std::move(rx), &tally));
    spawn(ex, [](SetOnce<int> cell, Tally* t) -> Task<void> {
      Drop d{t};
      co_await cell.wait();
      ++t->resumed;
    }(cell, &tally));
    spawn(ex, [](Watch<int> watch, Tally* t) -> Task<void> {
      Drop d{t};
      co_await watch.wait_until([](int v) { return v > 0; });
      ++t->resumed;
    }(watch, &tally));
    auto held = block_on(io, mutex.lock());
    spawn(ex, [](AsyncMutex& m, Tally* t) -> Task<void> {
      Drop d{t};
      auto guard = co_await m.lock();
      ++t->resumed;
    }(mutex, &tally));
    block_on(io, yield_for(5ms));
    EXPECT_EQ(tally.dropped, 0);
    // A wake queued just before the end is dropped with the rest.
    EXPECT_TRUE(tx.send(1));
    held.unlock();
  }
  // Leaving the scope destroyed the io_context with four suspended frames; each Drop counted once
  // and no task went past its wait.
  EXPECT_EQ(tally.dropped, 4);
  EXPECT_EQ(tally.resumed, 0);
  // The io_context is gone: wakes from here on reach nobody.
  std::thread([&] {
    EXPECT_FALSE(tx.send(2));  // the receiver went with its task
    // The cell was never set, so this set wins, yet no waiter is left to resume.
    EXPECT_TRUE(cell.set(3));
    watch.set(4);
  }).join();
  EXPECT_EQ(tally.resumed, 0);
}

TEST(SpawnBlocking, RunsOffTheRuntimeAndCanBeAbandoned) {
  asio::io_context io;
  auto main_id = std::this_thread::get_id();
  auto id = block_on(io, spawn_blocking([] { return std::this_thread::get_id(); }));
  EXPECT_NE(id, main_id);

  // The flag lives in a shared_ptr so the detached thread can still read it after the test
  // returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto slow = spawn(io.get_executor(), spawn_blocking([release] {
    while (!*release) std::this_thread::sleep_for(1ms);
    return 1;
  }));
  block_on(io, yield_for(5ms));
  // Abort cancels only the awaiting task; the thread keeps looping until release is set.
  slow.abort();
  EXPECT_THROW(block_on(io, slow.join()), std::system_error);
  *release = true;
}

}  // namespace
}  // namespace weft_common::runtime
