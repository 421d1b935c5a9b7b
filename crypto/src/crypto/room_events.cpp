/*
 * Reads room events from JSON text and builds the synthetic PeerChanged text for a peer's opened
 * user data. Event::parse refuses repeated keys and too-deep nesting while the parse runs, then
 * requires a single-key object and hands it to event_of. event_of checks each field's type.
 * create_update_user_data turns user data into one MessagePack value under input-sized limits,
 * converts that value to JSON, and falls back to the array of raw bytes when any step fails.
 */
#include "crypto/room_events.hpp"

#include <cmath>
#include <limits>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace vesk::crypto::rpc {

namespace {

using nlohmann::json;

std::optional<std::uint32_t> as_peer_id(const json& value) {
  // Floats are refused, even when they hold a whole number such as 1.0.
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    if (id <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(id);
    return std::nullopt;
  }
  // A signed integer is accepted only when it lies between 0 and 2^32 - 1.
  const auto id = value.get<std::int64_t>();
  if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

std::optional<RoomStatus> as_status(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // Only these three lowercase words are accepted.
  if (text == "joining") return RoomStatus::Joining;
  if (text == "joined") return RoomStatus::Joined;
  if (text == "closed") return RoomStatus::Closed;
  return std::nullopt;
}

// The variant's fields in order, from an object or an array.
std::optional<std::vector<const json*>> fields_of(const json& body, std::initializer_list<const char*> names) {
  std::vector<const json*> fields;
  if (body.is_array()) {
    // The array form must have exactly one item per field, taken in order.
    if (body.size() != names.size()) return std::nullopt;
    for (const auto& item : body) fields.push_back(&item);
    return fields;
  }
  if (!body.is_object()) return std::nullopt;
  // The object form ignores extra keys, but every named field must be present.
  for (const char* name : names) {
    const auto found = body.find(name);
    if (found == body.end()) return std::nullopt;
    fields.push_back(&*found);
  }
  return fields;
}

std::optional<Event> event_of(const std::string& name, const json& body) {
  if (name == "PeerLeft") {
    const auto fields = fields_of(body, {"peer_id"});
    if (!fields) return std::nullopt;
    const auto id = as_peer_id(*(*fields)[0]);
    if (!id) return std::nullopt;
    return Event{PeerLeft{*id}};
  }
  if (name == "RoomStatusChanged") {
    const auto fields = fields_of(body, {"status", "message"});
    if (!fields) return std::nullopt;
    const auto status = as_status(*(*fields)[0]);
    if (!status || !(*fields)[1]->is_string()) return std::nullopt;
    return Event{RoomStatusChanged{*status, (*fields)[1]->get<std::string>()}};
  }
  if (name == "PeerChanged") {
    const auto fields = fields_of(body, {"peer_id", "user_data"});
    if (!fields) return std::nullopt;
    const auto id = as_peer_id(*(*fields)[0]);
    if (!id) return std::nullopt;
    // user_data may be any JSON value. It is kept as compact text, so {"a": 1} becomes {"a":1}.
    return Event{PeerChanged{*id, (*fields)[1]->dump()}};
  }
  return std::nullopt;
}

// Deepest MessagePack nesting accepted in user data; the event parser allows two more levels
// around it.
constexpr std::size_t kMaxDepth = 1024;

bool valid_utf8(const char* data, std::size_t size) {
  try {
    (void)json(std::string(data, size)).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// A MessagePack value as JSON; nothing when it has no JSON form.
std::optional<json> to_json(const msgpack::object& object) {
  switch (object.type) {
    case msgpack::type::NIL: return json(nullptr);
    case msgpack::type::BOOLEAN: return json(object.via.boolean);
    case msgpack::type::POSITIVE_INTEGER: return json(object.via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return json(object.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      // NaN and infinities have no JSON form, so the whole value falls back to bytes.
      if (!std::isfinite(object.via.f64)) return std::nullopt;
      return json(object.via.f64);
    case msgpack::type::STR:
      if (!valid_utf8(object.via.str.ptr, object.via.str.size)) return std::nullopt;
      return json(std::string(object.via.str.ptr, object.via.str.size));
    // Binary data becomes an array of byte numbers, so C4 02 0A 0B gives [10,11].
    case msgpack::type::BIN: {
      json bytes = json::array();
      for (std::uint32_t i = 0; i < object.via.bin.size; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(object.via.bin.ptr[i]));
      }
      return bytes;
    }
    case msgpack::type::ARRAY: {
      json items = json::array();
      for (std::uint32_t i = 0; i < object.via.array.size; ++i) {
        auto item = to_json(object.via.array.ptr[i]);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return items;
    }
    case msgpack::type::MAP: {
      json entries = json::object();
      for (std::uint32_t i = 0; i < object.via.map.size; ++i) {
        const auto& [key, value] = object.via.map.ptr[i];
        std::string name;
        if (key.type == msgpack::type::STR) {
          if (!valid_utf8(key.via.str.ptr, key.via.str.size)) return std::nullopt;
          name.assign(key.via.str.ptr, key.via.str.size);
        } else if (key.type == msgpack::type::POSITIVE_INTEGER) {
          name = std::to_string(key.via.u64);
        } else if (key.type == msgpack::type::NEGATIVE_INTEGER) {
          name = std::to_string(key.via.i64);
        } else {
          // A map whose keys include one that is not a string or an integer, such as an array key,
          // has no JSON form as a whole.
          return std::nullopt;
        }
        auto item = to_json(value);
        if (!item) return std::nullopt;
        // When two keys give the same name, such as the integer 5 and the string "5", the later
        // value replaces the earlier one.
        entries[name] = std::move(*item);
      }
      return entries;
    }
    default: return std::nullopt;  // extension types have no JSON form
  }
}

std::optional<json> user_data_value(std::span<const std::uint8_t> user_data) {
  // No value can be read from empty input, so the caller falls back to the empty byte array.
  if (user_data.empty()) return std::nullopt;
  const auto size = user_data.size();
  // Counts are capped by the input size: every element takes at least a byte,
  // and a forged count must not make the reader reserve gigabytes.
  const msgpack::unpack_limit limit(size, size, size, size, size, kMaxDepth);
  try {
    std::size_t offset = 0;
    const auto handle = msgpack::unpack(reinterpret_cast<const char*>(user_data.data()), size, offset,
                                        nullptr, nullptr, limit);
    // Trailing bytes after the first value mean the input is not a single value.
    if (offset != size) return std::nullopt;
    return to_json(handle.get());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Event> Event::parse(std::string_view text) {
  // The reader keeps the last of two equal keys; an event must not carry any.
  // Nesting is held to what the room can deliver (the event and its body
  // around a value of at most kMaxDepth levels): the reader itself copes with
  // any depth, but writing a value out again recurses once per level.
  constexpr int kMaxEventDepth = static_cast<int>(kMaxDepth) + 2;
  bool repeated = false;
  bool too_deep = false;
  std::vector<std::set<std::string>> open_objects;
  // Tracks one key set per open object. Once any level is too deep, every later event is refused
  // as well.
  const json::parser_callback_t check_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // The root object opens at depth 0 and the event body at depth 1, so value levels start at 2.
    // A container opening at depth kMaxEventDepth (1026) would be the 1025th value level.
    if (too_deep || (opens && depth >= kMaxEventDepth)) {
      too_deep = true;  // drops the rest unbuilt
      return false;
    }
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  // With exceptions off, a syntax error or trailing text yields a discarded value instead of
  // throwing.
  const json root = json::parse(text.begin(), text.end(), check_keys, false);
  // The root must be an object with exactly one key, the variant name.
  if (repeated || too_deep || root.is_discarded() || !root.is_object() || root.size() != 1) return std::nullopt;
  return event_of(root.begin().key(), root.begin().value());
}

Result<std::string> create_update_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) {
  auto value = user_data_value(user_data);
  // Falls back to an array of the raw bytes, so 01 02 gives [1,2].
  if (!value) value = json(std::vector<std::uint8_t>(user_data.begin(), user_data.end()));
  try {
    return "{\"PeerChanged\":{\"peer_id\":" + std::to_string(peer_id) + ",\"user_data\":" + value->dump() +
           "}}";
  } catch (const json::exception&) {
    return fail(CryptoError::InvalidFormat);
  }
}

}  // namespace vesk::crypto::rpc
