/*
 * Tests the pool's life cycle on real threads and sockets: thread naming and shutdown, no task
 * running after shutdown, release without shutdown, start failures, and openings that meet a
 * closed pool, a shutdown or a caller's time limit. Pending connects go to a Blackhole, a loopback
 * UDP socket that never answers, so a connect stays pending as long as a test needs. Pools either
 * own their thread or run on a TestRuntime, an io_context on a test thread, where shutdown waits
 * for nothing. Thread counts are read from /proc and polled with eventually, since threads of
 * earlier tests may still be leaving.
 */
#include "connection_pool/connection_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace weft_client_lib::connection_pool {
namespace {

namespace runtime = weft_common::runtime;
using namespace std::chrono_literals;

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
  int count = 0;
  // Each entry under /proc/self/task is a thread of this process, and its comm file holds the
  // thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread that exits during the scan leaves an unreadable comm and is not counted.
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Polls until pred holds; generous limit, so timing never decides a test.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Polls every 5 ms, so the default 5000 ms limit allows about 1000 checks.
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Sets its flag when the task frame that holds it is destroyed.
struct FrameGuard {
  std::shared_ptr<std::atomic<bool>> dropped;
  // For ticker, whose loop never ends, this runs only when the runtime cancels or destroys its
  // frame.
  ~FrameGuard() {
    if (dropped) *dropped = true;
  }
};

// A task that counts ticks every millisecond until it is cancelled.
runtime::Task<void> ticker(std::shared_ptr<std::atomic<int>> ticks, std::shared_ptr<std::atomic<bool>> dropped) {
  FrameGuard guard{std::move(dropped)};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    ++*ticks;
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::shared_ptr<ConnectionPool> make_pool() {
  auto pool = ConnectionPool::create();
  EXPECT_TRUE(pool.has_value());
  return pool ? *pool : nullptr;
}

// A UDP port that takes packets and never answers: a connect to it stays pending.
struct Blackhole {
  asio::io_context io;
  // Port 0 lets the system pick a free port; nothing ever reads the socket, so no packet sent to
  // it gets a reply.
  asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  weft_common::uri::Uri uri() {
    return *weft_common::uri::Uri::parse("https://127.0.0.1:" + std::to_string(socket.local_endpoint().port()) + "/");
  }
};

// An io_context on a thread of the test: the "existing runtime" of a pool.
struct TestRuntime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Declared after io and work, so the thread starts only once both exist.
  std::thread thread{[this] { io.run(); }};
  ~TestRuntime() {
    // Releasing the guard and stopping io lets run() return, so the join cannot block.
    work.reset();
    io.stop();
    thread.join();
  }
  // The task's result, wrapped so that it need not be default-constructible.
  template <class T>
  std::future<std::optional<T>> run(runtime::Task<T> task) {
    auto wrapped = [](runtime::Task<T> t) -> runtime::Task<std::optional<T>> { co_return co_await std::move(t); };
    return asio::co_spawn(io, wrapped(std::move(task)), asio::use_future);
  }
};

weft_common::api::weft::room::HelloRoom hello() {
  weft_common::api::weft::room::HelloRoom h;
  h.token = "token";
  return h;
}

TEST(ConnectionPoolTest, IdsContinueOneSequence) {
  // create takes one id from the sequence, so the next next_id call returns first + 1 and a second
  // pool gets first + 2.
  auto first = ids::NEXT_ID.load();
  auto pool = make_pool();
  EXPECT_EQ(pool->id(), first);
  EXPECT_EQ(ids::next_id(), first + 1);
  auto second = make_pool();
  EXPECT_EQ(second->id(), first + 2);
  second->shutdown();
  pool->shutdown();
}

// Pool threads of earlier tests in this process may still be on their way out.
bool no_pool_threads() {
  return eventually([] { return threads_named("ravo connection") == 0; });
}

TEST(ConnectionPoolTest, ThreadIsNamedAndShutdownWaitsForIt) {
  ASSERT_TRUE(no_pool_threads());
  auto pool = make_pool();
  EXPECT_TRUE(eventually([&] { return threads_named("ravo connection") == 1; }));
  pool->shutdown();
  EXPECT_TRUE(eventually([&] { return threads_named("ravo connection") == 0; }));
  // A second shutdown finds nothing left to do.
  auto start = std::chrono::steady_clock::now();
  pool->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(pool->connections().has_value());
}

TEST(ConnectionPoolTest, NoTaskRunsAfterShutdownReturns) {
  auto pool = make_pool();
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(pool->handle().spawn([=] { return ticker(ticks, dropped); }));
  ASSERT_TRUE(eventually([&] { return *ticks > 5; }));
  pool->shutdown();
  // shutdown returns only after the runtime has destroyed the ticker's frame.
  EXPECT_TRUE(*dropped);
  int after = *ticks;
  std::this_thread::sleep_for(50ms);
  // Ticks stay the same for 50 ms, so the ticker no longer runs.
  EXPECT_EQ(*ticks, after);
  // The runtime is gone: work spawned now is refused.
  EXPECT_FALSE(pool->handle().spawn([=] { return ticker(ticks, nullptr); }));
}

TEST(ConnectionPoolTest, ReleasedPoolStopsItsThreadUnobserved) {
  ASSERT_TRUE(no_pool_threads());
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  {
    auto pool = make_pool();
    ASSERT_TRUE(pool->handle().spawn([=] { return ticker(ticks, dropped); }));
    ASSERT_TRUE(eventually([&] { return *ticks > 0; }));
  }
  EXPECT_TRUE(eventually([&] { return dropped->load(); }));
  EXPECT_TRUE(eventually([&] { return threads_named("ravo connection") == 0; }));
}

TEST(ConnectionPoolTest, StartFailures) {
  // A thread that is gone before it receives the runtime.
  auto died = ConnectionPool::create_with_starter([](std::function<void()> body) {
    // The body is dropped unrun, so the thread never receives the runtime although the starter
    // reports success.
    body = nullptr;
    return std::error_code{};
  });
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().text(), "connection pool thread died during startup");

