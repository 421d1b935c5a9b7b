/*
 * Turns JSON texts from the Python side into room API values, and turns a hello back into JSON. An
 * authorization is first parsed whole into a json::Value. It is then matched against the token and
 * hello shapes by the *_of helpers, which return nullopt on any misfit so that one generic error
 * replaces the reason. A call is instead read straight from the text through Reader, with
 * read_record handling both the object and the array form of each body, so failures keep their own
 * message and position. hello_to_json walks the hello and its generic values into nlohmann::json,
 * whose default object keeps keys sorted, and returns a thrown json::Failure as its error.
 */
#include "api/json_input.hpp"

#include <cmath>
#include <optional>

namespace weft_common::api::weft::room {
namespace {

using json::Reader;
using json::Value;
using Kind = json::Value::Kind;

// ---- JSON values into the room API's value models ----

codec::Value to_generic(const Value& v) {
  // Each JSON kind maps to its generic counterpart. Objects become maps whose keys are string
  // values, so text order and repeated keys survive: {"b":1,"b":2} gives two pairs.
  switch (v.kind) {
    case Kind::Null: return codec::Value::nil();
    case Kind::Bool: return codec::Value::boolean(v.boolean);
    case Kind::Unsigned: return codec::Value::unsigned_integer(v.u);
    case Kind::Signed: return codec::Value::integer(v.i);
    case Kind::Float: return codec::Value::f64(v.f);
    case Kind::String: return codec::Value::string(v.string);
    case Kind::Array: {
      codec::ValueArray items;
      items.reserve(v.array.size());
      for (const auto& e : v.array) items.push_back(to_generic(e));
      return codec::Value::array(std::move(items));
    }
    case Kind::Object: {
      codec::ValueMap pairs;
      pairs.reserve(v.object.size());
      for (const auto& m : v.object) pairs.emplace_back(codec::Value::string(m.key), to_generic(m.value));
      return codec::Value::map(std::move(pairs));
    }
  }
  // Reached only if kind holds none of the enumerators handled above.
  return codec::Value::nil();
}

// Builds parameter values. Nested objects assign by key, so a repeated key keeps its last value,
// and nlohmann's default object orders keys: {"b":1,"a":2,"b":3} gives {"a":2,"b":3}.
nlohmann::json to_object_value(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    case Kind::Unsigned: return v.u;
    case Kind::Signed: return v.i;
    case Kind::Float: return v.f;
    case Kind::String: return v.string;
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v.array) out.push_back(to_object_value(e));
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& m : v.object) out[m.key] = to_object_value(m.value);  // last wins
      return out;
    }
  }
  return nullptr;
}

UserData structured(const Value& v) { return UserData::structured(to_generic(v)); }

// ---- the hello from an already parsed value; any misfit is nullopt ----

std::optional<std::uint64_t> unsigned_of(const Value& v, std::uint64_t max) {
  // Only the Unsigned kind counts, so negatives, floats such as 1.0 and numeric strings all fail.
  // max bounds the value: 256 fails for a channel read with max 255.
  if (v.kind == Kind::Unsigned && v.u <= max) return v.u;
  return std::nullopt;
}

std::optional<std::int32_t> i32_of(const Value& v) {
  // Unsigned values above INT32_MAX fail. For the Signed kind only the lower bound is checked, so
  // -2147483648 passes and -2147483649 fails.
  if (v.kind == Kind::Unsigned && v.u <= INT32_MAX) return static_cast<std::int32_t>(v.u);
  if (v.kind == Kind::Signed && v.i >= INT32_MIN) return static_cast<std::int32_t>(v.i);
  return std::nullopt;
}

template <class T, class F>
std::optional<std::vector<T>> list_of(const Value& v, F&& item) {
  // All or nothing: a non-array, or any element the item reader rejects, makes the whole list
  // nullopt, so no partial list reaches the hello.
  if (v.kind != Kind::Array) return std::nullopt;
  std::vector<T> out;
  for (const auto& e : v.array) {
    auto x = item(e);
    if (!x) return std::nullopt;
    out.push_back(std::move(*x));
  }
  return out;
}

