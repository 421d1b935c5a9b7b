// The runner's own reports, with a pool on a runtime of the test and a
// gateway exchange of the test's making.
#include "room/runner.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "token/token.hpp"

namespace weft_client_lib::room {
namespace {

using namespace std::chrono_literals;

// A status as the tests compare it; operator<< lets gtest print mismatches readably.
struct Status {
  downstream::RoomStatus status;
  std::string message;
  friend bool operator==(const Status&, const Status&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Status& s) {
    return out << downstream::to_json(s.status) << " \"" << s.message << '"';
  }
};

const Status kInitialConnect{downstream::RoomStatus::Joining, "initial connect"};
// The closing status a room gets when its pool or runtime goes away under it.
const Status kPoolShutDown{downstream::RoomStatus::Closed, "connection pool has been shut down"};

// A room whose token sends it to the gateway, whose requests `post` answers.
struct GatewayRoom {
  // The pool runs on this context, driven only by run_until_closed on the test thread, so the
  // downstream callback can append statuses without a lock.
  asio::io_context io;
  std::vector<Status> statuses;
  std::shared_ptr<connection_pool::ConnectionPool> pool;
  std::shared_ptr<Room> room;

  explicit GatewayRoom(gateway::HttpPost post) {
    pool = *connection_pool::ConnectionPool::create(io.get_executor());
    HelloRoom hello;
    hello.token = weft_common::token::Token::sign(std::nullopt, weft_common::token::SigningKey::none(),
                                                  R"({"uid":"u","rid":"r","aud":"gateway"})");
    RoomOptions options;
    options.http_post = std::move(post);
    room = Room::create(pool, weft_common::uri::Uri::parse("https://gw.example/"), std::move(hello),
                        std::make_shared<NoFilter>(), downstream::Downstream::create([this](auto message) {
                          if (auto* s = std::get_if<downstream::RoomStatusMessage>(&message)) {
                            statuses.push_back({s->status, s->message});
                          }
                        }),
                        std::move(options));
  }

  // Runs the pool's runtime until the room has closed (or a generous limit).
  void run_until_closed() {
    // The 20-second limit keeps a room that never closes from hanging the test; the assertions
    // then fail instead.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!room->is_closed() && std::chrono::steady_clock::now() < end) io.run_one_for(100ms);
    // Runs the handlers already ready once the room has closed, so reports queued behind the close
    // are still delivered.
    io.poll();
  }
};

TEST(Runner, AnAttemptThatThrowsClosesTheRoomWithItsText) {
  // The post throws before its first suspension, so an exception, not a failure value, leaves the
  // connect attempt.
  GatewayRoom g([](gateway::HttpRequest) -> Task<gateway::HttpResult> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    co_return gateway::HttpResponse{};
  });
  g.run_until_closed();
  // Exactly two statuses: no joining report with an error comes between, because start's catch
  // closes the room directly.
  ASSERT_EQ(g.statuses.size(), 2u);
  EXPECT_EQ(g.statuses[0].message, "initial connect");
  EXPECT_EQ(g.statuses[1].status, downstream::RoomStatus::Closed);
  EXPECT_EQ(g.statuses[1].message,
            std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread").what());
}

// Statuses reported on a pool thread, read by the test.
struct Reports {
  // Guards statuses, which are pushed on the pool's thread and read by the test thread.
  std::mutex mutex;
  std::vector<Status> statuses;

