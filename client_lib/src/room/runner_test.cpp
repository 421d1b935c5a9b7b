// The runner's own reports, with a pool on a runtime of the test and a
// gateway exchange of the test's making.
#include "room/runner.hpp"

#include <gtest/gtest.h>

#include "token/token.hpp"

namespace weft_client_lib::room {
namespace {

using namespace std::chrono_literals;

struct Status {
  downstream::RoomStatus status;
  std::string message;
};

// A room whose token sends it to the gateway, whose requests `post` answers.
struct GatewayRoom {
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
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!room->is_closed() && std::chrono::steady_clock::now() < end) io.run_one_for(100ms);
    io.poll();
  }
};

TEST(Runner, AnAttemptThatThrowsClosesTheRoomWithItsText) {
  GatewayRoom g([](gateway::HttpRequest) -> Task<gateway::HttpResult> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    co_return gateway::HttpResponse{};
  });
  g.run_until_closed();
  ASSERT_EQ(g.statuses.size(), 2u);
  EXPECT_EQ(g.statuses[0].message, "initial connect");
  EXPECT_EQ(g.statuses[1].status, downstream::RoomStatus::Closed);
  EXPECT_EQ(g.statuses[1].message,
            std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread").what());
}

}  // namespace
}  // namespace weft_client_lib::room
