// Test-only probe: lets the Python tests drive the wire formats. Reads one
// JSON request per line on stdin and answers one JSON line on stdout. Byte
// strings travel as hex. Not part of any library.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "api/room.hpp"
#include "codec/stream_codec.hpp"
#include "datagram/datagram.hpp"
#include "socket/socket_stream.hpp"
#include "test_support/probe_io.hpp"

using nlohmann::json;
using namespace weft_common;
namespace room = weft_common::api::weft::room;
using Bytes = std::vector<std::uint8_t>;
using weft_common::test_support::to_hex;

namespace {

// Hex held in a JSON string.
Bytes from_hex(const json& hex) { return weft_common::test_support::from_hex(hex.get<std::string>()); }

// A position travels as the JSON array [channel, x, y, z] with the coordinates as raw bits. The
// struct takes x, y and z before the channel, so the order is rearranged here and rearranged back
// in position_to. at() throws when an element is missing.
position::Position position_from(const json& p) {
  return position::Position{{p.at(1).get<std::int32_t>()}, {p.at(2).get<std::int32_t>()},
                            {p.at(3).get<std::int32_t>()}, p.at(0).get<std::uint8_t>()};
}

json position_to(const position::Position& p) { return json::array({p.channel, p.x.bits, p.y.bits, p.z.bits}); }

// This is the same {"peer_id", "positions"} shape that datagram_write reads, so a written header
// reads back in the form it was given.
json media_to(const datagram::MediaHeader& h) {
  json positions = json::array();
  for (const auto& p : h.positions) positions.push_back(position_to(p));
  return {{"peer_id", h.peer_id}, {"positions", positions}};
}

// {"binary": hex} or {"structured": hex of one MessagePack value}
room::UserData user_data_from(const json& j) {
  // When both keys are present, "binary" wins. Structured hex must decode to one MessagePack
  // value; if decoding fails, the codec's text is thrown instead of being returned as a reply.
  if (j.contains("binary")) return room::UserData::binary(from_hex(j["binary"]));
  auto value = codec::decode_value(from_hex(j.at("structured")));
  if (!value) throw std::runtime_error(value.error().text());
  return room::UserData::structured(*value);
}

// Each mask arrives as a [peer_id, mask] pair.
std::vector<room::ChannelMaskEntry> masks_from(const json& j) {
  std::vector<room::ChannelMaskEntry> out;
  for (const auto& m : j) out.emplace_back(m.at(0).get<api::PeerId>(), m.at(1).get<std::uint64_t>());
  return out;
}

// Encoder failure is thrown rather than turned into an {"error"} reply, so the caller sees it as a
// probe failure.
template <class T>
std::string encode(const T& item) {
  std::vector<std::uint8_t> out;
  auto r = codec::MsgPackEncoder::encode(item, out);
  if (!r) throw std::runtime_error(r.error().text());
  return to_hex(out);
}

// A missing peer_id defaults to 0 and missing positions to none. Any kind other than "media" or
// "audio" is built as a socket datagram, which requires address, priority and label. The payload
// is read for every kind but ignored for media.
json datagram_write(const json& d) {
  datagram::MediaHeader media;
  media.peer_id = d.value("peer_id", 0u);
  for (const auto& p : d.value("positions", json::array())) media.positions.push_back(position_from(p));
  const std::string kind = d.at("kind");
  const Bytes payload = from_hex(d.value("payload", ""));
  datagram::Datagram datagram;
  if (kind == "media") {
    datagram.value = datagram::Datagram::Media{media};
  } else if (kind == "audio") {
    datagram::audio::AudioContent content;
    content.sequence_number = d.value("seq", 0u);
    content.timestamp = d.value("ts", 0u);
    content.flag = d.value("flag", false);
    content.payload = payload;
    datagram.value = datagram::Datagram::Audio{media, content};
  } else {
    datagram.value = datagram::Datagram::Socket{
        {api::SocketAddress(d.at("address").get<std::uint64_t>()), d.at("priority"), d.at("label")}, payload};
  }
  // The output starts with the session prefix, and serialize writes through a sink over the same
  // vector. datagram_read strips this prefix with skip_session_prefix before parsing.
  std::vector<std::uint8_t> out{datagram::SESSION_PREFIX};
  codec::VecSink sink(out);
  auto r = datagram.serialize(sink);
  if (!r) return {{"error", r.error().text()}};
  return {{"hex", to_hex(out)}};
}

// Each reply uses the same keys that datagram_write reads for that kind, so writing and then
// reading returns the request's fields.
json datagram_read(const json& req) {
  const Bytes bytes = from_hex(req.at("hex"));
  auto body = datagram::skip_session_prefix(bytes);
  if (!body) return {{"error", "short prefix"}};
  auto d = datagram::Datagram::parse(*body);
  if (!d) return {{"error", d.error().text()}};
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, datagram::Datagram::Media>) {
          json out = media_to(v.header);
          out["kind"] = "media";
          return out;
        } else if constexpr (std::is_same_v<T, datagram::Datagram::Audio>) {
          json out = media_to(v.header);
          out.update({{"kind", "audio"}, {"seq", v.content.sequence_number}, {"ts", v.content.timestamp},
                      {"flag", v.content.flag}, {"payload", to_hex(v.content.payload)}});
          return out;
        } else if constexpr (std::is_same_v<T, datagram::Datagram::Socket>) {
          return {{"kind", "socket"}, {"address", v.header.address.value()}, {"priority", v.header.priority},
                  {"label", v.header.label}, {"payload", to_hex(v.payload)}};
        } else {
          // This branch catches every other alternative of the variant. Its header is optional, so
          // "header" appears only when one was parsed.
          json out = {{"kind", "unknown"}};
          if (v.header) out["header"] = media_to(*v.header);
          return out;
        }
      },
      d->value);
}