std::optional<ChannelMaskEntry> mask_entry_of(const Value& v) {
  // Only a two-element array [peer, mask] fits. The peer must fit 32 bits, so [4294967296, 1]
  // fails, while the mask may use the whole 64-bit range.
  if (v.kind != Kind::Array || v.array.size() != 2) return std::nullopt;
  const auto peer = unsigned_of(v.array[0], UINT32_MAX);
  const auto mask = unsigned_of(v.array[1], UINT64_MAX);
  if (!peer || !mask) return std::nullopt;
  return ChannelMaskEntry{static_cast<PeerId>(*peer), *mask};
}

std::optional<position::Fixed> coordinate_of(const Value& v) {
  const Value* raw = nullptr;
  // Accepts either {"bits": n} with no other member or the one-element array [n]. {"bits":16} and
  // [16] both give Fixed{16}, while {"bits":16,"x":0} fails.
  if (v.kind == Kind::Object && v.object.size() == 1 && v.object[0].key == "bits") raw = &v.object[0].value;
  if (v.kind == Kind::Array && v.array.size() == 1) raw = &v.array[0];
  if (!raw) return std::nullopt;
  const auto bits = i32_of(*raw);
  if (!bits) return std::nullopt;
  return position::Fixed{*bits};
}

std::optional<position::Position> position_of(const Value& v) {
  const Value* fields[4] = {};  // x, y, z, channel
  // The array form takes x, y, z and channel by position and needs exactly four elements.
  if (v.kind == Kind::Array) {
    if (v.array.size() != 4) return std::nullopt;
    for (int i = 0; i < 4; ++i) fields[i] = &v.array[i];
  } else if (v.kind == Kind::Object) {
    static constexpr std::string_view kNames[4] = {"x", "y", "z", "channel"};
    // In the object form unknown members are skipped, a repeated known name fails, and all four
    // names must be present.
    for (const auto& m : v.object) {
      for (int i = 0; i < 4; ++i) {
        if (m.key != kNames[i]) continue;
        if (fields[i]) return std::nullopt;  // repeated
        fields[i] = &m.value;
      }
    }
    for (const Value* f : fields) {
      if (!f) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  position::Position p;
  const auto x = coordinate_of(*fields[0]);
  const auto y = coordinate_of(*fields[1]);
  const auto z = coordinate_of(*fields[2]);
  const auto channel = unsigned_of(*fields[3], 255);
  // The channel is first bounded to 255 and then must pass is_valid_channel. Any misfit in a
  // coordinate or the channel rejects the whole position.
  if (!x || !y || !z || !channel || !channel::is_valid_channel(static_cast<unsigned>(*channel))) {
    return std::nullopt;
  }
  p.x = *x;
  p.y = *y;
  p.z = *z;
  p.channel = static_cast<channel::Channel>(*channel);
  return p;
}

std::optional<std::string> string_of(const Value& v) {
  if (v.kind == Kind::String) return v.string;
  return std::nullopt;
}

// Reads field `index` of the hello (declaration order) into `hello`.
bool hello_field(HelloRoom& hello, int index, const Value& v) {
  // Indices follow kHelloFields, so the two must stay in the same order. An index past 6 returns
  // false.
  switch (index) {
    case 0:
      if (v.kind != Kind::String) return false;
      hello.token = v.string;
      return true;
    case 1:
      // Null leaves room_id unset, the same as leaving the field off in the object form.
      if (v.kind == Kind::Null) return true;
      if (v.kind != Kind::String) return false;
      hello.room_id = v.string;
      return true;
    case 2:
      // Any JSON value is accepted here. Even null becomes a structured nil, not the empty binary
      // default, so the dump would then include user_data.
      hello.user_data = structured(v);
      return true;
    case 3:
      // Only an object fits, which keeps parameters an object.
      if (v.kind != Kind::Object) return false;
      hello.parameters = to_object_value(v);
      return true;
    case 4: {
      auto masks = list_of<ChannelMaskEntry>(v, mask_entry_of);
      if (!masks) return false;
      hello.channel_masks = std::move(*masks);
      return true;
    }
    case 5: {
      auto positions = list_of<position::Position>(v, position_of);
      if (!positions) return false;
      hello.positions = std::move(*positions);
      return true;
    }
    case 6: {
      auto ids = list_of<std::string>(v, string_of);
      if (!ids) return false;
      hello.platform_identifiers = std::move(*ids);
      return true;
    }
  }
  return false;
}

// Names for the object form, indexed like hello_field's cases.
constexpr std::string_view kHelloFields[7] = {"token",         "room_id",   "user_data",           "parameters",
                                              "channel_masks", "positions", "platform_identifiers"};

std::optional<HelloRoom> hello_of(const Value& v) {
  HelloRoom hello;
  if (v.kind == Kind::Array) {
    // token and room_id are required (room_id may be null); the rest may be
    // left off from the end.
    if (v.array.size() < 2 || v.array.size() > 7) return std::nullopt;
    // Element i goes to hello_field as field i. So ["t", null, 5] sets the token, leaves room_id
    // unset and stores 5 as structured user data.
    for (std::size_t i = 0; i < v.array.size(); ++i) {
      if (!hello_field(hello, static_cast<int>(i), v.array[i])) return std::nullopt;
    }
    return hello;
  }
  if (v.kind != Kind::Object) return std::nullopt;
  bool seen[7] = {};
  // In the object form unknown keys are skipped, a repeated known key fails, and only token must
  // be present. room_id may be left off entirely.
  for (const auto& m : v.object) {
    for (int i = 0; i < 7; ++i) {
      if (m.key != kHelloFields[i]) continue;
      if (seen[i]) return std::nullopt;
      seen[i] = true;
      if (!hello_field(hello, i, m.value)) return std::nullopt;
    }
  }
  if (!seen[0]) return std::nullopt;
  return hello;
}

// ---- calls, read straight from the text ----

[[noreturn]] void invalid_length(std::size_t n, std::string_view expected) {
  // Reader::custom throws, which is why these helpers never return. invalid_length(0, "a tuple of
  // size 2") gives "invalid length 0, expected a tuple of size 2".
  Reader::custom("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}
[[noreturn]] void duplicate(std::string_view field) {
  Reader::custom("duplicate field `" + std::string(field) + "`");
}
[[noreturn]] void missing(std::string_view field) {
  Reader::custom("missing field `" + std::string(field) + "`");
}

constexpr const char* kPeerIdType = "u32";
constexpr const char* kMaskType = "u64";

// Peer ids are bounded to 32 bits, and "u32" names the type in the error.
PeerId read_peer_id(Reader& r) { return static_cast<PeerId>(r.read_unsigned(UINT32_MAX, kPeerIdType)); }

// An array whose elements item(r) reads.
template <class F>
auto read_list(Reader& r, F&& item) {
  // The element type is whatever item returns, such as PeerId for read_peer_id. Elements are read
  // until next() reports the end.
  std::vector<decltype(item(r))> out;
  r.read_seq("a sequence", [&](Reader::Seq& list) {
    while (list.next()) out.push_back(item(r));
  });
  return out;
}

// [peer id, mask]
ChannelMaskEntry read_mask_entry(Reader& r) {
  ChannelMaskEntry entry;
  r.read_seq("a tuple of size 2", [&](Reader::Seq& pair) {
    // Too few elements fail with the count read so far: [] reports length 0 and [5] reports length
    // 1.
    if (!pair.next()) invalid_length(0, "a tuple of size 2");
    entry.first = read_peer_id(r);
    if (!pair.next()) invalid_length(1, "a tuple of size 2");
    entry.second = r.read_unsigned(UINT64_MAX, kMaskType);
  });
  return entry;
}

std::string read_text(Reader& r) { return r.read_string("a string"); }

JsonObject read_object(Reader& r) {
  JsonObject out = JsonObject::object();
  r.read_map("a map", [&](Reader::Map& map) {
    // map.value() steps over the colon before the value is parsed. Assigning by key keeps the last
    // of repeated keys and sorts the keys.
    while (auto key = map.next_key()) {
      map.value();
      out[*key] = to_object_value(r.parse_value());
    }
  });
  return out;
}

// Messages and user data may be any JSON value and are always stored as structured data.
UserData read_user_data(Reader& r) { return structured(r.parse_value()); }

// A record body: `read_field(index)` reads field `index` at the cursor.
// Fields come by name (object) or in declaration order (array). A field
// that is not `required` may be missing from an object; an array needs every
// field except `defaulted` ones at its end.
struct Record {
  std::string_view expected;         // "struct variant Call::Ping"
  std::string_view expected_length;  // "struct variant Call::Ping with 1 element"
  // fields, defaulted and required are parallel, all indexed by the field number that read_field
  // receives.
  std::vector<std::string_view> fields;
  std::vector<bool> defaulted;       // may be left off at the end of the array
  std::vector<bool> required;        // missing from the object fails
};

template <class F>
void read_record(Reader& r, const Record& rec, F&& read_field) {
  const std::size_t n = rec.fields.size();
  r.read_struct(
      rec.expected,
      [&](Reader::Seq& seq) {
        // Array form: field i is read when an element remains. A missing element fails unless its
        // field is defaulted, so Ping as [] fails with "invalid length 0, expected struct variant
        // Call::Ping with 1 element".
        for (std::size_t i = 0; i < n; ++i) {
          if (seq.next()) {
            read_field(i);
          } else if (!rec.defaulted[i]) {
            invalid_length(i, rec.expected_length);
          }
        }
      },
      [&](Reader::Map& map) {
        // Object form: seen catches a repeated field before its value is read. An unknown key
        // leaves field at n, and its value is skipped.
        std::vector<bool> seen(n, false);
        while (auto key = map.next_key()) {
          std::size_t field = n;
          for (std::size_t i = 0; i < n; ++i) {
            if (*key == rec.fields[i]) field = i;
          }
          if (field < n && seen[field]) duplicate(rec.fields[field]);
          map.value();
          if (field < n) {
            seen[field] = true;
            read_field(field);
          } else {
            r.ignore_value();
          }
        }
        // Only required fields must appear. The others keep whatever defaults the caller's body
        // struct holds.
        for (std::size_t i = 0; i < n; ++i) {
          if (!seen[i] && rec.required[i]) missing(rec.fields[i]);
        }
      });
}

Call::Ping read_ping(Reader& r) {
  static const Record rec{"struct variant Call::Ping", "struct variant Call::Ping with 1 element", {"id"}, {false}, {true}};
  Call::Ping ping;
  // id is required in both forms and bounded to 32 bits.
  read_record(r, rec, [&](std::size_t) { ping.id = static_cast<std::uint32_t>(r.read_unsigned(UINT32_MAX, "u32")); });
  return ping;
}

PeerChange read_peer_change(Reader& r) {
  static const Record rec{"struct PeerChange", "struct PeerChange with 3 elements",
                          {"user_data", "tags", "parameters"}, {false, false, false}, {false, false, false}};
  PeerChange change;
  read_record(r, rec, [&](std::size_t i) {
    // An explicit null resets the field, so it stays unset just like a missing one: {"tags": null}
    // gives a change with no tags. The array form still needs all three elements, nulls allowed.
    if (r.read_null()) {
      if (i == 0) change.user_data.reset();
      if (i == 1) change.tags.reset();
      if (i == 2) change.parameters.reset();
      return;
    }
    if (i == 0) change.user_data = read_user_data(r);
    if (i == 1) change.tags = read_list(r, read_text);
    if (i == 2) change.parameters = read_object(r);
  });
  return change;
}

Call::SetChannelMasks read_set_channel_masks(Reader& r) {
  static const Record rec{"struct variant Call::SetChannelMasks", "struct variant Call::SetChannelMasks with 2 elements",
                          {"masks", "reset"}, {false, true}, {true, false}};
  Call::SetChannelMasks body;
  read_record(r, rec, [&](std::size_t i) {
    if (i == 0) body.masks = read_list(r, read_mask_entry);
    if (i == 1) body.reset = r.read_bool("a boolean");
  });
  return body;
}

Call::SendMessage read_send_message(Reader& r) {
  static const Record rec{"struct variant Call::SendMessage", "struct variant Call::SendMessage with 2 elements",
                          {"peer_ids", "message"}, {true, false}, {false, true}};
  Call::SendMessage body;
  read_record(r, rec, [&](std::size_t i) {
    if (i == 0) body.peer_ids = read_list(r, read_peer_id);
    if (i == 1) body.message = read_user_data(r);
  });
  return body;
}

// The index order here is the case order of the switch in read_call.
constexpr std::string_view kVariants[4] = {"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"};

// The variant name; an unknown one fails where its string ends.
int read_variant(Reader& r) {
  // positioned places the error of an unknown name where its string ends. The lambda returns the
  // matched index or throws.
  return r.positioned([&] {
    const std::string name = r.read_string("variant identifier");
    for (int i = 0; i < 4; ++i) {
      if (name == kVariants[i]) return i;
    }
    Reader::custom("unknown variant `" + name +
                   "`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`");
  });
}

Call read_call(Reader& r) {
  const auto peek = r.parse_whitespace();
  // The name is still read first, so an unknown name reports its own error. ChangeSelf, whose body
  // wraps a PeerChange, is reported as a newtype variant.
  if (peek == '"') {
    // A bare name: every variant has a body, so this always fails.
    const int variant = read_variant(r);
    Reader::custom(std::string("invalid type: unit variant, expected ") +
                   (variant == 1 ? "newtype variant" : "struct variant"));
  }
  // Anything other than an object start fails at the peeked character: end of text gives the EOF
  // message, and other text gives "expected value".
  if (!peek) r.peek_fail("EOF while parsing a value");
  if (peek != '{') r.peek_fail("expected value");

  // enter and leave stay paired on both the normal and the throwing path. The catch leaves before
  // rethrowing when the variant name or the body fails.
  r.enter();
  std::optional<Call> call;
  try {
    const int variant = read_variant(r);
    Reader::Map(r).value();  // the colon
    switch (variant) {
      case 0: call = Call{read_ping(r)}; break;
      case 1: call = Call{Call::ChangeSelf{read_peer_change(r)}}; break;
      case 2: call = Call{read_set_channel_masks(r)}; break;
      default: call = Call{read_send_message(r)}; break;
    }
  } catch (json::Failure&) {
    r.leave();
    throw;
  }
  r.leave();
  // Only one variant entry is allowed, so after the body the next character must close the object.
  // A comma or a second key fails with "expected value", and end of text fails with the EOF
  // message.
  const auto close = r.parse_whitespace();
  if (close == '}') {
    r.eat_char();
    return std::move(*call);
  }
  if (close) r.fail("expected value");
  r.fail("EOF while parsing an object");
}

// ---- the hello as a JSON value ----

nlohmann::json bytes_json(const codec::Bytes& bytes) {
  nlohmann::json out = nlohmann::json::array();
  for (auto b : bytes) out.push_back(b);
  return out;
}

nlohmann::json number_json(double d) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(d)) return nullptr;
  return d;
}

nlohmann::json generic_json(const codec::Value& v) {
  if (v.is_nil()) return nullptr;
  if (const auto* b = v.get_if<bool>()) return *b;
  if (const auto* u = v.get_if<std::uint64_t>()) return *u;
  if (const auto* i = v.get_if<std::int64_t>()) return *i;
  // Floats are widened to double before the same finiteness check.
  if (const auto* f = v.get_if<float>()) return number_json(*f);
  if (const auto* d = v.get_if<double>()) return number_json(*d);
  if (const auto* s = v.get_if<std::string>()) {
    // A peer's string that is not UTF-8 shows as its bytes.
    if (json::is_utf8(*s)) return *s;
    return bytes_json(codec::Bytes(s->begin(), s->end()));
  }
  if (const auto* bytes = v.get_if<codec::Bytes>()) return bytes_json(*bytes);
  if (const auto* array = v.get_if<codec::ValueArray>()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : *array) out.push_back(generic_json(e));
    return out;
  }
  if (const auto* map = v.get_if<codec::ValueMap>()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : *map) {
      const auto* name = key.get_if<std::string>();
      // A non-string key cannot become a JSON object key. The json::Failure thrown here is caught
      // by hello_to_json and returned as its error.
      if (!name) Reader::custom("key must be a string");
      // Repeated string keys collapse to the last value, and the keys come out sorted.
      out[*name] = generic_json(value);
    }
    return out;
  }
  // An extension value dumps as [type, bytes].
  if (const auto* ext = v.get_if<codec::Ext>()) return nlohmann::json::array({ext->type, bytes_json(ext->data)});
  return nullptr;
}

}  // namespace