  auto refused = ConnectionPool::create_with_starter(
      [](std::function<void()>) { return std::make_error_code(std::errc::resource_unavailable_try_again); });
  ASSERT_FALSE(refused);
  // A starter's own error passes through, with its system message as the text.
  EXPECT_EQ(refused.error().text(), std::make_error_code(std::errc::resource_unavailable_try_again).message());
}

TEST(ConnectionPoolTest, OpeningAfterShutdownIsClosedWithoutConnecting) {
  TestRuntime rt;
  auto pool = *ConnectionPool::create(rt.io.get_executor());
  pool->shutdown();  // an existing runtime: returns without waiting for anything
  Blackhole hole;
  // The map is already closed, so the opening fails with Closed although the address is real.
  auto opened = *rt.run(ConnectionPool::open_session(pool, {hole.uri(), "", {}}, hello())).get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ConnectionPoolError::Kind::Closed);
  EXPECT_EQ(opened.error().text(), "connection pool is closed");
}

TEST(ConnectionPoolTest, ShutdownAbortsAPendingConnect) {
  TestRuntime rt;
  auto pool = *ConnectionPool::create(rt.io.get_executor());
  Blackhole hole;
  auto opening = rt.run(ConnectionPool::open_session(pool, {hole.uri(), "", {}}, hello()));
  ASSERT_TRUE(eventually([&] {
    auto map = pool->connections();
    // One entry whose flag is false: the opening is still Pending in its connect.
    return map && map->size() == 1 && !map->front().second;
  }));
  pool->shutdown();
  // The opening runs on the test's runtime, which goes on after shutdown, so it always completes,
  // with Closed.
  ASSERT_EQ(opening.wait_for(3s), std::future_status::ready);
  auto opened = *opening.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "connection pool is closed");
}

TEST(ConnectionPoolTest, CallerLimitLeavesNoPendingEntry) {
  TestRuntime rt;
  auto pool = *ConnectionPool::create(rt.io.get_executor());
  Blackhole hole;
  for (int i = 0; i < 3; ++i) {
    auto limited =
        rt.run(runtime::with_timeout(ConnectionPool::open_session(pool, {hole.uri(), "", {}}, hello()), 200ms));
    EXPECT_FALSE(limited.get()->has_value());
    auto map = pool->connections();
    ASSERT_TRUE(map);
    // Checked after each of three rounds, so no entry builds up over repeated openings.
    EXPECT_TRUE(map->empty());
  }
  pool->shutdown();
  EXPECT_FALSE(pool->connections());
}

TEST(ConnectionPoolTest, ShutdownDuringAConnectReturnsPromptly) {
  ASSERT_TRUE(no_pool_threads());
  auto pool = make_pool();
  Blackhole hole;
  ConnectionKey key{hole.uri(), "", {}};
  // The opening runs on the pool's own thread and is left unfinished when shutdown comes.
  ASSERT_TRUE(pool->handle().spawn([pool, key]() -> runtime::Task<void> {
    auto h = hello();
    (void)co_await ConnectionPool::open_session(pool, key, std::move(h));
  }));
  ASSERT_TRUE(eventually([&] {
    auto map = pool->connections();
    return map && map->size() == 1;
  }));
  auto start = std::chrono::steady_clock::now();
  pool->shutdown();
  // Under 3 s: the connect waiting on a peer that never answers does not delay the thread's end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(eventually([&] { return threads_named("ravo connection") == 0; }));
}

TEST(ConnectionStatsTest, UnitsAndFormulas) {
  session::ConnectionStats stats;
  // 1,500,000,000 ns splits into 1 s and 500,000,000 ns, and reads as 1500 ms.
  stats.rtt_ns = 1'500'000'000;
  auto rtt = session::round_trip(stats);
  EXPECT_EQ(rtt.seconds, 1u);
  EXPECT_EQ(rtt.nanoseconds, 500'000'000u);
  EXPECT_FLOAT_EQ(session::rtt_ms(stats), 1500.0f);
  EXPECT_EQ(session::udp_tx_loss(stats), 0.0f);  // nothing sent
  stats.sent_packets = 200;
  stats.lost_packets = 3;
  // 3 lost of 200 sent gives 1.5, so the loss is a percentage.
  EXPECT_FLOAT_EQ(session::udp_tx_loss(stats), 1.5f);
}

}  // namespace
}  // namespace weft_client_lib::connection_pool
