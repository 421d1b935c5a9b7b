// Test-only probe: peers of rooms using sockets, for tests/test_room_sockets.py.
// One JSON command per line on stdin, one JSON event per line on stdout.
//
//   {"cmd":"ca","path":P}                                   trust the test CA
//   {"cmd":"join","room":R,"authorization":A}               -> created {room,id}
//   {"cmd":"socket","room":R,"name":S,"kind":"reliable"|"unreliable",
//    "peer":N,"port":P,"priority":I,"label":I}              -> socket {name,id|null}
//   {"cmd":"send","socket":S,"hex":H}                       -> sent {socket,ok,error}
//   {"cmd":"send","socket":S,"size":N,"seq":K}              a patterned message
//   {"cmd":"send_many","socket":S,"sizes":[N...]}           seq 0, 1, ... -> sent_many {socket,ok,errors}
//   {"cmd":"info","socket":S}                               -> info {socket,unsent,peer,priority,label,kind,inbound}
//   {"cmd":"close_socket","socket":S} / {"cmd":"release_socket","socket":S}
//   {"cmd":"max_datagram","room":R}                         -> max_datagram {room,size}
//   {"cmd":"close","room":R} / {"cmd":"release","room":R} / {"cmd":"shutdown"}
//
// Room events: status {room,status,message}, rpc {room,event_json},
// socket_message {room,socket,id,peer,port,kind,inbound,size,seq,pattern_ok,hex}.
// A socket the remote peer opened is named "in<id>" at its first message,
// so that commands can answer on it.
//
// Patterned messages: the first 4 bytes are the sequence number (big
// endian), byte i after them is i % 251; `pattern_ok` checks that.
#include <iostream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "connection_pool/connection_pool.hpp"
#include "connection_pool/session.hpp"
#include "downstream.hpp"
#include "room/filter.hpp"
#include "room/room.hpp"
#include "socket/socket.hpp"
#include "test_support/probe_io.hpp"
#include "tls.hpp"

using nlohmann::json;
using namespace weft_client_lib;
using weft_common::test_support::emit;
using weft_common::test_support::from_hex;
using weft_common::test_support::to_hex;

namespace {

// Example: size 6 and seq 258 give 00 00 01 02 00 01. Past the first 4 bytes the pattern repeats
// every 251 bytes, and a size under 4 cuts off the sequence number.
std::vector<std::uint8_t> patterned(std::size_t size, std::uint32_t seq) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Shifting by 24 - 8*i picks the sequence number's bytes in big-endian order.
    out[i] = i < 4 ? static_cast<std::uint8_t>(seq >> (24 - 8 * i)) : static_cast<std::uint8_t>((i - 4) % 251);
  }
  return out;
}

// Sockets by name: those made by commands, and those the remote peers opened.
std::mutex sockets_mutex;
// `sockets` owns the sockets by name, and `names` maps the raw pointer back to its name without
// owning it. Both are guarded by `sockets_mutex` because `name_of` runs from downstream callbacks.
std::map<std::string, std::shared_ptr<socket::Socket>> sockets;
std::map<const socket::Socket*, std::string> names;

// A socket made by a command already has its name. An unseen one, opened by a remote peer, is
// named "in<id>" and also stored in `sockets`, so that later commands can send on it.
std::string name_of(const std::shared_ptr<socket::Socket>& s) {
  std::lock_guard lock(sockets_mutex);
  auto it = names.find(s.get());
  if (it != names.end()) return it->second;
  std::string name = "in" + std::to_string(s->id());
  names[s.get()] = name;
  sockets[name] = s;
  return name;
}

