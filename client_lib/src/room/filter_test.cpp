// The room filter's event rewrites and JSON texts, its outgoing calls and
// the authorization reader, against a room without a runner.
#include "room/filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "room/room.hpp"

namespace weft_client_lib::room::filter {
namespace {

namespace codec = weft_common::codec;
using codec::Bytes;
using codec::ValueMap;

// Short builders for codec values. `event` wraps a body in a one-key map named after the event,
// the shape `filter_incoming` expects.
Value str(std::string s) { return Value::string(std::move(s)); }
Value uint(std::uint64_t u) { return Value::unsigned_integer(u); }
Value map(ValueMap pairs) { return Value::map(std::move(pairs)); }
Value event(std::string name, Value body) { return map({{str(std::move(name)), std::move(body)}}); }

// Records what the incoming hooks saw; may refuse everything.
class RecordingFilter final : public RpcFilter {
 public:
  // When set, all four hooks refuse by returning nullopt.
  bool refuse = false;
  // Every byte string any hook received, in call order, refused ones included.
  std::vector<Bytes> seen;
  std::optional<Bytes> outgoing_user_data(Bytes b) override { return pass(std::move(b)); }
  std::optional<Bytes> incoming_user_data(PeerId, Bytes b) override { return pass(std::move(b)); }
  std::optional<Bytes> outgoing_message(Bytes b) override { return pass(std::move(b)); }
  std::optional<Bytes> incoming_message(PeerId, Bytes b) override { return pass(std::move(b)); }

 private:
  // Records the bytes before deciding, so refusal cases still show what the hook was given.
  std::optional<Bytes> pass(Bytes b) {
    seen.push_back(b);
    if (refuse) return std::nullopt;
    return b;
  }
};

// A room with no runner, with hello token "t0", room id "old" and own peer id 9 set up front, so
// each case can tell whether an event changed them.
struct Fixture {
  std::shared_ptr<RecordingFilter> hooks = std::make_shared<RecordingFilter>();
  std::shared_ptr<Room> room;
  std::optional<CommandReceiver> commands;