  static std::shared_ptr<downstream::Downstream> into(std::shared_ptr<Reports> reports) {
    return downstream::Downstream::create([reports](downstream::DownstreamMessage message) {
      if (auto* s = std::get_if<downstream::RoomStatusMessage>(&message)) {
        std::lock_guard lock(reports->mutex);
        reports->statuses.push_back({s->status, s->message});
      }
    });
  }
  std::vector<Status> get() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  // Waits (generously) until `count` statuses have come.
  bool reach(std::size_t count) {
    // Polls every 5 ms for up to 10 seconds; false means the count was never reached.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (get().size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// A room whose gateway never answers: it stays joining until its pool ends.
std::shared_ptr<Room> joining_room(const std::shared_ptr<connection_pool::ConnectionPool>& pool,
                                   std::shared_ptr<Reports> reports) {
  HelloRoom hello;
  hello.token = weft_common::token::Token::sign(std::nullopt, weft_common::token::SigningKey::none(),
                                                R"({"uid":"u","rid":"r","aud":"gateway"})");
  RoomOptions options;
  // Raised to an hour so the gateway limit does not fail the attempt while the test runs.
  options.gateway_limit = std::chrono::hours(1);
  options.http_post = [](gateway::HttpRequest) -> Task<gateway::HttpResult> {
    // Holds each request unanswered for an hour, keeping the room joining until its pool ends.
    asio::steady_timer silence(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await silence.async_wait(asio::use_awaitable);
    co_return gateway::HttpResponse{};
  };
  return Room::create(pool, weft_common::uri::Uri::parse("https://gw.example/"), std::move(hello),
                      std::make_shared<NoFilter>(), Reports::into(std::move(reports)), std::move(options));
}

TEST(Runner, PoolShutdownClosesItsRoomsBeforeItReturns) {
  auto pool = *connection_pool::ConnectionPool::create();
  auto joining = std::make_shared<Reports>();
  auto closed = std::make_shared<Reports>();
  auto room = joining_room(pool, joining);
  auto left = joining_room(pool, closed);
  // Closed at once, so this room has reported closed before the shutdown.
  left->close();
  ASSERT_TRUE(joining->reach(1));
  ASSERT_TRUE(closed->reach(2));
  pool->shutdown();
  // Read with get, not reach: shutdown must already have delivered the closed status when it
  // returns.
  EXPECT_EQ(joining->get(), (std::vector<Status>{kInitialConnect, kPoolShutDown}));
  EXPECT_TRUE(room->is_closed());
  // A room that had ended already is not closed a second time.
  EXPECT_EQ(closed->get(), (std::vector<Status>{kInitialConnect,
                                                {downstream::RoomStatus::Closed, "room closed by user request"}}));
}

TEST(Runner, ReleasedPoolClosesItsRooms) {
  auto pool = *connection_pool::ConnectionPool::create();
  auto reports = std::make_shared<Reports>();
  auto room = joining_room(pool, reports);
  ASSERT_TRUE(reports->reach(1));
  // Drops the last pool handle without calling shutdown; reach waits for the second status instead
  // of assuming it came before reset returned.
  pool.reset();
  ASSERT_TRUE(reports->reach(2));
  EXPECT_EQ(reports->get(), (std::vector<Status>{kInitialConnect, kPoolShutDown}));
  EXPECT_TRUE(room->is_closed());
}

TEST(Runner, RoomsWhoseRunnerNeverRanAreClosedWithTheirRuntime) {
  auto io = std::make_unique<asio::io_context>();
  auto pool = *connection_pool::ConnectionPool::create(io->get_executor());
  auto reports = std::make_shared<Reports>();
  auto room = joining_room(pool, reports);
  // The io_context never runs, so the runner has not started and nothing has been reported.
  EXPECT_TRUE(reports->get().empty());
  // Destroying the context destroys the queued runner unrun; the room then reports its own close,
  // with the pool status, during this reset.
  io.reset();  // the runner is still queued
  EXPECT_EQ(reports->get(), std::vector<Status>{kPoolShutDown});
  EXPECT_TRUE(room->is_closed());

  // Made on a runtime that is gone: closed at once.
  auto late_reports = std::make_shared<Reports>();
  // Created after its runtime is gone, the room is closed and reported inside create.
  auto late = joining_room(pool, late_reports);
  EXPECT_EQ(late_reports->get(), std::vector<Status>{kPoolShutDown});
  EXPECT_TRUE(late->is_closed());
}

}  // namespace
}  // namespace weft_client_lib::room
