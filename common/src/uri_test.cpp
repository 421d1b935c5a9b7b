/*
 * Checks Uri against the shapes the system builds and against the refusal texts. One test parses a
 * full URI and checks that to_string drops the userinfo and the fragment. The other walks a table
 * of bad texts and checks that parse_checked gives the expected reason and that parse refuses the
 * same text.
 */
#include "uri.hpp"

#include <gtest/gtest.h>

namespace weft_common::uri {
namespace {

TEST(Uri, ParsesTheFormsTheSystemMakes) {
  auto uri = Uri::parse("https://user@gw.example:8443/rpc?v=1#frag");
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(uri->scheme, "https");
  EXPECT_EQ(uri->host, "gw.example");
  EXPECT_EQ(uri->port, 8443);
  EXPECT_EQ(uri->path_and_query, "/rpc?v=1");
  EXPECT_EQ(uri->to_string(), "https://gw.example:8443/rpc?v=1");
  // With no path before "?", to_string puts "/" ahead of the query, and the IPv6 host keeps its
  // brackets.
  EXPECT_EQ(Uri::parse("http://[::1]?q")->to_string(), "http://[::1]/?q");
}

TEST(Uri, NamesWhyATextIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"gw.example/rpc", "relative URL without a base"},
      {"://gw.example", "invalid scheme"},
      {"1http://gw.example", "invalid scheme"},
      {"https://", "empty host"},
      {"https://:80/", "empty host"},
      {"https://gw.example:/", "invalid port number"},
      {"https://gw.example:65536/", "invalid port number"},
      {"https://gw.example:8a/", "invalid port number"},
      {"https://gw ex/", "invalid domain character"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://gw.example/a b", "invalid character in path or query"},
  };
  for (const auto& [text, why] : cases) {
    auto parsed = Uri::parse_checked(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), why) << text;
    EXPECT_FALSE(Uri::parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace weft_common::uri
