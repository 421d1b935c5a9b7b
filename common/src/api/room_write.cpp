// MessagePack writers of the room messages.

#include "api/room.hpp"
#include "codec/msgpack_write.hpp"

namespace weft_common::api::weft::room {

namespace mp = codec::msgpack;
using codec::ByteSink;

namespace {

// Each entry goes out as a two-element array [peer, mask] inside an outer array. Like every writer
// here, it stops and returns false at the first sink write that fails.
bool write_masks(ByteSink& out, const std::vector<ChannelMaskEntry>& masks) {
  if (!mp::write_array_header(out, masks.size())) return false;
  for (const auto& [peer, mask] : masks)
    if (!mp::write_array_header(out, 2) || !mp::write_uint(out, peer) || !mp::write_uint(out, mask)) return false;
  return true;
}

bool write_strings(ByteSink& out, const std::vector<std::string>& texts) {
  if (!mp::write_array_header(out, texts.size())) return false;
  for (const auto& t : texts)
    if (!mp::write_str(out, t)) return false;
  return true;
}

// {name: body}
template <class Body>
bool write_tagged(ByteSink& out, std::string_view name, const Body& body) {
  // Wraps a variant body in a one-entry map keyed by the variant name, the same tag shape the
  // readers expect.
  return mp::write_map_header(out, 1) && mp::write_str(out, name) && write_msgpack(out, body);
}

}  // namespace

// Maps each json type to its MessagePack form. Discarded is written as nil, unsigned numbers go
// through write_uint, and objects keep the json's own iteration order with string keys. A type
// outside the switch returns false.
bool write_msgpack(ByteSink& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded: return mp::write_nil(out);
    case T::boolean: return mp::write_bool(out, value.get<bool>());
    case T::number_unsigned: return mp::write_uint(out, value.get<std::uint64_t>());
    case T::number_integer: return mp::write_int(out, value.get<std::int64_t>());
    case T::number_float: return mp::write_f64(out, value.get<double>());
    case T::string: return mp::write_str(out, value.get_ref<const std::string&>());
    case T::binary: return mp::write_bin(out, value.get_binary());
    case T::array:
      if (!mp::write_array_header(out, value.size())) return false;
      for (const auto& item : value)
        if (!write_msgpack(out, item)) return false;
      return true;
    case T::object:
      if (!mp::write_map_header(out, value.size())) return false;
      for (const auto& [key, item] : value.items())
        if (!mp::write_str(out, key) || !write_msgpack(out, item)) return false;
      return true;
  }
  return false;
}

// Always a four-key map in the order x, y, z, channel, with each coordinate nested as {"bits": raw
// integer}.
bool write_msgpack(ByteSink& out, const position::Position& p) {
  auto coordinate = [&](std::string_view key, position::Fixed f) {
    return mp::write_str(out, key) && mp::write_map_header(out, 1) && mp::write_str(out, "bits") &&
           mp::write_int(out, f.bits);
  };
  return mp::write_map_header(out, 4) && coordinate("x", p.x) && coordinate("y", p.y) && coordinate("z", p.z) &&
         mp::write_str(out, "channel") && mp::write_uint(out, p.channel);
}

// Binary data goes out as bin. Anything else is taken as structured, so as_structured() must
// return a value whenever as_binary() returns null.
bool write_msgpack(ByteSink& out, const UserData& data) {
  if (const auto* bytes = data.as_binary()) return mp::write_bin(out, *bytes);
  return codec::write_value(out, *data.as_structured());
}

