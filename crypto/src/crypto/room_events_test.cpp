/*
 * Checks that user data becomes its one MessagePack value as JSON or else the array of its raw
 * bytes. It also checks that Event::parse accepts the three variants in both object and array
 * form, stops at the room's nesting limit, and refuses every other shape.
 */
#include "crypto/room_events.hpp"

#include <gtest/gtest.h>

#include "crypto/test_support.hpp"

namespace vesk::crypto::rpc {
namespace {

using test::Bytes;
using test::hex;

TEST(CreateUpdateUserData, ValuesBecomeJsonAndEverythingElseTheirBytes) {
  // Each pair is the input bytes and the JSON expected after "user_data":.
  const std::pair<Bytes, const char*> cases[] = {
      {hex("81 A1 61 01"), R"({"a":1})"},
      {hex("01 02"), "[1,2]"},  // a value followed by a spare byte
      {{}, "[]"},
      {hex("C0"), "null"},
      {hex("93 C3 FF CB 3F F8 00 00 00 00 00 00"), "[true,-1,1.5]"},
      {hex("C4 02 0A 0B"), "[10,11]"},  // binary as byte numbers
      {hex("81 05 A1 62"), R"({"5":"b"})"},  // integer keys as their text
      {hex("81 92 01 02 01"), "[129,146,1,2,1]"},  // a key that cannot be a JSON key
      {hex("D4 01 02"), "[212,1,2]"},  // extension types have no JSON form
      {hex("A2 C3 28"), "[162,195,40]"},  // invalid UTF-8
      {hex("CB 7F F8 00 00 00 00 00 00"), "[203,127,248,0,0,0,0,0,0]"},  // NaN
      {hex("DD FF FF FF FF"), "[221,255,255,255,255]"},  // forged count, no reservation
  };
  // Every case uses peer 7 and must succeed; a fallback is not an error.
  for (const auto& [input, json] : cases) {
    const auto text = create_update_user_data(7, input);
    ASSERT_TRUE(text);
    EXPECT_EQ(text.value(), std::string(R"({"PeerChanged":{"peer_id":7,"user_data":)") + json + "}}");
  }
}

TEST(CreateUpdateUserData, NestingDeeperThanTheLimitFallsBackToBytes) {
  // 1025 one-item arrays (0x91) around nil are one level past kMaxDepth, so the output is the raw
  // bytes starting with 145,145.
  Bytes deep(1025, 0x91);
  deep.push_back(0xC0);
  const auto fallback = create_update_user_data(1, deep);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback.value().find("[145,145,"), std::string(R"({"PeerChanged":{"peer_id":1,"user_data":)").size());

  // 1023 arrays plus the nil value stays within the limit and converts to JSON.
  Bytes allowed(1023, 0x91);
  allowed.push_back(0xC0);
  const auto nested = create_update_user_data(1, allowed);
  ASSERT_TRUE(nested);
  EXPECT_NE(nested.value().find("[[[[null]]]]"), std::string::npos);
}

TEST(EventParse, ReadsTheThreeVariantsInBothForms) {
  // The surrounding white space and the extra key are both ignored.
  auto left = Event::parse(R"( {"PeerLeft": {"peer_id": 42, "extra": [1, 2]}} )");
  ASSERT_TRUE(left);
  EXPECT_EQ(std::get<PeerLeft>(left->value).peer_id, 42u);

  // Array form, fields in declaration order.
  auto status = Event::parse(R"({"RoomStatusChanged":["joined","welcome"]})");
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<RoomStatusChanged>(status->value).status, RoomStatus::Joined);
  EXPECT_EQ(std::get<RoomStatusChanged>(status->value).message, "welcome");

  // Field order is free, and 2^32 - 1 is the largest peer id accepted.
  auto changed = Event::parse(R"({"PeerChanged":{"user_data":{"a":1},"peer_id":4294967295}})");
  ASSERT_TRUE(changed);
  EXPECT_EQ(std::get<PeerChanged>(changed->value).peer_id, 4294967295u);
  EXPECT_EQ(std::get<PeerChanged>(changed->value).user_data, R"({"a":1})");
}

// The room delivers values of at most 1024 levels inside an event's two;
// a deeper text is refused rather than written out level by level.
TEST(EventParse, ReadsNestingUpToTheRoomsLimitAndRefusesDeeper) {
  const auto peer_changed = [](std::size_t depth) {
    return R"({"PeerChanged":{"peer_id":3,"user_data":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}}";
  };
  // 1024 brackets put the innermost array at depth 1025, just inside the limit. The text is 1024
  // '[' plus 1024 ']', which is 2048 characters.
  auto deepest = Event::parse(peer_changed(1024));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(std::get<PeerChanged>(deepest->value).user_data.size(), 2048u);
  // One more level, or a very deep text, is refused before it is written out again.
  EXPECT_FALSE(Event::parse(peer_changed(1025)));
  EXPECT_FALSE(Event::parse(peer_changed(200000)));
  EXPECT_FALSE(Event::parse(R"({"PeerLeft":{"peer_id":1,"x":)" + std::string(200000, '[') +
                            std::string(200000, ']') + "}}"));
}

TEST(EventParse, RefusesEverythingElse) {
  // In order: an unknown variant, a repeated key, a missing field, a negative id, an id above 2^32
  // - 1, a float id, a string id, an array with the wrong count, trailing text, two root keys, an
  // unknown status, a missing message, a non-string message, an array root, empty text and text
  // that is not JSON.
  const char* cases[] = {
      R"({"PeerJoined":{"peer_id":1}})",
      R"({"PeerLeft":{"peer_id":1,"peer_id":2}})",
      R"({"PeerLeft":{}})",
      R"({"PeerLeft":{"peer_id":-1}})",
      R"({"PeerLeft":{"peer_id":4294967296}})",
      R"({"PeerLeft":{"peer_id":1.5}})",
      R"({"PeerLeft":{"peer_id":"1"}})",
      R"({"PeerLeft":[1,2]})",
      R"({"PeerLeft":{"peer_id":1}} x)",
      R"({"PeerLeft":{"peer_id":1},"PeerJoined":{}})",
      R"({"RoomStatusChanged":{"status":"open","message":""}})",
      R"({"RoomStatusChanged":{"status":"closed"}})",
      R"({"RoomStatusChanged":{"status":"closed","message":5}})",
      R"(["PeerLeft"])",
      "",
      "not json",
  };
  for (const char* text : cases) EXPECT_FALSE(Event::parse(text)) << text;
}

}  // namespace
}  // namespace vesk::crypto::rpc