Expected<Authorization, json::Error> Authorization::deserialize(std::string_view text) {
  Value v;
  json::Error error;
  // Parse errors are returned as the reader reported them. Only well-formed JSON that fits neither
  // shape gets the fixed message.
  if (!json::parse(text, &v, &error)) return unexpected(std::move(error));
  // A JSON string is the token alone. Any other value is tried as a hello.
  if (v.kind == Kind::String) return Authorization{std::move(v.string)};
  if (auto hello = hello_of(v)) return Authorization{std::move(*hello)};
  return unexpected(json::Error{"data did not match any variant of untagged enum Authorization"});
}

Expected<Call, json::Error> deserialize_call(std::string_view text) {
  std::optional<Call> call;
  json::Error error;
  // call is dereferenced only after read_whole has reported success.
  if (!json::read_whole(text, [](Reader& r) { return std::optional<Call>(read_call(r)); }, &call, &error)) {
    return unexpected(std::move(error));
  }
  return std::move(*call);
}

Expected<nlohmann::json, json::Error> hello_to_json(const HelloRoom& hello) {
  try {
    nlohmann::json out = nlohmann::json::object();
    out["token"] = hello.token;
    // An unset room_id, empty binary user data, empty parameters and empty lists are all left out,
    // so a hello with only a token dumps as {"token":"tok"}.
    if (hello.room_id) out["room_id"] = *hello.room_id;
    if (!hello.user_data.empty()) {
      // Binary user data dumps as a byte array. Structured data always goes through generic_json,
      // which may throw for a non-string map key.
      if (const auto* bytes = hello.user_data.as_binary()) out["user_data"] = bytes_json(*bytes);
      if (const auto* value = hello.user_data.as_structured()) out["user_data"] = generic_json(*value);
    }
    if (hello.parameters.is_object() && !hello.parameters.empty()) out["parameters"] = hello.parameters;
    if (!hello.channel_masks.empty()) {
      nlohmann::json masks = nlohmann::json::array();
      // Each entry becomes a [peer, mask] pair, with the mask kept as an unsigned 64-bit number.
      for (const auto& [peer, mask] : hello.channel_masks) masks.push_back(nlohmann::json::array({peer, mask}));
      out["channel_masks"] = std::move(masks);
    }
    if (!hello.positions.empty()) {
      nlohmann::json positions = nlohmann::json::array();
      for (const auto& p : hello.positions) positions.push_back(position::to_json(p));
      out["positions"] = std::move(positions);
    }
    if (!hello.platform_identifiers.empty()) out["platform_identifiers"] = hello.platform_identifiers;
    return out;
  } catch (json::Failure& failure) {
    return unexpected(std::move(failure.error));
  }
}

}  // namespace weft_common::api::weft::room