// Only "token" is required. Every other field keeps the HelloRoom default when its key is absent.
room::HelloRoom hello_from(const json& j) {
  room::HelloRoom h;
  h.token = j.at("token");
  if (j.contains("room_id")) h.room_id = j["room_id"].get<std::string>();
  if (j.contains("user_data")) h.user_data = user_data_from(j["user_data"]);
  if (j.contains("parameters")) h.parameters = j["parameters"];
  if (j.contains("channel_masks")) h.channel_masks = masks_from(j["channel_masks"]);
  for (const auto& p : j.value("positions", json::array())) h.positions.push_back(position_from(p));
  if (j.contains("platform_identifiers")) h.platform_identifiers = j["platform_identifiers"];
  return h;
}

// A call is {"Name": body}, and only the first key is read. Any name other than Ping, ChangeSelf
// or SetChannelMasks is taken as SendMessage.
room::Call call_from(const json& j) {
  const std::string name = j.begin().key();
  const json& body = j.begin().value();
  if (name == "Ping") return {room::Call::Ping{body.at("id").get<std::uint32_t>()}};
  if (name == "ChangeSelf") {
    room::PeerChange c;
    if (body.contains("user_data")) c.user_data = user_data_from(body["user_data"]);
    if (body.contains("tags")) c.tags = body["tags"].get<std::vector<std::string>>();
    if (body.contains("parameters")) c.parameters = body["parameters"];
    return {room::Call::ChangeSelf{c}};
  }
  if (name == "SetChannelMasks") return {room::Call::SetChannelMasks{masks_from(body.at("masks")), body.at("reset")}};
  return {room::Call::SendMessage{body.at("peer_ids").get<std::vector<api::PeerId>>(), user_data_from(body.at("message"))}};
}

// Chunk sizes cycle through `sizes`, and the last chunk is cut to what remains. For example, 10
// bytes with sizes [3, 4] give chunks of 3, 4 and 3. An empty list gives a single chunk, and empty
// bytes give no chunks.
std::vector<Bytes> chunks_of(const Bytes& bytes, const json& sizes) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < bytes.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(sizes.empty() ? bytes.size() : sizes[i % sizes.size()].get<std::size_t>(),
                                                bytes.size() - pos);
    out.emplace_back(bytes.begin() + pos, bytes.begin() + pos + n);
    pos += n;
  }
  return out;
}

