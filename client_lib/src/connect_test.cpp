// The connect manager's choices that need no network: which road a token
// takes, the TLS options of "__internal" and the hello that is sent.
#include "connect.hpp"

#include <gtest/gtest.h>

namespace weft_client_lib::connect {
namespace {

using weft_common::token::Claims;

Claims claims(const std::string& json) {
  auto parsed = Claims::parse(json);
  EXPECT_TRUE(parsed) << json;
  return *parsed;
}

std::shared_ptr<room::Room> room_with(nlohmann::json parameters) {
  room::HelloRoom hello;
  hello.token = "t";
  hello.parameters = std::move(parameters);
  return room::Room::make({}, std::nullopt, std::move(hello), nullptr).first;
}

TEST(ConnectManager, DirectOnlyWithSfuAudienceCustomerAndAddress) {
  auto room = room_with(nlohmann::json::object());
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

  auto with_string = room_with({{"__internal", "yes"}});
  ConnectManager ignored(with_string, std::nullopt, {});
  EXPECT_FALSE(ignored.options());
  EXPECT_EQ(ignored.get_cleaned_up_hello().parameters, nlohmann::json::object());
  EXPECT_EQ(ignored.attempts(), 0u);
  EXPECT_EQ(ignored.hard_failures(), 0u);
}

}  // namespace
}  // namespace weft_client_lib::connect