  Fixture() {
    HelloRoom hello;
    hello.token = "t0";
    hello.room_id = "old";
    auto [r, c] = Room::make({}, std::nullopt, std::move(hello), nullptr);
    room = std::move(r);
    // The receiving end from `make` is kept for as long as the fixture lives.
    commands.emplace(std::move(c));
    room->set_own_peer_id(9);
  }
  // Each call builds a new filter over the same hooks and a weak handle on the room.
  RoomFilter filter() const { return RoomFilter(hooks, room); }
};

// The defaults describe a room that is left unchanged and hooks that are never called.
struct EventCase {
  const char* name;
  Value event;
  std::optional<std::string> text;  // nullopt: dropped
  bool refuse = false;
  std::optional<std::uint32_t> own_peer_id = 9;     // the room's afterwards
  std::optional<std::string> room_id = "old";       // the hello's afterwards
  std::string token = "t0";                         // the hello's afterwards
  std::vector<Bytes> hook_saw = {};
};

std::vector<EventCase> event_cases() {
  // 2^32 = 4294967296, one above the largest 32-bit value, used as a peer id that does not fit.
  const Value too_big = uint(std::uint64_t{1} << 32);
  std::vector<EventCase> cases;
  cases.push_back({"unknown event passes", event("Foo", map({{str("a"), uint(1)}})), R"({"Foo":{"a":1}})"});
  // A nil body, a bare string, an empty map and a body with an array key are all dropped rather
  // than rendered.
  cases.push_back({"nil body", event("Foo", Value::nil()), std::nullopt});
  cases.push_back({"plain string", str("Foo"), std::nullopt});
  cases.push_back({"empty map", map({}), std::nullopt});
  cases.push_back({"array key in body", event("Foo", map({{Value::array({}), uint(1)}})), std::nullopt});
  // Non-string keys are written as their text: unsigned 5 as "5", signed -2 as "-2", false as
  // "false".
  cases.push_back({"keys rendered as text",
                   event("Foo", map({{uint(5), Value::boolean(true)}, {Value::integer(-2), Value::nil()},
                                     {Value::boolean(false), Value::f64(0.5)}})),
                   R"({"Foo":{"5":true,"-2":null,"false":0.5}})"});
  // Covers each rendering rule: 1.0 keeps ".0", the f32 1.5 stays 1.5, NaN becomes null, bytes and
  // the non-UTF-8 string become byte arrays, quote and newline are escaped, and extension type -3
  // with byte 7 becomes [-3,[7]].
  cases.push_back({"floats, bytes, odd strings and extensions",
                   event("Foo", map({{str("f"), Value::f64(1.0)},
                                     {str("g"), Value::f32(1.5f)},
                                     {str("h"), Value::f64(std::nan(""))},
                                     {str("i"), Value::f64(1e300)},
                                     {str("b"), Value::binary({1, 255})},
                                     {str("s"), Value::string("\xff")},
                                     {str("q"), str("a\"\n")},
                                     {str("e"), Value::ext(-3, {7})}})),
                   R"({"Foo":{"f":1.0,"g":1.5,"h":null,"i":1e300,"b":[1,255],"s":[255],"q":"a\"\n","e":[-3,[7]]}})"});
  // The event passes through unchanged, and the room now reports own peer id 4 and room id "r1",
  // while the token stays "t0".
  cases.push_back({"Joined stores room id and own peer id",
                   event("Joined", map({{str("room_id"), str("r1")}, {str("own_peer_id"), uint(4)}})),
                   R"({"Joined":{"room_id":"r1","own_peer_id":4}})", false, 4, "r1"});
  // Each unusable own peer id (too large, negative, a string) leaves the text exactly as
  // `render_json` gives it for the event. It clears the stored own id rather than keeping 9, and
  // it clears the room id because the body has none.
  for (auto [label, id] : {std::pair{"2^32", too_big}, std::pair{"-1", Value::integer(-1)}, std::pair{"string", str("4")}}) {
    EventCase c{"Joined with an own peer id that is not one", event("Joined", map({{str("own_peer_id"), id}})),
                std::nullopt, false, std::nullopt, std::nullopt};
    c.text = render_json(c.event);
    (void)label;
    cases.push_back(std::move(c));
  }
  // A refused PeerJoined is still sent on, with its user data emptied to an empty array; the hook
  // saw the original byte.
  cases.push_back({"PeerJoined refused keeps the event with empty user data",
                   event("PeerJoined", map({{str("peer_id"), uint(1)}, {str("user_data"), Value::binary({1})}})),
                   R"({"PeerJoined":{"peer_id":1,"user_data":[]}})", true, 9, "old", "t0", {{1}}});
  // With no user data the hook is still called, with empty bytes, and the output gains no
  // user_data key.
  cases.push_back({"PeerJoined without user data", event("PeerJoined", map({{str("peer_id"), uint(1)}})),
                   R"({"PeerJoined":{"peer_id":1}})", false, 9, "old", "t0", {{}}});
  // Nil user data reaches the hook as empty bytes and is rendered as an empty array.
  cases.push_back({"PeerJoined with nil user data",
                   event("PeerJoined", map({{str("peer_id"), uint(1)}, {str("user_data"), Value::nil()}})),
                   R"({"PeerJoined":{"peer_id":1,"user_data":[]}})", false, 9, "old", "t0", {{}}});
  // User data that is neither binary nor nil drops the whole event before any hook runs.
  cases.push_back({"PeerJoined with string user data",
                   event("PeerJoined", map({{str("peer_id"), uint(1)}, {str("user_data"), str("x")}})),
                   std::nullopt});
  // Bytes 1 and 2 are two separate values, not one, so they remain a byte array.
  cases.push_back({"PeerJoined with two values of user data",
                   event("PeerJoined", map({{str("peer_id"), uint(1)}, {str("user_data"), Value::binary({1, 2})}})),
                   R"({"PeerJoined":{"peer_id":1,"user_data":[1,2]}})", false, 9, "old", "t0", {{1, 2}}});
  // The bytes form one MessagePack map, {"a": 1}, so they are unpacked and rendered as that
  // object.
  cases.push_back({"PeerJoined with packed user data",
                   event("PeerJoined", map({{str("peer_id"), uint(1)},
                                            {str("user_data"), Value::binary({0x81, 0xA1, 0x61, 0x01})}})),
                   R"({"PeerJoined":{"peer_id":1,"user_data":{"a":1}}})", false, 9, "old", "t0",
                   {{0x81, 0xA1, 0x61, 0x01}}});
  // A peer id that does not fit in 32 bits drops the event.
  cases.push_back({"PeerJoined with a peer id of 2^32", event("PeerJoined", map({{str("peer_id"), too_big}})),
                   std::nullopt});
  // Unlike PeerJoined, a refused PeerChanged is dropped completely.
  cases.push_back({"PeerChanged refused is dropped",
                   event("PeerChanged", map({{str("peer_id"), uint(1)}, {str("user_data"), Value::binary({1})}})),
                   std::nullopt, true, 9, "old", "t0", {{1}}});
  cases.push_back({"PeerChanged with nil user data",
                   event("PeerChanged", map({{str("peer_id"), uint(1)}, {str("user_data"), Value::nil()}})),
                   R"({"PeerChanged":{"peer_id":1,"user_data":[]}})", false, 9, "old", "t0", {{}}});
  // The bytes form the MessagePack array [1, "x"], and the message is replaced by that value.
  cases.push_back({"MessageReceived unpacked",
                   event("MessageReceived", map({{str("sender_peer_id"), uint(3)},
                                                 {str("message"), Value::binary({0x92, 0x01, 0xA1, 0x78})}})),
                   R"({"MessageReceived":{"sender_peer_id":3,"message":[1,"x"]}})", false, 9, "old", "t0",
                   {{0x92, 0x01, 0xA1, 0x78}}});
  // A sender id that is too large, a non-binary message and a refused message each drop the event.
  cases.push_back({"MessageReceived from 2^32", event("MessageReceived", map({{str("sender_peer_id"), too_big}})),
                   std::nullopt});
  cases.push_back({"MessageReceived not binary",
                   event("MessageReceived", map({{str("sender_peer_id"), uint(3)}, {str("message"), uint(1)}})),
                   std::nullopt});
  cases.push_back({"MessageReceived refused",
                   event("MessageReceived", map({{str("sender_peer_id"), uint(3)}, {str("message"), Value::binary({1})}})),
                   std::nullopt, true, 9, "old", "t0", {{1}}});
  // Only this event changes the hello's token.
  cases.push_back({"NewReconnectToken stores the token",
                   event("NewReconnectToken", map({{str("token"), str("t1")}})),
                   R"({"NewReconnectToken":{"token":"t1"}})", false, 9, "old", "t1"});
  // A numeric token is sent on as it is but does not replace the stored "t0".
  cases.push_back({"NewReconnectToken with a numeric token",
                   event("NewReconnectToken", map({{str("token"), uint(5)}})),
                   R"({"NewReconnectToken":{"token":5}})"});
  return cases;
}

// Every case gets a fresh fixture, so changes to the room or hooks cannot carry over into the next
// case.
TEST(RoomFilter, EventRewritesAndTexts) {
  for (auto& c : event_cases()) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.hooks->refuse = c.refuse;
    EXPECT_EQ(f.filter().filter_incoming(c.event), c.text);
    EXPECT_EQ(f.room->own_peer_id(), c.own_peer_id);
    EXPECT_EQ(f.room->hello()->room_id, c.room_id);
    EXPECT_EQ(f.room->hello()->token, c.token);
    EXPECT_EQ(f.hooks->seen, c.hook_saw);
  }
}

