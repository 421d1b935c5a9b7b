/*
 * Checks the orders and limits of the JSON input. Structured messages keep text order and repeated
 * keys, and parameters are sorted with the last repeat winning. The hello dump sorts keys and
 * drops empty fields, and nesting stops at a fixed depth for both readers.
 */
#include "api/json_input.hpp"

#include <gtest/gtest.h>

namespace weft_common::api::weft::room {
namespace {

codec::Value str(const char* s) { return codec::Value::string(s); }

TEST(JsonInput, StructuredMessageKeepsTextOrderAndRepeats) {
  // 1 reads as unsigned, -2 as signed and 0.5 as f64, and the repeated "b" is kept as a second
  // pair. peer_ids is left off, so it stays empty.
  auto call = deserialize_call(R"({"SendMessage": {"message": {"b": 1, "a": -2, "b": 0.5}}})");
  ASSERT_TRUE(call) << call.error().to_string();
  const auto& send = std::get<Call::SendMessage>(call->value);
  EXPECT_TRUE(send.peer_ids.empty());
  const codec::Value expected = codec::Value::map({{str("b"), codec::Value::unsigned_integer(1)},
                                                   {str("a"), codec::Value::integer(-2)},
                                                   {str("b"), codec::Value::f64(0.5)}});
  EXPECT_EQ(send.message, UserData::structured(expected));
}

TEST(JsonInput, ParametersAreOrderedAndLastRepeatWins) {
  // The repeated "b" keeps 3 and the keys come out sorted. user_data is left off, so it stays the
  // empty binary default.
  auto auth = Authorization::deserialize(R"({"token": "t", "parameters": {"b": 1, "a": 2, "b": 3}})");
  ASSERT_TRUE(auth) << auth.error().to_string();
  const auto& hello = std::get<HelloRoom>(auth->value);
  EXPECT_EQ(hello.parameters.dump(), R"({"a":2,"b":3})");
  EXPECT_TRUE(hello.user_data.empty());
}

TEST(JsonInput, HelloDumpHasSortedKeysAndOmitsEmptyFields) {
  HelloRoom hello;
  hello.token = "tok";
  // A hello with only a token dumps just that one key.
  EXPECT_EQ(hello_to_json(hello)->dump(), R"({"token":"tok"})");

  hello.room_id = "room";
  hello.user_data = UserData::binary({0x01, 0xFF});
  hello.parameters = nlohmann::json{{"z", 1}};
  // UINT64_MAX appears in full as 18446744073709551615, because integers stay unsigned 64-bit.
  hello.channel_masks = {{0, UINT64_MAX}};
  hello.positions = {position::Position{{16}, {-1}, {0}, 3}};
  hello.platform_identifiers = {"veskp-2.0.0"};
  EXPECT_EQ(hello_to_json(hello)->dump(),
            R"({"channel_masks":[[0,18446744073709551615]],"parameters":{"z":1},)"
            R"("platform_identifiers":["veskp-2.0.0"],)"
            R"("positions":[{"channel":3,"x":{"bits":16},"y":{"bits":-1},"z":{"bits":0}}],)"
            R"("room_id":"room","token":"tok","user_data":[1,255]})");

  hello.user_data = UserData::structured(codec::Value::map({{codec::Value::integer(1), str("x")}}));
  // An integer map key makes the dump fail with generic_json's message.
  EXPECT_EQ(hello_to_json(hello).error().to_string(), "key must be a string");
  hello.user_data = UserData::structured(codec::Value::map({{str("k"), codec::Value::binary({7})}}));
  // Binary data nested inside structured data dumps as a byte array.
  EXPECT_EQ((*hello_to_json(hello))["user_data"].dump(), R"({"k":[7]})");
}

TEST(JsonInput, DeepInputStopsAtTheLimit) {
  // 2 levels of call and body, then the message: 125 more fit, 126 do not.
  const auto nested = [](int n) {
    return R"({"SendMessage": {"message": )" + std::string(n, '[') + std::string(n, ']') + "}}";
  };
  EXPECT_TRUE(deserialize_call(nested(125)));
  EXPECT_EQ(deserialize_call(nested(126)).error().message, "recursion limit exceeded");
  // A call must start with '{' or '"', so a run of brackets fails at its first character rather
  // than at the depth limit.
  EXPECT_EQ(deserialize_call(std::string(500000, '[')).error().to_string(), "expected value at line 1 column 1");
  // An authorization is parsed as generic JSON first, so the same input fails at the depth limit
  // instead: 127 brackets fit, and the 128th, at column 128, fails.
  EXPECT_EQ(Authorization::deserialize(std::string(500000, '[')).error().to_string(),
            "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace weft_common::api::weft::room