std::shared_ptr<downstream::Downstream> make_downstream(const std::string& room) {
  // The room name is captured by value, so events from this room's downstream carry it after
  // `make_downstream` returns.
  return downstream::Downstream::create([room](downstream::DownstreamMessage message) {
    if (auto* status = std::get_if<downstream::RoomStatusMessage>(&message)) {
      emit({{"event", "status"}, {"room", room}, {"status", downstream::to_json(status->status)},
            {"message", status->message}});
    } else if (auto* rpc = std::get_if<downstream::RpcMessage>(&message)) {
      emit({{"event", "rpc"}, {"room", room}, {"event_json", json::parse(rpc->event)}});
    } else if (auto* sm = std::get_if<downstream::SocketMessage>(&message)) {
      const auto bytes = sm->payload.view;
      // `pattern_ok` requires at least the 4 sequence bytes, then checks each later byte against
      // (i-4)%251 and stops at the first mismatch.
      bool pattern_ok = bytes.size() >= 4;
      for (std::size_t i = 4; pattern_ok && i < bytes.size(); ++i) pattern_ok = bytes[i] == (i - 4) % 251;
      json seq;
      // `seq` stays JSON null under 4 bytes. The first byte is widened to 32 bits before the shift
      // by 24, so values of 0x80 and above do not overflow an int.
      if (bytes.size() >= 4) seq = (std::uint32_t{bytes[0]} << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
      const auto info = sm->socket->information();
      emit({{"event", "socket_message"}, {"room", room}, {"socket", name_of(sm->socket)}, {"id", sm->socket->id()},
            {"peer", info.remote_peer_id}, {"port", sm->socket->address().port()},
            {"kind", info.kind == socket::SocketType::Reliable ? "reliable" : "unreliable"},
            {"inbound", info.inbound}, {"size", bytes.size()}, {"seq", seq}, {"pattern_ok", pattern_ok},
            {"hex", bytes.size() <= 64 ? to_hex(bytes) : ""}});
    }
  });
}

json sent_event(const std::string& name, const weft_common::Expected<void, socket::SocketError>& result) {
  // `error` is null on success and the error's text otherwise.
  return {{"event", "sent"}, {"socket", name}, {"ok", bool(result)}, {"error", result ? json() : json(result.error().text())}};
}

}  // namespace