// Empty or unset fields are left out, so the header count is computed first from the same flags
// the writes below use; token is always present. The order is token, room_id, user_data,
// parameters, channel_masks, positions, platform_identifiers.
bool write_msgpack(ByteSink& out, const HelloRoom& h) {
  const bool has_room = h.room_id.has_value(), has_user = !h.user_data.empty(),
             has_params = !h.parameters.empty(), has_masks = !h.channel_masks.empty(),
             has_positions = !h.positions.empty(), has_ids = !h.platform_identifiers.empty();
  const std::size_t count = 1 + has_room + has_user + has_params + has_masks + has_positions + has_ids;
  if (!mp::write_map_header(out, count) || !mp::write_str(out, "token") || !mp::write_str(out, h.token)) return false;
  if (has_room && !(mp::write_str(out, "room_id") && mp::write_str(out, *h.room_id))) return false;
  if (has_user && !(mp::write_str(out, "user_data") && write_msgpack(out, h.user_data))) return false;
  if (has_params && !(mp::write_str(out, "parameters") && write_msgpack(out, h.parameters))) return false;
  if (has_masks && !(mp::write_str(out, "channel_masks") && write_masks(out, h.channel_masks))) return false;
  if (has_positions) {
    if (!mp::write_str(out, "positions") || !mp::write_array_header(out, h.positions.size())) return false;
    for (const auto& p : h.positions)
      if (!write_msgpack(out, p)) return false;
  }
  if (has_ids && !(mp::write_str(out, "platform_identifiers") && write_strings(out, h.platform_identifiers)))
    return false;
  return true;
}

bool write_msgpack(ByteSink& out, const BidiHello& hello) { return write_tagged(out, "Room", hello.room); }

// Always three keys. write_int picks the smallest form, so -1 becomes 0xFF and 128 becomes 0xCC
// 0x80.
bool write_msgpack(ByteSink& out, const HelloSocket& h) {
  return mp::write_map_header(out, 3) && mp::write_str(out, "address") && mp::write_uint(out, h.address.value()) &&
         mp::write_str(out, "priority") && mp::write_int(out, h.priority) && mp::write_str(out, "label") &&
         mp::write_int(out, h.label);
}

bool write_msgpack(ByteSink& out, const UniHello& hello) { return write_tagged(out, "Socket", hello.socket); }

bool write_msgpack(ByteSink& out, const PeerChange& c) {
  // The header counts the set optionals, which match the pairs written below one for one. Unlike
  // HelloRoom's emptiness rule, tags and parameters are also written whenever set, even when
  // empty.
  const std::size_t count = c.user_data.has_value() + c.tags.has_value() + c.parameters.has_value();
  if (!mp::write_map_header(out, count)) return false;
  // A set user_data is written even when empty: it clears the peer's data.
  if (c.user_data && !(mp::write_str(out, "user_data") && write_msgpack(out, *c.user_data))) return false;
  if (c.tags && !(mp::write_str(out, "tags") && write_strings(out, *c.tags))) return false;
  if (c.parameters && !(mp::write_str(out, "parameters") && write_msgpack(out, *c.parameters))) return false;
  return true;
}

bool write_msgpack(ByteSink& out, const Call& call) {
  struct Body {
    ByteSink& out;
    bool operator()(const Call::Ping& p) const {
      return mp::write_map_header(out, 1) && mp::write_str(out, "id") && mp::write_uint(out, p.id);
    }
    bool operator()(const Call::ChangeSelf& c) const { return write_msgpack(out, c.change); }
    bool operator()(const Call::SetChannelMasks& s) const {
      return mp::write_map_header(out, 2) && mp::write_str(out, "masks") && write_masks(out, s.masks) &&
             mp::write_str(out, "reset") && mp::write_bool(out, s.reset);
    }
    bool operator()(const Call::SendMessage& s) const {
      if (!mp::write_map_header(out, 2) || !mp::write_str(out, "peer_ids") ||
          !mp::write_array_header(out, s.peer_ids.size()))
        return false;
      for (PeerId id : s.peer_ids)
        if (!mp::write_uint(out, id)) return false;
      return mp::write_str(out, "message") && write_msgpack(out, s.message);
    }
  };
  // Indexed by call.value.index(), so this order must match the order of Call's alternatives; the
  // visitor then writes the chosen body.
  static constexpr std::string_view NAMES[] = {"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"};
  return mp::write_map_header(out, 1) && mp::write_str(out, NAMES[call.value.index()]) &&
         std::visit(Body{out}, call.value);
}

}  // namespace weft_common::api::weft::room