// Only input that is exactly one whole value gets unpacked. Empty bytes, two values, an array
// header announcing two elements with only one present, and the never-used byte 0xC1 all come back
// as bytes.
TEST(RoomFilter, UnpackKeepsBytesThatAreNotOneValue) {
  EXPECT_EQ(unpack_value(Bytes{0x01}), uint(1));
  for (Bytes bytes : {Bytes{}, Bytes{0x01, 0x02}, Bytes{0x92, 0x01}, Bytes{0xC1}}) {
    EXPECT_EQ(unpack_value(bytes), Value::binary(bytes));
  }
}

// Builds a SetChannelMasks call from its entries and reset flag.
Call set_masks(std::vector<weft_common::api::weft::room::ChannelMaskEntry> masks, bool reset) {
  return Call{Call::SetChannelMasks{std::move(masks), reset}};
}

// A reset clears the stored masks, and an entry not keyed 0 is never stored. Example: stored
// [{0,1},{7,2}] plus an all-bits entry for 0 leaves [{7,2}], and a later {0,6} is appended after
// it while {3,9} is ignored.
TEST(RoomFilter, ChannelMasksKeepOnlyTheDefaultEntry) {
  constexpr auto all = ~std::uint64_t{0};
  Fixture f;
  f.room->hello()->channel_masks = {{0, 1}, {4, 2}};
  ASSERT_TRUE(f.filter().filter_outgoing(set_masks({{5, 3}}, true)));
  EXPECT_TRUE(f.room->hello()->channel_masks.empty());
  // All bits: added when absent, removed (last entry moved in) when present.
  ASSERT_TRUE(f.filter().filter_outgoing(set_masks({{0, all}}, false)));
  EXPECT_EQ(f.room->hello()->channel_masks, (std::vector<weft_common::api::weft::room::ChannelMaskEntry>{{0, all}}));
  f.room->hello()->channel_masks = {{0, 1}, {7, 2}};
  auto call = f.filter().filter_outgoing(set_masks({{0, all}}, false));
  ASSERT_TRUE(call && *call);
  EXPECT_EQ(**call, set_masks({{0, all}}, false));  // the call itself is unchanged
  EXPECT_EQ(f.room->hello()->channel_masks, (std::vector<weft_common::api::weft::room::ChannelMaskEntry>{{7, 2}}));
  ASSERT_TRUE(f.filter().filter_outgoing(set_masks({{0, 6}, {3, 9}}, false)));
  EXPECT_EQ(f.room->hello()->channel_masks,
            (std::vector<weft_common::api::weft::room::ChannelMaskEntry>{{7, 2}, {0, 6}}));
}

