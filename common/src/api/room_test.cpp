/*
 * Pins the exact MessagePack bytes the room writers emit, and runs byte-level tables through the
 * two readers, comparing either the decoded fields or the full error text. Expected inputs are
 * assembled from small helpers: str() for short strings, cat() for concatenation, f64_bytes() for
 * doubles and write() to capture a writer's output. The last tests cover the nesting limit, both
 * for values skipped inside a record and for the generic value decoder, and a generic value round
 * trip.
 */
#include "api/room.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>

namespace weft_common::api::weft::room {
namespace {

using Bytes = codec::Bytes;
using codec::Value;

// Emits a fixstr header (0xA0 ORed with the length) and then the raw bytes. The length must be
// below 32, as larger sizes spill into the marker bits.
Bytes str(std::string_view s) {
  Bytes out{static_cast<std::uint8_t>(0xA0 | s.size())};
  for (char ch : s) out.push_back(static_cast<std::uint8_t>(ch));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// EXPECT_TRUE records a failed write without stopping, so the caller still compares whatever bytes
// were produced.
template <class T>
Bytes write(const T& message) {
  Bytes out;
  codec::VecSink sink(out);
  EXPECT_TRUE(write_msgpack(sink, message));
  return out;
}

// Marker 0xCB followed by the IEEE 754 bits in big-endian order, which is the float 64 form
// expected for doubles.
Bytes f64_bytes(double d) {
  Bytes out{0xCB};
  const auto bits = std::bit_cast<std::uint64_t>(d);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

// Empty parameters and zero-length binary user_data count as empty and are left out, so the map
// keeps one key. Structured nil is not empty and is written as 0xC0, raising the count to two.
TEST(RoomMessagesWrite, HelloRoomLeavesOutEmptyFields) {
  HelloRoom hello;
  hello.token = "t";
  EXPECT_EQ(write(hello), cat({{0x81}, str("token"), str("t")}));

  hello.parameters = JsonObject::object();
  hello.user_data = UserData::binary({});
  EXPECT_EQ(write(hello), cat({{0x81}, str("token"), str("t")}));

  hello.user_data = UserData::structured(Value::nil());
  EXPECT_EQ(write(hello), cat({{0x82}, str("token"), str("t"), str("user_data"), {0xC0}}));
}

// The json object comes out as "a" then "b" although parsed as b, a, because nlohmann::json
// objects iterate in key order. Position integers take compact forms: 16 as a positive fixint, -1
// as 0xFF and 200 as uint8 0xCC 0xC8.
TEST(RoomMessagesWrite, FullHelloHasSevenKeysInDeclarationOrder) {
  HelloRoom hello;
  hello.token = "tok";
  hello.room_id = "r";
  hello.user_data = UserData::binary({1, 2});
  hello.parameters = JsonObject::parse(R"({"b": 1, "a": -1.5})");
  hello.channel_masks = {{0, 3}};
  hello.positions = {position::Position{{16}, {-1}, {200}, 2}};
  hello.platform_identifiers = {"veskp-2.0.0"};
  const Bytes position = cat({{0x84}, str("x"), {0x81}, str("bits"), {0x10}, str("y"), {0x81}, str("bits"), {0xFF},
                              str("z"), {0x81}, str("bits"), {0xCC, 0xC8}, str("channel"), {0x02}});
  // 0x87 is a map of seven pairs, one per field, in the order the writer emits them.
  EXPECT_EQ(write(BidiHello{hello}),
            cat({{0x81}, str("Room"), {0x87}, str("token"), str("tok"), str("room_id"), str("r"), str("user_data"),
                 {0xC4, 0x02, 0x01, 0x02}, str("parameters"), {0x82}, str("a"), f64_bytes(-1.5), str("b"), {0x01},
                 str("channel_masks"), {0x91, 0x92, 0x00, 0x03}, str("positions"), {0x91}, position,
                 {0xB4}, Bytes{'p', 'l', 'a', 't', 'f', 'o', 'r', 'm', '_', 'i', 'd', 'e', 'n', 't', 'i', 'f', 'i', 'e', 'r', 's'},
                 {0x91}, str("veskp-2.0.0")}));
}

struct CallCase {
  std::string name;
  Call call;
  Bytes bytes;
};

class CallWrite : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallWrite, WritesExactBytes) { EXPECT_EQ(write(GetParam().call), GetParam().bytes); }

// The big-endian payload of UINT64_MAX that follows its 0xCF uint64 marker.
Bytes ff8() { return Bytes(8, 0xFF); }

// Each case is one Call alternative. 300 needs uint16 (0xCD 01 2C) and 70000 needs uint32. An
// unset PeerChange gives the empty map 0x80, while a set but empty user_data is still written as
// bin 0xC4 0x00. Structured maps keep duplicate keys and insertion order.
INSTANTIATE_TEST_SUITE_P(
    Table, CallWrite,
    ::testing::Values(
        CallCase{"ping_300", Call{Call::Ping{300}}, cat({{0x81}, str("Ping"), {0x81}, str("id"), {0xCD, 0x01, 0x2C}})},
        CallCase{"set_channel_masks",
                 Call{Call::SetChannelMasks{{{0, 0xFFFFFFFFFFFFFFFFull}}, true}},
                 cat({{0x81}, {0xAF}, Bytes{'S', 'e', 't', 'C', 'h', 'a', 'n', 'n', 'e', 'l', 'M', 'a', 's', 'k', 's'},
                      {0x82}, str("masks"), {0x91, 0x92, 0x00, 0xCF}, ff8(), str("reset"), {0xC3}})},
        CallCase{"change_self_nothing", Call{Call::ChangeSelf{}}, cat({{0x81}, str("ChangeSelf"), {0x80}})},
        CallCase{"change_self_empty_user_data",
                 Call{Call::ChangeSelf{PeerChange{UserData::binary({}), std::nullopt, std::nullopt}}},
                 cat({{0x81}, str("ChangeSelf"), {0x81}, str("user_data"), {0xC4, 0x00}})},
        CallCase{"change_self_all",
                 Call{Call::ChangeSelf{PeerChange{UserData::structured(Value::f32(0.5f)),
                                                  std::vector<std::string>{"a"}, JsonObject::parse(R"({"k":null})")}}},
                 cat({{0x81}, str("ChangeSelf"), {0x83}, str("user_data"), {0xCA, 0x3F, 0x00, 0x00, 0x00}, str("tags"),
                      {0x91}, str("a"), str("parameters"), {0x81}, str("k"), {0xC0}})},
        CallCase{"send_message_structured",
                 Call{Call::SendMessage{{1, 70000},
                                        UserData::structured(Value::map({{Value::string("b"), Value::integer(1)},
                                                                         {Value::integer(-1), Value::string("a")},
                                                                         {Value::string("b"), Value::f64(2.0)}}))}},
                 cat({{0x81}, str("SendMessage"), {0x82}, str("peer_ids"), {0x92, 0x01, 0xCE, 0x00, 0x01, 0x11, 0x70},
                      str("message"), {0x83}, str("b"), {0x01}, {0xFF}, str("a"), str("b"), f64_bytes(2.0)})}),
    [](const auto& info) { return info.param.name; });

// -1 fits a negative fixint (0xFF). 128 is one past the positive fixint range, so it goes out as
// uint8 0xCC 0x80.
TEST(RoomMessagesWrite, UniHelloUsesSmallestSignedForms) {
  EXPECT_EQ(write(UniHello{HelloSocket{SocketAddress(5), -1, 128}}),
            cat({{0x81}, str("Socket"), {0x83}, str("address"), {0x05}, str("priority"), {0xFF}, str("label"),
                 {0xCC, 0x80}}));
}

// Byte 7 is the token value's header, after one byte for the 0x81 map header and six for the
// fixstr "token". Forty characters exceed fixstr, so str8 (0xD9) with length byte 40 is used.
TEST(RoomMessagesWrite, LongStringsUseStr8) {
  HelloRoom hello;
  hello.token = std::string(40, 'x');
  const Bytes out = write(hello);
  EXPECT_EQ(out[7], 0xD9);
  EXPECT_EQ(out[8], 40);
}

// ---- readers ----

struct ResponseCase {
  std::string name;
  Bytes bytes;
  std::string result;  // "ok", "rejected:<text>" or the error text
};

// Folds a read result into one comparable string: the error text, "ok", or "rejected:" plus the
// message.
std::string describe(const Expected<BidiHelloResponse, codec::ReadError>& r) {
  if (!r) return r.error().text();
  if (r->is_ok()) return "ok";
  return "rejected:" + std::get<BidiHelloResponse::Rejected>(r->value).message;
}

class ResponseRead : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseRead, ReadsLikeTheServer) {
  EXPECT_EQ(describe(BidiHelloResponse::deserialize(GetParam().bytes)), GetParam().result);
}

// Covers each accepted form (map, array, index and bin keys, map16 headers, unknown fields) and
// each refusal. Texts are compared verbatim, so any change to a reader's error wording must be
// mirrored here. cut_marker ends right after the variant key, so the body's marker cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseRead,
    ::testing::Values(
        ResponseCase{"ok_map", cat({{0x81}, str("Ok"), {0x80}}), "ok"},
        ResponseCase{"ok_extra_field", cat({{0x81}, str("Ok"), {0x81}, str("x"), {0x01}}), "ok"},
        ResponseCase{"ok_empty_array", cat({{0x81}, str("Ok"), {0x90}}), "ok"},
        ResponseCase{"ok_by_index", {0x81, 0x00, 0x80}, "ok"},
        ResponseCase{"ok_by_bin_name", {0x81, 0xC4, 0x02, 'O', 'k', 0x80}, "ok"},
        ResponseCase{"ok_map16", cat({{0xDE, 0x00, 0x01}, str("Ok"), {0xDE, 0x00, 0x00}}), "ok"},
        ResponseCase{"ok_one_element", cat({{0x81}, str("Ok"), {0x91, 0x01}}), "array had incorrect length, expected 0"},
        ResponseCase{"bare_ok", str("Ok"), "invalid type: unit variant, expected struct variant"},
        ResponseCase{"rejected_map", cat({{0x81}, str("Rejected"), {0x81}, str("message"), str("full")}), "rejected:full"},
        ResponseCase{"rejected_array", cat({{0x81}, str("Rejected"), {0x91}, str("full")}), "rejected:full"},
        ResponseCase{"rejected_field_index", cat({{0x81, 0x01, 0x81, 0x00}, str("full")}), "rejected:full"},
        ResponseCase{"rejected_bin_message", cat({{0x81}, str("Rejected"), {0x81}, str("message"), {0xC4, 0x01, 'x'}}),
                     "rejected:x"},
        ResponseCase{"rejected_missing", cat({{0x81}, str("Rejected"), {0x80}}), "missing field `message`"},
        ResponseCase{"rejected_duplicate",
                     cat({{0x81}, str("Rejected"), {0x82}, str("message"), str("a"), str("message"), str("b")}),
                     "duplicate field `message`"},
        ResponseCase{"rejected_empty_array", cat({{0x81}, str("Rejected"), {0x90}}),
                     "invalid length 0, expected struct variant BidiHelloResponse::Rejected with 1 element"},
        ResponseCase{"rejected_number", cat({{0x81}, str("Rejected"), {0x81}, str("message"), {0x07}}),
                     "invalid type: integer `7`, expected a string"},
        ResponseCase{"rejected_bad_utf8", cat({{0x81}, str("Rejected"), {0x81}, str("message"), {0xA2, 'a', 0xFF}}),
                     "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        ResponseCase{"rejected_bin_bad_utf8",
                     cat({{0x81}, str("Rejected"), {0x81}, str("message"), {0xC4, 0x02, 0xE2, 0x82}}),
                     "invalid value: byte array, expected a string"},
        ResponseCase{"rejected_nil_body", cat({{0x81}, str("Rejected"), {0xC0}}),
                     "invalid type: unit value, expected struct variant BidiHelloResponse::Rejected"},
        ResponseCase{"unknown_variant", cat({{0x81}, str("Room"), {0x80}}),
                     "unknown variant `Room`, expected `Ok` or `Rejected`"},
        ResponseCase{"unknown_bin_variant", {0x81, 0xC4, 0x02, 'O', 0xFF, 0x80},
                     "unknown variant `O\xEF\xBF\xBD`, expected `Ok` or `Rejected`"},
        ResponseCase{"index_2", {0x81, 0x02, 0x80}, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        ResponseCase{"negative_index", {0x81, 0xFF, 0x80}, "invalid type: integer `-1`, expected variant identifier"},
        ResponseCase{"float_key", {0x81, 0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0x80},
                     "invalid type: floating point `1.5`, expected variant identifier"},
        ResponseCase{"two_entries", cat({{0x82}, str("Ok"), {0x80}, str("Ok"), {0x80}}),
                     "array had incorrect length, expected 2"},
        ResponseCase{"field_key_bool", cat({{0x81}, str("Rejected"), {0x81, 0xC3}, str("x")}),
                     "invalid type: boolean `true`, expected field identifier"},
        ResponseCase{"cut_marker", cat({{0x81}, str("Rejected")}),
                     "IO error while reading marker: failed to fill whole buffer"},
        ResponseCase{"cut_data", cat({{0x81}, str("Rejected"), {0x81}, str("message"), {0xA4, 'f'}}),
                     "IO error while reading data: failed to fill whole buffer"},
        ResponseCase{"empty", {}, "IO error while reading marker: failed to fill whole buffer"}),
    [](const auto& info) { return info.param.name; });

// One UniHello read case, checked against either the decoded fields joined by slashes or the error
// text.
struct UniCase {
  std::string name;
  Bytes bytes;
  std::string result;  // "address/priority/label" or the error text
};

class UniHelloRead : public ::testing::TestWithParam<UniCase> {};

TEST_P(UniHelloRead, ReadsLikeTheServer) {
  auto r = UniHello::deserialize(GetParam().bytes);
  const std::string got = r ? std::to_string(r->socket.address.value()) + "/" + std::to_string(r->socket.priority) +
                                  "/" + std::to_string(r->socket.label)
                            : r.error().text();
  EXPECT_EQ(got, GetParam().result);
}

// map_any_order_extra has its fields out of order plus an unknown key whose nested value [{}, []]
// is skipped. array16_u64_int8 shows that wider encodings of small values are accepted. In binary,
// bytes map to fields, so priority reads as 1 and the trailing 9 is dropped. four_elements fails
// on the extra element after all three are read.
INSTANTIATE_TEST_SUITE_P(
    Table, UniHelloRead,
    ::testing::Values(
        UniCase{"map_any_order_extra", cat({{0x81}, str("Socket"), {0x84}, str("label"), {0x03}, str("address"), {0x05},
                                            str("priority"), {0xFF}, str("extra"), {0x92, 0x80, 0x90}}),
                "5/-1/3"},
        UniCase{"array", cat({{0x81}, str("Socket"), {0x93, 0x05, 0xFF, 0x03}}), "5/-1/3"},
        UniCase{"array16_u64_int8", cat({{0x81}, str("Socket"), {0xDC, 0x00, 0x03, 0xCF, 0, 0, 0, 0, 0, 0, 0, 5, 0xD0,
                                                                  0xFF, 0xD3, 0, 0, 0, 0, 0, 0, 0, 3}}),
                "5/-1/3"},
        UniCase{"binary", cat({{0x81}, str("Socket"), {0xC4, 0x04, 0x05, 0x01, 0x03, 0x09}}), "5/1/3"},
        UniCase{"binary_short", cat({{0x81}, str("Socket"), {0xC4, 0x02, 0x05, 0x01}}),
                "invalid length 2, expected struct HelloSocket with 3 elements"},
        UniCase{"missing_label", cat({{0x81}, str("Socket"), {0x82}, str("address"), {0x05}, str("priority"), {0xFF}}),
                "missing field `label`"},
        UniCase{"priority_too_big", cat({{0x81}, str("Socket"), {0x93, 0x05, 0xCE, 0x80, 0, 0, 0, 0x03}}),
                "invalid value: integer `2147483648`, expected i32"},
        UniCase{"address_negative", cat({{0x81}, str("Socket"), {0x93, 0xFB, 0x00, 0x03}}),
                "invalid value: integer `-5`, expected u64"},
        UniCase{"address_string", cat({{0x81}, str("Socket"), {0x93}, str("5"), {0x00, 0x03}}),
                "invalid type: string \"5\", expected u64"},
        UniCase{"label_float", cat({{0x81}, str("Socket"), {0x93, 0x05, 0x00, 0xCA, 0x3F, 0x80, 0, 0}}),
                "invalid type: floating point `1.0`, expected i32"},
        UniCase{"four_elements", cat({{0x81}, str("Socket"), {0x94, 0x05, 0x00, 0x03, 0x00}}),
                "array had incorrect length, expected 3"},
        UniCase{"bare_socket", str("Socket"), "invalid type: unit variant, expected newtype variant"},
        UniCase{"unknown", cat({{0x81}, str("Room"), {0x80}}), "unknown variant `Room`, expected `Socket`"},
        UniCase{"index_1", {0x81, 0x01, 0x80}, "invalid value: integer `1`, expected variant index 0 <= i < 1"},
        UniCase{"string_body", cat({{0x81}, str("Socket"), str("x")}),
                "invalid type: string \"x\", expected struct HelloSocket"}),
    [](const auto& info) { return info.param.name; });

// Nested arrays inside an ignored field: the record map is level 1, so 1022
// more levels are accepted and 1023 fail.
Bytes nested_hello(int extra_levels) {
  // A map of four entries whose first key, "extra", holds extra_levels nested one-element arrays
  // around 0, followed by the three real fields.
  Bytes out = cat({{0x81}, str("Socket"), {0x84}, str("extra")});
  out.insert(out.end(), extra_levels, 0x91);
  out.push_back(0x00);
  return cat({out, str("address"), {0x05}, str("priority"), {0x00}, str("label"), {0x00}});
}

// The limit reaches into skipped values because skip_rest uses the reader's own depth guard.
TEST(RoomMessagesRead, DepthLimit) {
  EXPECT_TRUE(UniHello::deserialize(nested_hello(1022)));
  auto deep = UniHello::deserialize(nested_hello(1023));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "depth limit exceeded");
}

// The map keeps a duplicate "z" key, non-string keys and its order. Also included are ext values
// with a negative type and with an empty payload, a 2^40 unsigned, INT64_MIN and a 300-character
// string. Re-encoding the decoded value must give identical bytes.
TEST(GenericValue, RoundTripsOrderedPairsFloatsAndExtensions) {
  const Value v = Value::array({
      Value::map({{Value::string("z"), Value::nil()}, {Value::integer(-7), Value::boolean(true)},
                  {Value::string("z"), Value::f32(1.5f)}, {Value::array({}), Value::f64(0.1)}}),
      Value::ext(-3, {1, 2, 3}), Value::ext(5, {}), Value::binary({9}), Value::unsigned_integer(1ull << 40),
      Value::integer(INT64_MIN), Value::string(std::string(300, 'q')),
  });
  const Bytes bytes = codec::encode_value(v);
  auto back = codec::decode_value(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, v);
  EXPECT_EQ(codec::encode_value(*back), bytes);
}

// With no enclosing record, decode_value accepts 1023 nested arrays around a value and refuses
// 1024. The array32 header 0xDD FF FF FF FF claims 4294967295 elements but only one follows, so
// reading the second element's marker fails as cut input.
TEST(GenericValue, DepthLimitAndCutInput) {
  Bytes deep(1023, 0x91);
  deep.push_back(0x00);
  EXPECT_TRUE(codec::decode_value(deep));
  deep.insert(deep.begin(), 0x91);
  auto too_deep = codec::decode_value(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "depth limit exceeded");

  auto cut = codec::decode_value(Bytes{0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "IO error while reading marker: failed to fill whole buffer");
}

}  // namespace
}  // namespace weft_common::api::weft::room
