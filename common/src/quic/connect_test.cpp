/*
 * Unit tests for the pure helpers of session set-up: address interleaving, request path building,
 * option parsing, error display texts and the tracker of the peer's unidirectional stream limit.
 * Each test runs fixed cases through one function and compares the result with expected values; no
 * socket is opened and no io_context runs.
 */
#include "quic/connect.hpp"

#include <gtest/gtest.h>

#include "streams.hpp"

namespace weft_common::quic::connect {
namespace {

// The port is fixed; the tests compare addresses only.
asio::ip::udp::endpoint ep(const char* address) { return {asio::ip::make_address(address), 443}; }

// Turns endpoints into address strings so that the expectations stay readable and ignore the port.
std::vector<std::string> texts(const std::vector<asio::ip::udp::endpoint>& list) {
  std::vector<std::string> out;
  for (auto& e : list) out.push_back(e.address().to_string());
  return out;
}

TEST(Interleave, AlternatesFamiliesIPv4FirstBySwapping) {
  struct Case {
    std::vector<const char*> in;
    std::vector<std::string> out;
  };
  std::vector<Case> cases = {
      // [6a, 6b, 6c, 4a, 4b] -> [4a, 6b, 4b, 6a, 6c]
      {{"::a", "::b", "::c", "10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "::b", "10.0.0.2", "::a", "::c"}},
      {{"::1", "10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "::1", "10.0.0.2"}},
      {{"::a", "::b"}, {"::a", "::b"}},
      {{"10.0.0.1"}, {"10.0.0.1"}},
      {{}, {}},
  };
  for (auto& c : cases) {
    std::vector<asio::ip::udp::endpoint> in;
    for (auto* a : c.in) in.push_back(ep(a));
    EXPECT_EQ(texts(interleave_families(in)), c.out);
  }
}

TEST(BuildPath, KeepsThePathDropsTheQueryAndRefusesControlBytes) {
  auto platform = platform_identifier();
  // The query of the server URI is dropped, and only the path is kept in front of the parameters.
  EXPECT_EQ(build_path("https://h:5000/room?x=1", "2.1.0", "U", "v2").value(),
            "/room?api-version=v2&version=2.1.0&platform=" + platform + "&uid=U");
  // A URI without a path gets "/".
  EXPECT_EQ(build_path("https://h", "2.1.0", "U", "v2").value(),
            "/?api-version=v2&version=2.1.0&platform=" + platform + "&uid=U");
  // A newline in the client id fails the whole path, and the error names only the URI's path, not
  // the uid.
  auto bad = build_path("https://h/room", "2.1.0", "a\nb", "v2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "'/room' can not be encoded as path");
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(platform, "x86_64-linux");
#endif
}

TEST(ConnectOptions, ReadsObjectsAndShortBooleanArrays) {
  struct Case {
    const char* json;
    std::optional<std::pair<bool, bool>> expected;
  };
  // Only real booleans count: 1 is refused, as are a repeated key, a third array element, a string
  // and null.
  std::vector<Case> cases = {
      {R"({})", std::pair{false, false}},
      {R"({"allow_invalid_hostnames": true, "other": 5})", std::pair{false, true}},
      {R"({"allow_invalid_certificates": true})", std::pair{true, false}},
      {R"({"allow_invalid_certificates": 1})", std::nullopt},
      {R"({"allow_invalid_hostnames": true, "allow_invalid_hostnames": false})", std::nullopt},
      {R"([true])", std::pair{true, false}},
      {R"([false, true])", std::pair{false, true}},
      {R"([true, true, true])", std::nullopt},
      {R"("yes")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (auto& c : cases) {
    auto options = ConnectOptions::parse(c.json);
    // Stops the case when presence differs, so the expected pair is read only when both exist.
    ASSERT_EQ(options.has_value(), c.expected.has_value()) << c.json;
    if (options) {
      EXPECT_EQ(options->allow_invalid_certificates, c.expected->first) << c.json;
      EXPECT_EQ(options->allow_invalid_hostnames, c.expected->second) << c.json;
    }
  }
}

TEST(ConnectError, DisplayTexts) {
  EXPECT_EQ((ConnectError{ConnectError::Kind::TlsHandshake, "bad", {}, {}}).to_string(),
            "failed to secure connection because bad");
  // A timeout reaches the display through the quic_connection wrapper, which copies the connection
  // error's text.
  EXPECT_EQ(ConnectError::quic_connection(ConnectionError::timed_out()).to_string(), "timed out");
  EXPECT_EQ((ConnectError{ConnectError::Kind::WrongSessionId, "4", {}, {}}).to_string(),
            "webtransport session id was not 0 but 4");
  EXPECT_EQ((ConnectError{ConnectError::Kind::NotImplemented, {}, {}, {}}).to_string(),
            "client does not support the api version");
  EXPECT_EQ((ConnectError{ConnectError::Kind::Unreachable, {}, {}, {}}).to_string(), "network unreachable");
}

TEST(OpenUniStreamTracker, RaisesByTenNearTheLimitAndLowersByTwentyWhenIdle) {
  std::vector<std::uint32_t> applied;
  streams::OpenUniStreamTracker tracker([&](std::uint32_t limit) { applied.push_back(limit); });
  for (int i = 0; i < 9; ++i) tracker.opened();
  EXPECT_TRUE(applied.empty());
  tracker.opened();  // 10 alive
  EXPECT_EQ(applied, (std::vector<std::uint32_t>{30}));
  // With the limit at 30, an eleventh open stream changes nothing; the next raise comes at 20
  // open.
  tracker.opened();  // 11: nothing
  for (int i = 0; i < 9; ++i) tracker.opened();  // 20 alive
  EXPECT_EQ(applied, (std::vector<std::uint32_t>{30, 40}));
  // Closing ten of twenty streams at limit 40 gives the only lowering in this trace, to 20.
  for (int i = 0; i < 10; ++i) tracker.closed();  // 10 alive, limit 40
  EXPECT_EQ(applied, (std::vector<std::uint32_t>{30, 40, 20}));
  EXPECT_EQ(tracker.open(), 10u);
  EXPECT_EQ(tracker.limit(), 20u);
}

}  // namespace
}  // namespace weft_common::quic::connect
