/*
 * Sits between the room stream and the user: incoming events arrive as decoded MessagePack values,
 * are checked and rewritten, then rendered as JSON text; outgoing calls have their user values
 * packed to MessagePack. Both ways, user data and messages pass through filter_, which may change
 * their bytes or reject them. Events and calls about the room's own state also update the room's
 * hello through a weak reference, and fail with the abandoned text once the room is gone.
 */
#include "room/filter.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "codec/bytes.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "log.hpp"
#include "room/error.hpp"
#include "room/room.hpp"

namespace weft_client_lib::room::filter {

namespace codec = weft_common::codec;
using codec::Bytes;
using codec::ValueMap;
using weft_common::unexpected;
using weft_common::api::PeerId;

namespace {

constexpr std::string_view kLogTarget = "weft_client_lib::room::filter";

FilterError fail(std::string text) { return FilterError{std::move(text)}; }
// Carries RoomError's abandoned text, so it reads the same as the room's own error.
FilterError abandoned() { return fail(RoomError::abandoned().text()); }

// ---- JSON rendering -------------------------------------------------------

void render_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  // Each byte as a decimal number, e.g. bytes 1 and 255 give [1,255].
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// Shortest round-trip digits of the float's own width; integral values keep
// a ".0" so that they read back as floats ("1.0", not "1"); exponents come
// without "+" or padding ("1e300", "1.5e-7").
template <class F>
std::string float_text(F value) {
  char buffer[64];
  // to_chars without a format gives the shortest text that reads back to the same value at F's
  // width, so 0.1f gives 0.1, not the digits of its double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = e == std::string::npos ? "" : text.substr(e + 1);
  if (exponent.empty()) {
    // Without an exponent, 1 becomes 1.0 while 0.5 stays as it is.
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    return mantissa;
  }
  std::string sign;
  // E.g. 1.5e-07 gives sign - and exponent 07; 1e+300 just loses its +.
  if (exponent[0] == '+' || exponent[0] == '-') {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  // Strips leading zeros but keeps the last digit, so 07 becomes 7 and a lone 0 stays.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + sign + exponent;
}

template <class F>
void render_float(std::string& out, F value) {
  // JSON has no literal for NaN or infinities, so they render as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += float_text(value);
}

// JSON keys must be strings: a UTF-8 string is quoted as it is, and a bool, integer or finite
// float becomes its text in quotes (key 5 gives "5"). Any other key fails, and the whole render
// with it.
bool render_key(std::string& out, const Value& key) {
  if (const auto* s = key.get_if<std::string>()) {
    if (!weft_common::json::is_utf8(*s)) return false;
    weft_common::json::append_quoted(out, *s);
    return true;
  }
  std::string text;
  if (const auto* b = key.get_if<bool>()) {
    text = *b ? "true" : "false";
  } else if (const auto* u = key.get_if<std::uint64_t>()) {
    text = std::to_string(*u);
  } else if (const auto* i = key.get_if<std::int64_t>()) {
    text = std::to_string(*i);
  } else if (const auto* f = key.get_if<float>()) {
    if (!std::isfinite(*f)) return false;
    text = float_text(*f);
  } else if (const auto* d = key.get_if<double>()) {
    if (!std::isfinite(*d)) return false;
    text = float_text(*d);
  } else {
    return false;
  }
  out += '"';
  out += text;
  out += '"';
  return true;
}

bool render(std::string& out, const Value& value) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, codec::Nil>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          render_float(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (weft_common::json::is_utf8(v)) {
            weft_common::json::append_quoted(out, v);
          } else {
            // A string that is not UTF-8 renders like Bytes, as an array of numbers.
            render_bytes(out, {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
          }
        } else if constexpr (std::is_same_v<T, Bytes>) {
          render_bytes(out, v);
        } else if constexpr (std::is_same_v<T, codec::ValueArray>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            if (!render(out, v[i])) return false;
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          out += '{';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            if (!render_key(out, v[i].first)) return false;
            out += ':';
            if (!render(out, v[i].second)) return false;
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, codec::Ext>) {
          // Ext renders as [type,[bytes]], its type cast to int so it prints as a number.
          out += '[';
          out += std::to_string(static_cast<int>(v.type));
          out += ',';
          render_bytes(out, v.data);
          out += ']';
        }
        return true;
      },
      value.v);
}

// ---- event bodies -----------------------------------------------------------

// The first pair whose key is the string `key`.
Value* find(ValueMap& body, std::string_view key) {
  // Only string keys match, and the first match wins; later duplicates are never seen.
  for (auto& [k, v] : body) {
    if (const auto* s = k.get_if<std::string>(); s && *s == key) return &v;
  }
  return nullptr;
}

std::optional<PeerId> peer_id_of(const Value* value) {
  if (!value) return std::nullopt;
  const auto* u = value->get_if<std::uint64_t>();
  // Only an unsigned integer within PeerId's range counts; signed, float or larger values are
  // invalid.
  if (!u || *u > std::numeric_limits<PeerId>::max()) return std::nullopt;
  return static_cast<PeerId>(*u);
}

Expected<PeerId, FilterError> sender(ValueMap& body, std::string_view key) {
  auto id = peer_id_of(find(body, key));
  if (!id) return unexpected(fail("invalid peer id"));
  return *id;
}

// Counts nested containers, map keys included: a scalar is 0, [] is 1, [[1]] is 2. Each level
// lowers the limit, so the walk stops limit levels deep and never returns more than limit.
int depth_of(const Value& value, int limit) {
  if (limit <= 0) return 0;
  int deepest = 0;
  if (const auto* a = value.get_if<codec::ValueArray>()) {
    for (const auto& v : *a) deepest = std::max(deepest, depth_of(v, limit - 1));
    return deepest + 1;
  }
  if (const auto* m = value.get_if<ValueMap>()) {
    for (const auto& [k, v] : *m) {
      deepest = std::max({deepest, depth_of(k, limit - 1), depth_of(v, limit - 1)});
    }
    return deepest + 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> render_json(const Value& value) {
  std::string out;
  out.reserve(128);
  if (!render(out, value)) return std::nullopt;
  return out;
}

Expected<UserData, FilterError> pack_value(UserData value) {
  if (value.is_binary()) return value;
  const auto& structured = *value.as_structured();
  // The writer's nesting limit: 1024 levels, as every reader of ours.
  if (depth_of(structured, codec::MAX_DEPTH + 1) > codec::MAX_DEPTH) {
    return unexpected(fail("packing user value"));
  }
  return UserData::binary(codec::encode_value(structured));
}

// Falls back to the raw bytes as a binary value when they do not decode, or leave bytes over, as
// two values in a row do.
Value unpack_value(std::span<const std::uint8_t> bytes) {
  codec::ByteCursor cursor(bytes);
  auto value = codec::read_value(cursor);
  if (value && cursor.empty()) return std::move(*value);
  return Value::binary(Bytes(bytes.begin(), bytes.end()));
}

Expected<HelloRoom, FilterError> parse_authorization(std::string_view text) {
  auto authorization = Authorization::deserialize(text);
  HelloRoom hello;
  // Text that does not deserialize is taken whole as a token.
  if (!authorization) {
    hello.token = std::string(text);
    return hello;
  }
  if (authorization->is_token()) {
    hello.token = std::get<std::string>(std::move(authorization->value));
    return hello;
  }
  // The full hello form: its user data is packed here, and a packing failure fails the whole
  // parse.
  hello = std::get<HelloRoom>(std::move(authorization->value));
  auto packed = pack_value(std::move(hello.user_data));
  if (!packed) return unexpected(std::move(packed).error());
  hello.user_data = std::move(*packed);
  return hello;
}

std::optional<std::string> RoomFilter::filter_incoming(Value event) const {
  auto* map = event.get_if<ValueMap>();
  // The event must be a non-empty map whose first pair names it with a UTF-8 string and holds a
  // map body; anything else is dropped without a log.
  if (!map || map->empty()) return std::nullopt;
  auto& [key, body_value] = map->front();
  const auto* name = key.get_if<std::string>();
  auto* body = body_value.get_if<ValueMap>();
  if (!name || !weft_common::json::is_utf8(*name) || !body) return std::nullopt;

  // A failed rewrite drops the event and logs why at debug level.
  if (auto rewritten = rewrite(*name, *body); !rewritten) {
    weft_common::log::write(kLogTarget, weft_common::log::Level::Debug, "dropped event because ",
                            rewritten.error().text());
    return std::nullopt;
  }
  // The whole event is rendered, rewritten body included; a key that cannot render still drops it.
  return render_json(event);
}

Expected<void, FilterError> RoomFilter::rewrite(std::string_view name, ValueMap& body) const {
  // Records the room id, cleared when missing or not a string, and the own peer id, 0 when missing
  // or invalid.
  if (name == "Joined") {
    auto room = room_.lock();
    if (!room) return unexpected(abandoned());
    std::optional<std::string> room_id;
    if (const auto* v = find(body, "room_id")) {
      if (const auto* s = v->get_if<std::string>()) room_id = *s;
    }
    room->hello()->room_id = std::move(room_id);
    room->set_own_peer_id(peer_id_of(find(body, "own_peer_id")).value_or(0));
    return {};
  }

  // A user_data that is neither bytes nor nil fails the event; a missing one is filtered as empty
  // bytes.
  if (name == "PeerJoined") {
    auto peer = sender(body, "peer_id");
    if (!peer) return unexpected(peer.error());
    Value* user_data = find(body, "user_data");
    Bytes bytes;
    if (user_data) {
      if (auto* b = user_data->get_if<Bytes>()) {
        bytes = std::move(*b);
        *user_data = Value::binary({});
      } else if (!user_data->is_nil()) {
        return unexpected(fail("user_data must be binary"));
      }
    }
    auto result = filter_->incoming_user_data(*peer, std::move(bytes));
    if (!result) {
      // A rejected user_data does not drop the event: it goes on with empty binary user data.
      if (user_data) *user_data = Value::binary({});
    } else if (user_data) {
      *user_data = unpack_value(*result);
    } else if (!result->empty()) {
      // A missing user_data is added only when the filter returned some bytes.
      body.emplace_back(Value::string("user_data"), unpack_value(*result));
    }
    return {};
  }

  // Unlike PeerJoined, a non-binary user_data is filtered as empty bytes, and a rejection drops
  // the whole event.
  if (name == "PeerChanged") {
    auto peer = sender(body, "peer_id");
    if (!peer) return unexpected(peer.error());
    Value* user_data = find(body, "user_data");
    if (!user_data) return {};
    Bytes bytes;
    if (auto* b = user_data->get_if<Bytes>()) bytes = std::move(*b);
    auto result = filter_->incoming_user_data(*peer, std::move(bytes));
    if (!result) return unexpected(fail("filter dropped user_data"));
    *user_data = unpack_value(*result);
    return {};
  }

  if (name == "MessageReceived") {
    auto peer = sender(body, "sender_peer_id");
    if (!peer) return unexpected(peer.error());
    Value* message = find(body, "message");
    if (!message) return {};
    auto* b = message->get_if<Bytes>();
    if (!b) return unexpected(fail("message must be binary"));
    auto result = filter_->incoming_message(*peer, std::move(*b));
    if (!result) return unexpected(fail("filter dropped message"));
    *message = unpack_value(*result);
    return {};
  }

  if (name == "NewReconnectToken") {
    auto room = room_.lock();
    if (!room) return unexpected(abandoned());
    // Stores a string token in the hello; a missing or non-string token leaves the stored one as
    // it was.
    if (const auto* v = find(body, "token")) {
      if (const auto* s = v->get_if<std::string>()) room->hello()->token = *s;
    }
    return {};
  }
  return {};
}

// An empty optional means the filter dropped the call, which is no error; an error means packing
// failed or the room is gone.
Expected<std::optional<Call>, FilterError> RoomFilter::filter_outgoing(Call call) const {
  if (auto* change = std::get_if<Call::ChangeSelf>(&call.value)) {
    // Without user data the call goes on unchanged and needs no room.
    if (!change->change.user_data) return std::optional<Call>(std::move(call));
    auto room = room_.lock();
    if (!room) return unexpected(abandoned());
    auto packed = pack_value(std::move(*change->change.user_data));
    if (!packed) return unexpected(packed.error());
    // The hello keeps the packed value from before the filter, even when the filter then drops the
    // call.
    room->hello()->user_data = *packed;
    auto result = filter_->outgoing_user_data(std::move(std::get<Bytes>(packed->data)));
    if (!result) return std::optional<Call>();
    change->change.user_data = UserData::binary(std::move(*result));
    return std::optional<Call>(std::move(call));
  }

  // Only masks for peer 0 are mirrored into the hello, after reset clears the stored ones: with no
  // stored entry any mask is added; with one, all ones removes it and any other mask replaces it.
  // The call itself goes on unchanged, every peer's mask included.
  if (auto* masks = std::get_if<Call::SetChannelMasks>(&call.value)) {
    auto room = room_.lock();
    if (!room) return unexpected(abandoned());
    auto hello = room->hello();
    auto& stored = hello->channel_masks;
    if (masks->reset) stored.clear();
    for (const auto& [peer, mask] : masks->masks) {
      if (peer != 0) continue;
      auto it = std::find_if(stored.begin(), stored.end(), [](const auto& e) { return e.first == 0; });
      if (it == stored.end()) {
        stored.emplace_back(0, mask);
      } else if (mask == ~weft_common::channel::ChannelMask{0}) {
        // Swap-remove: the last entry takes the removed one's place.
        *it = stored.back();
        stored.pop_back();
      } else {
        it->second = mask;
      }
    }
    return std::optional<Call>(std::move(call));
  }

  // Packs the message and filters its bytes; it touches no room state, so the room may already be
  // gone.
  if (auto* send = std::get_if<Call::SendMessage>(&call.value)) {
    auto packed = pack_value(std::move(send->message));
    if (!packed) return unexpected(packed.error());
    auto result = filter_->outgoing_message(std::move(std::get<Bytes>(packed->data)));
    if (!result) return std::optional<Call>();
    send->message = UserData::binary(std::move(*result));
    return std::optional<Call>(std::move(call));
  }

  return std::optional<Call>(std::move(call));  // Ping
}

}  // namespace weft_client_lib::room::filter