// After each chunk is fed, the decoder is drained until next() yields nothing. The first error
// stops the run and returns the values cut so far. finish() then reports null, or the error for
// bytes left over.
json stream_cut(const json& req) {
  codec::MsgPackBytesDecoder d(req.value("max_message", codec::MsgPackBytesDecoder::DEFAULT_MAX_MESSAGE));
  json values = json::array();
  for (const auto& chunk : chunks_of(from_hex(req.at("hex")), req.value("chunks", json::array()))) {
    d.feed(chunk);
    for (;;) {
      auto v = d.next();
      if (!v) return {{"values", values}, {"error", v.error().text()}};
      // An empty result ends the draining, so the next chunk is fed.
      if (!*v) break;
      values.push_back(to_hex(**v));
    }
  }
  auto end = d.finish();
  return {{"values", values}, {"finish", end ? json(nullptr) : json(end.error().text())}};
}

// This mirrors stream_cut for the socket stream decoder. Items come out as ["L", length] or ["D",
// hex of the data].
json socket_stream_cut(const json& req) {
  socket::SocketStreamDecoder d;
  json items = json::array();
  for (const auto& chunk : chunks_of(from_hex(req.at("hex")), req.value("chunks", json::array()))) {
    d.feed(chunk);
    for (;;) {
      auto item = d.next();
      if (!item) return {{"items", items}, {"error", std::string(item.error().text())}};
      if (!*item) break;
      if ((*item)->kind == socket::SocketStream::Kind::Length) items.push_back({"L", (*item)->length});
      else items.push_back({"D", to_hex((*item)->data)});
    }
  }
  auto end = d.finish();
  return {{"items", items}, {"finish", end ? json(nullptr) : json(std::string(end.error().text()))}};
}

// Each op maps to one helper, and an unknown op gets an {"error"} reply. Exceptions from at(),
// get() or the helpers leave this function uncaught.
json handle(const json& req) {
  const std::string op = req.at("op");
  if (op == "datagram.write") return datagram_write(req.at("datagram"));
  if (op == "datagram.read") return datagram_read(req);
  if (op == "hello.write") return {{"hex", encode(room::BidiHello{hello_from(req.at("hello"))})}};
  if (op == "call.write") return {{"hex", encode(call_from(req.at("call")))}};
  if (op == "uni_hello.write")
    return {{"hex", encode(room::UniHello{{api::SocketAddress(req.at("address").get<std::uint64_t>()),
                                           req.at("priority"), req.at("label")}})}};
  if (op == "response.read") {
    auto r = room::BidiHelloResponse::deserialize(from_hex(req.at("hex")));
    if (!r) return {{"error", r.error().text()}};
    if (r->is_ok()) return {{"ok", true}};
    // A response that is not ok is read as the Rejected alternative, and its message is returned.
    return {{"rejected", std::get<room::BidiHelloResponse::Rejected>(r->value).message}};
  }
  if (op == "uni_hello.read") {
    auto r = room::UniHello::deserialize(from_hex(req.at("hex")));
    if (!r) return {{"error", r.error().text()}};
    return {{"address", r->socket.address.value()}, {"priority", r->socket.priority}, {"label", r->socket.label}};
  }
  if (op == "value.roundtrip") {
    auto v = codec::decode_value(from_hex(req.at("hex")));
    if (!v) return {{"error", v.error().text()}};
    return {{"hex", to_hex(codec::encode_value(*v))}};
  }
  if (op == "stream.cut") return stream_cut(req);
  if (op == "socket_stream.cut") return socket_stream_cut(req);
  // Coordinates arrive as floats. An empty result is reported as "not finite", and otherwise the
  // three raw bit patterns are returned.
  if (op == "position.make") {
    auto p = position::Position::make(req.at("channel"), req.at("x").get<float>(), req.at("y").get<float>(),
                                      req.at("z").get<float>());
    if (!p) return {{"error", "not finite"}};
    return {{"bits", {p->x.bits, p->y.bits, p->z.bits}}};
  }
  return {{"error", "unknown op " + op}};
}

}  // namespace

// answer_json_lines runs handle once per input line. The lambda turns an escaping exception into a
// {"probe_failure": what} object.
int main() {
  weft_common::test_support::answer_json_lines(
      handle, [](const std::exception& e) { return json{{"probe_failure", e.what()}}; });
}