int main() {
  // Without a pool the probe reports the error and exits with 1 before reading any command.
  auto pool = connection_pool::ConnectionPool::create();
  if (!pool) {
    emit({{"event", "error"}, {"text", pool.error().text()}});
    return 1;
  }
  // `rooms` is touched only by the command callback, so it takes no lock.
  std::map<std::string, std::shared_ptr<room::Room>> rooms;
  // The callback returns true to read the next command; only "shutdown" returns false.
  weft_common::test_support::for_each_command([&](const json& cmd) {
    const std::string name = cmd.value("cmd", "");
    // Both lookups report an unknown name as an error event and return null, so each command
    // simply returns true on null.
    auto find_room = [&]() -> std::shared_ptr<room::Room> {
      auto it = rooms.find(cmd.value("room", ""));
      if (it == rooms.end()) emit({{"event", "error"}, {"text", "no room " + cmd.value("room", "")}});
      return it == rooms.end() ? nullptr : it->second;
    };
    auto find_socket = [&]() -> std::shared_ptr<socket::Socket> {
      std::lock_guard lock(sockets_mutex);
      auto it = sockets.find(cmd.value("socket", ""));
      if (it == sockets.end()) emit({{"event", "error"}, {"text", "no socket " + cmd.value("socket", "")}});
      return it == sockets.end() ? nullptr : it->second;
    };
    if (name == "ca") {
      weft_common::tls::add_trusted_ca_file(cmd.at("path").get<std::string>());
    } else if (name == "join") {
      const std::string room_name = cmd.at("room");
      auto hello = room::filter::parse_authorization(cmd.at("authorization").get<std::string>());
      // An authorization that does not parse is reported, and no room is made.
      if (!hello) {
        emit({{"event", "error"}, {"text", hello.error().text()}});
        return true;
      }
      auto created = room::Room::create(*pool, std::nullopt, std::move(*hello), std::make_shared<room::NoFilter>(),
                                        make_downstream(room_name));
      // Joining under a name already in use replaces that entry and drops the probe's reference to
      // the earlier room.
      rooms[room_name] = created;
      emit({{"event", "created"}, {"room", room_name}, {"id", created->id()}});
    } else if (name == "socket") {
      auto r = find_room();
      if (!r) return true;
      const std::string socket_name = cmd.at("name");
      const auto peer = cmd.at("peer").get<std::uint32_t>();
      const auto port = cmd.at("port").get<std::uint32_t>();
      const auto priority = cmd.value("priority", 0);
      const auto label = cmd.value("label", 0);
      // "kind" defaults to reliable, and any other string makes an unreliable socket.
      auto made = cmd.value("kind", "reliable") == "reliable" ? r->create_reliable_socket(peer, port, priority, label)
                                                              : r->create_unreliable_socket(peer, port, priority, label);
      // A refused socket, for example from a closed room, a port over the maximum or a room
      // without a pool, is not registered and is reported with id null.
      if (made) {
        std::lock_guard lock(sockets_mutex);
        sockets[socket_name] = made;
        names[made.get()] = socket_name;
      }
      emit({{"event", "socket"}, {"name", socket_name}, {"id", made ? json(made->id()) : json()}});
    } else if (name == "send") {
      auto s = find_socket();
      if (!s) return true;
      // "hex" takes precedence; otherwise a patterned message of "size" bytes is built, with "seq"
      // defaulting to 0.
      auto bytes = cmd.contains("hex") ? from_hex(cmd["hex"].get<std::string>())
                                       : patterned(cmd.at("size").get<std::size_t>(), cmd.value("seq", 0u));
      emit(sent_event(cmd.at("socket"), s->send(bytes)));
    } else if (name == "send_many") {
      auto s = find_socket();
      if (!s) return true;
      // `seq` advances for refused messages too, so a refusal leaves a gap in the sequence numbers
      // the receiver sees.
      std::uint32_t seq = 0;
      std::size_t ok = 0;
      json errors = json::array();
      for (const auto& size : cmd.at("sizes")) {
        auto result = s->send(patterned(size.get<std::size_t>(), seq++));
        if (result) {
          ++ok;
        } else {
          errors.push_back(result.error().text());
        }
      }
      emit({{"event", "sent_many"}, {"socket", cmd.at("socket")}, {"ok", ok}, {"errors", errors}});
    } else if (name == "info") {
      auto s = find_socket();
      if (!s) return true;
      const auto info = s->information();
      emit({{"event", "info"}, {"socket", cmd.at("socket")}, {"unsent", info.unsent_bytes},
            {"peer", info.remote_peer_id}, {"priority", info.priority}, {"label", info.label},
            {"kind", info.kind == socket::SocketType::Reliable ? "reliable" : "unreliable"},
            {"inbound", info.inbound}});
    } else if (name == "close_socket") {
      // The socket stays registered after close, so a later "send" reports the refusal.
      if (auto s = find_socket()) s->close();
    } else if (name == "release_socket") {
      std::lock_guard lock(sockets_mutex);
      // Erasing drops only the probe's own reference; the room's table and reader tasks may still
      // hold the socket.
      sockets.erase(cmd.value("socket", ""));
    } else if (name == "max_datagram") {
      auto r = find_room();
      if (!r) return true;
      json size;
      // Before the room has a session there is no writer, and `size` stays null; it also stays
      // null when the connection reports no datagram limit.
      if (auto writer = r->session_writer().get()) {
        if (auto max = (*writer)->connection()->max_datagram_size()) size = *max;
      }
      emit({{"event", "max_datagram"}, {"room", cmd.at("room")}, {"size", size}});
    } else if (name == "close") {
      if (auto r = find_room()) r->close();
    } else if (name == "release") {
      rooms.erase(cmd.value("room", ""));
    } else if (name == "shutdown") {
      return false;
    } else {
      emit({{"event", "error"}, {"text", "unknown command " + name}});
    }
    return true;
  });
  {
    // Sockets and rooms are released first, so the pool's shutdown is the last step, and
    // "shutdown_done" is emitted only after it returns.
    std::lock_guard lock(sockets_mutex);
    sockets.clear();
    names.clear();
  }
  rooms.clear();
  (*pool)->shutdown();
  emit({{"event", "shutdown_done"}});
  return 0;
}