// The hello stores the packed bytes from before any hook runs. The call sends the hook's output,
// which equals them here because the hook passes everything through. Tags are passed on unchanged.
TEST(RoomFilter, ChangeSelfStoresThePackedValueAndSendsTheHooksBytes) {
  Fixture f;
  const Value value = map({{str("a"), uint(1)}});
  weft_common::api::weft::room::PeerChange change;
  change.user_data = UserData::structured(value);
  change.tags = std::vector<std::string>{"t"};
  auto call = f.filter().filter_outgoing(Call{Call::ChangeSelf{change}});
  ASSERT_TRUE(call && *call);
  const Bytes packed = codec::encode_value(value);
  EXPECT_EQ(f.room->hello()->user_data, UserData::binary(packed));
  const auto& sent = std::get<Call::ChangeSelf>((*call)->value).change;
  EXPECT_EQ(sent.user_data, UserData::binary(packed));
  EXPECT_EQ(sent.tags, change.tags);

  // Once the hooks refuse, ChangeSelf and SendMessage both give success holding nullopt: skip
  // without an error.
  f.hooks->refuse = true;
  auto refused = f.filter().filter_outgoing(Call{Call::ChangeSelf{change}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  auto message = f.filter().filter_outgoing(Call{Call::SendMessage{{1}, UserData::binary({1})}});
  ASSERT_TRUE(message);
  EXPECT_FALSE(*message);
}

// With the room released, only the steps that must write to it fail: a ChangeSelf with no user
// data, and a message packed to the single byte 0x01, are still sent. User data, channel masks and
// an incoming Joined fail or are dropped.
TEST(RoomFilter, CallsThatNeedTheRoomFailOnceItIsGone) {
  Fixture f;
  const RoomFilter filter = f.filter();
  f.room.reset();
  EXPECT_TRUE(filter.filter_outgoing(Call{Call::ChangeSelf{{}}}));
  auto message = filter.filter_outgoing(Call{Call::SendMessage{{1}, UserData::structured(uint(1))}});
  ASSERT_TRUE(message && *message);
  EXPECT_EQ(std::get<Call::SendMessage>((*message)->value).message, UserData::binary({0x01}));
  weft_common::api::weft::room::PeerChange change;
  change.user_data = UserData::binary({1});
  auto failed = filter.filter_outgoing(Call{Call::ChangeSelf{change}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "room has been abandoned");
  EXPECT_FALSE(filter.filter_outgoing(set_masks({}, true)));
  EXPECT_EQ(filter.filter_incoming(event("Joined", map({}))), std::nullopt);
}

// Text that is not JSON, and JSON that is neither a string nor an object, becomes the token whole.
// A JSON string gives a hello holding only that token. An object's structured user data is packed,
// {"a":1} becoming the four-byte map.
TEST(ParseAuthorization, TokenStringOrHello) {
  EXPECT_EQ(parse_authorization("not json {")->token, "not json {");
  EXPECT_EQ(parse_authorization("5")->token, "5");
  auto from_string = parse_authorization(R"("abc")");
  ASSERT_TRUE(from_string);
  HelloRoom token_only;
  token_only.token = "abc";
  EXPECT_EQ(*from_string, token_only);
  auto hello = parse_authorization(R"({"token":"t","user_data":{"a":1}})");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->token, "t");
  EXPECT_EQ(hello->user_data, UserData::binary({0x81, 0xA1, 0x61, 0x01}));
}

}  // namespace
}  // namespace weft_client_lib::room::filter
