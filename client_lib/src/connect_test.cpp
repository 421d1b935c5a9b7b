// The connect manager's choices that need no network: which road a token
// takes, the TLS options of "__internal" and the hello that is sent.
#include "connect.hpp"

#include <gtest/gtest.h>

namespace weft_client_lib::connect {
namespace {

using weft_common::token::Claims;

// Records a failing parse together with the JSON text that caused it.
Claims claims(const std::string& json) {
  auto parsed = Claims::parse(json);
  EXPECT_TRUE(parsed) << json;
  return *parsed;
}

// A room with no gateway address and no pool; only the first member of make()'s result is the
// room.
std::shared_ptr<room::Room> room_with(nlohmann::json parameters) {
  room::HelloRoom hello;
  hello.token = "t";
  hello.parameters = std::move(parameters);
  return room::Room::make({}, std::nullopt, std::move(hello), nullptr).first;
}

TEST(ConnectManager, DirectOnlyWithSfuAudienceCustomerAndAddress) {
  auto room = room_with(nlohmann::json::object());
  // A fresh manager has made no direct attempts, so the kMaxSfuAttempts rule never applies to
  // these cases.
  ConnectManager manager(room, std::nullopt, {});
  struct Case {
    const char* claims;
    bool direct;
  };
  const Case cases[] = {
      {R"({"uid":"u","rid":"r","aud":"sfu","cid":"c","adr":"host:4433"})", true},
      {R"({"uid":"u","rid":"r","aud":["gateway","sfu"],"cid":"c","adr":"host"})", true},
      {R"({"uid":"u","rid":"r","aud":"sfu","adr":"host:4433"})", false},      // no customer
      {R"({"uid":"u","rid":"r","aud":"sfu","cid":"c"})", false},              // no address
      {R"({"uid":"u","rid":"r","aud":"sfu","cid":"c","adr":"a b"})", false},  // no URI
      {R"({"uid":"u","rid":"r","cid":"c","adr":"host"})", false},             // no audience
      {R"({"uid":"u","rid":"r","aud":"gateway","cid":"c","adr":"host"})", false},
  };
  // One manager serves every case, which works because should_contact_sfu changes no counter.
  for (const auto& c : cases) {
    EXPECT_EQ(manager.should_contact_sfu(claims(c.claims)), c.direct) << c.claims;
  }
}

TEST(ConnectManager, InternalParameterGivesOptionsAndNeverTravels) {
  auto with_options = room_with({{"__internal", {{"allow_invalid_certificates", true}}}, {"k", 1}});
  ConnectManager manager(with_options, std::nullopt, {});
  ASSERT_TRUE(manager.options());
  EXPECT_TRUE(manager.options()->allow_invalid_certificates);
  EXPECT_FALSE(manager.options()->allow_invalid_hostnames);
  EXPECT_EQ(manager.get_cleaned_up_hello().parameters, (nlohmann::json{{"k", 1}}));
  EXPECT_TRUE(with_options->hello()->parameters.contains("__internal"));  // the stored hello keeps it

  // A value that does not read as options gives none, yet the key is still stripped from the hello
  // that is sent.
  auto with_string = room_with({{"__internal", "yes"}});
  ConnectManager ignored(with_string, std::nullopt, {});
  EXPECT_FALSE(ignored.options());
  EXPECT_EQ(ignored.get_cleaned_up_hello().parameters, nlohmann::json::object());
  EXPECT_EQ(ignored.attempts(), 0u);
  EXPECT_EQ(ignored.hard_failures(), 0u);
}

std::string token(const std::string& claims) {
  // An unsigned token is enough, since run() parses it without verification.
  return weft_common::token::Token::sign(std::nullopt, weft_common::token::SigningKey::none(), claims);
}

template <class T>
Task<std::unique_ptr<T>> boxed(Task<T> task) {
  co_return std::make_unique<T>(co_await std::move(task));
}

// A room with this token and gateway replies, without a pool: every direct
// attempt fails at once with "closed". Replies run out into a gateway that
// never answers, or into fresh tokens for the gateway itself.
struct Attempts {
  asio::io_context context;
  std::vector<std::string> replies;  // gateway bodies, in order
  bool endless_fresh_tokens = false;
  // Counts every call to the post function, including those that never answer.
  std::size_t requests = 0;
  std::shared_ptr<room::Room> room;
  std::optional<ConnectManager> manager;

