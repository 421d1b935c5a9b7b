/*
 * Tests the gateway path: the fixed request and its header check, the reading of reply bodies, and
 * `request_token` end to end. The end-to-end tests use a substitute `HttpPost` that records what
 * it is given. Each coroutine runs to completion on a local io_context through `run`.
 */
#include "gateway.hpp"

#include <gtest/gtest.h>

namespace weft_client_lib::gateway {
namespace {

// The box gives `run` a result type with an empty default, whatever `T` is. The value is moved
// back out of the box afterwards.
template <class T>
Task<std::unique_ptr<T>> boxed(Task<T> task) {
  co_return std::make_unique<T>(co_await std::move(task));
}

// Runs a task whose result has no default value.
template <class T>
T run(asio::io_context& context, Task<T> task) {
  return std::move(*weft_common::runtime::block_on(context, boxed(std::move(task))));
}

TEST(Gateway, RequestIsTheFixedConnectCallWithTheBearerToken) {
  // The token holds a UTF-8 é (bytes 0xC3 0xA9) and a tab, both of which are allowed. The URL,
  // query included, must come out unchanged.
  auto request = build_request("https://gw.example/rpc?x=1", "tok\xc3\xa9\tn");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url, "https://gw.example/rpc?x=1");
  EXPECT_EQ(request->headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"content-type", "application/json"}, {"authorization", "Bearer tok\xc3\xa9\tn"}}));
  EXPECT_EQ(request->body, R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})");
  EXPECT_EQ(request->body.size(), 72u);
}

TEST(Gateway, TokensWithControlCharactersAreRefused) {
  // There is one case per refused byte: newline, carriage return, NUL (built with an explicit
  // length so that the string keeps it), and DEL. Each refusal must count as hard.
  for (const std::string& token : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
    auto request = build_request("https://gw.example/", token);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().text(), "authorization contains invalid characters");
    EXPECT_TRUE(request.error().is_hard());
  }
}

TEST(Gateway, Replies) {
  struct Case {
    const char* body;
    std::optional<std::string> token;
    std::string error;
  };
  // The second case checks that "error" takes precedence over a valid "result". The rest cover a
  // non-string message, a non-object error, a non-string token, a non-object result, an empty
  // object and an array.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"token":"T"}})", "T", ""},
      {R"({"result":{"token":"T"},"error":{"message":"no"}})", std::nullopt, "no"},
      {R"({"error":{"code":5}})", std::nullopt, "response is not valid"},
      {R"({"error":"no"})", std::nullopt, "response is not valid"},
      {R"({"result":{"token":5}})", std::nullopt, "response is not valid"},
      {R"({"result":"T"})", std::nullopt, "response is not valid"},
      {R"({})", std::nullopt, "response is not valid"},
      {R"([])", std::nullopt, "response is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto token = read_response(c.body);
    if (c.token) {
      ASSERT_TRUE(token);
      EXPECT_EQ(*token, *c.token);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().text(), c.error);
    }
  }
  // Text that is not JSON gives a Json error, and so does an empty body.
  auto html = read_response("<html>");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().kind, GatewayError::Kind::Json);
  EXPECT_TRUE(html.error().text().starts_with("gateway returned invalid json; "));
  EXPECT_FALSE(read_response(""));
}

TEST(Gateway, RequestTokenSendsOneRequestAndReadsAnyStatus) {
  asio::io_context context;
  std::vector<HttpRequest> sent;
  // Records each request and answers with status 500 and a refusal, so the test shows that the
  // body is read regardless of status.
  HttpPost post = [&](HttpRequest request) -> Task<HttpResult> {
    sent.push_back(request);
    co_return HttpResponse{500, R"({"error":{"message":"room is full"}})"};
  };
  Gateway gateway("https://gw.example/", post);
  auto result = run(context, gateway.request_token("T"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (GatewayError{GatewayError::Kind::Rejected, "room is full"}));
  ASSERT_EQ(sent.size(), 1u);

  // A newline in the token stops the call before `post`, so the record still holds one request.
  auto refused = run(context, gateway.request_token("T\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GatewayError::Kind::InvalidAuthorizationValue);
  EXPECT_EQ(sent.size(), 1u);  // nothing went out

  // A Connection error passes through with its text and counts as soft, so the caller may retry.
  HttpPost failing = [](HttpRequest) -> Task<HttpResult> {
    co_return weft_common::unexpected(GatewayError{GatewayError::Kind::Connection, "connection refused"});
  };
  auto lost = run(context, Gateway("https://gw.example/", failing).request_token("T"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "connection refused");
  EXPECT_FALSE(lost.error().is_hard());
}

}  // namespace
}  // namespace weft_client_lib::gateway