  explicit Attempts(const std::string& first_token) {
    room::HelloRoom hello;
    hello.token = first_token;
    room::RoomOptions options;
    // A short limit keeps the never-answering gateway case quick.
    options.gateway_limit = std::chrono::milliseconds(50);
    options.http_post = [this](gateway::HttpRequest) -> Task<gateway::HttpResult> {
      // The count is taken before the increment, so the first request gets replies[0].
      const std::size_t n = requests++;
      if (n < replies.size()) co_return gateway::HttpResponse{200, replies[n]};
      if (endless_fresh_tokens) {
        // The "nsp" claim carries the request number, so each fresh token differs from the one
        // before it.
        auto fresh = token(R"({"uid":"u","rid":"r","aud":"gateway","nsp":")" + std::to_string(n) + R"("})");
        co_return gateway::HttpResponse{200, R"({"result":{"token":")" + fresh + R"("}})"};
      }
      // Waits an hour, far past the 50 ms limit, so with_timeout always ends the request first.
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
      co_return gateway::HttpResponse{};
    };
    // A null pool makes every direct attempt fail at once with "closed".
    room = room::Room::make({}, weft_common::uri::Uri::parse("https://gw.example/"), std::move(hello), nullptr,
                            std::move(options)).first;
    // Built once, so its counters carry over between run() calls, as in one connect cycle.
    manager.emplace(room, room->gateway(), room::UserData{});
  }
  ConnectFailure run() {
    // block_on drives the context until the attempt's task finishes.
    auto result = std::move(*weft_common::runtime::block_on(context, boxed(manager->run())));
    EXPECT_FALSE(result);
    return std::move(result).error();
  }
};

const std::string kBoth = R"({"uid":"u","rid":"r","aud":["sfu","gateway"],"cid":"c","adr":"host:1"})";

// Runs 1 to 3 go direct and fail hard with count i. Run 4 finds sfu_attempts_ at 3, so it asks the
// gateway and gets the error "no" after one request.
TEST(ConnectManager, ThreeDirectAttemptsThenTheGatewayWhenTheTokenAdmitsIt) {
  Attempts a(token(kBoth));
  a.replies = {R"({"error":{"message":"no"}})"};
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto failure = a.run();
    EXPECT_EQ(failure.message, "closed");
    EXPECT_EQ(failure.attempts, i);
    EXPECT_EQ(failure.hard_failures, i);
  }
  EXPECT_EQ(a.run().message, "no");
  EXPECT_EQ(a.requests, 1u);

  // A token without the gateway audience keeps going direct however often it fails.
  Attempts sfu_only(token(R"({"uid":"u","rid":"r","aud":"sfu","cid":"c","adr":"host:1"})"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sfu_only.run().message, "closed");
  EXPECT_EQ(sfu_only.requests, 0u);
}

// Run 1 stores the similar token and fails softly. Run 2 asks again with it, stores "garbage" and
// fails hard. Run 3 cannot parse "garbage" and fails without a request, so there are two requests
// in all.
TEST(ConnectManager, GatewayTokensAreStoredWhateverTheyAre) {
  const std::string to_gateway = token(R"({"uid":"u","rid":"r","aud":"gateway"})");
  const std::string similar = token(R"({"uid":"u","rid":"r","aud":"gateway","exp":5})");
  Attempts a(to_gateway);
  a.replies = {R"({"result":{"token":")" + similar + R"("}})", R"({"result":{"token":"garbage"}})"};
  auto soft = a.run();
  EXPECT_EQ(soft.message, "received similar token");
  EXPECT_EQ(soft.hard_failures, 0u);
  EXPECT_EQ(a.room->hello()->token, similar);
  auto hard = a.run();
  EXPECT_EQ(hard.message, "gateway returned invalid token");
  EXPECT_EQ(hard.hard_failures, 1u);
  EXPECT_EQ(a.room->hello()->token, "garbage");
  EXPECT_EQ(a.run().message, "invalid initial token");
  EXPECT_EQ(a.requests, 2u);
}

// Each attempt ends softly once the 50 ms limit runs out, with one request per attempt.
TEST(ConnectManager, AGatewayThatNeverAnswersFailsSoftlyAtTheLimit) {
  Attempts a(token(R"({"uid":"u","rid":"r","aud":"gateway"})"));
  for (std::uint64_t i = 1; i <= 2; ++i) {
    auto failure = a.run();
    EXPECT_EQ(failure.message, "gateway timeout");
    EXPECT_EQ(failure.attempts, i);
    EXPECT_EQ(failure.hard_failures, 0u);
  }
  EXPECT_EQ(a.requests, 2u);
}

TEST(ConnectManager, AGatewayThatKeepsHandingOutTokensForItselfEndsTheAttempt) {
  Attempts a(token(R"({"uid":"u","rid":"r","aud":"gateway"})"));
  a.endless_fresh_tokens = true;
  auto first = a.run();
  EXPECT_EQ(first.message, "gateway returned no room server");
  EXPECT_EQ(first.attempts, 1u);
  EXPECT_EQ(first.hard_failures, 0u);
  // Three requests with three gateway-only tokens, then the fourth pass ends the attempt.
  EXPECT_EQ(a.requests, kMaxGatewayRounds);
  // The attempt count goes on, so the runner's rules and back-off apply.
  EXPECT_EQ(a.run().attempts, 2u);
  EXPECT_EQ(a.requests, 2 * kMaxGatewayRounds);
}

}  // namespace
}  // namespace weft_client_lib::connect
