// Test-only probe: joins rooms through our room client for
// tests/test_room_*.py. Reads one JSON command per line on
// stdin, writes one JSON event per line on stdout ("t": seconds since the
// probe started, on events from the room).
//
//   {"cmd":"ca","path":P}                          trust the test CA
//   {"cmd":"join","room":R,"authorization":A[,"gateway":URL][,"no_backoff":true]}
//                                                  -> created {room,id}
//     ("no_backoff": the back-off clock leaps a minute at each look, so
//      every reconnect comes at once)
//   {"cmd":"send_rpc","room":R,"text":T}
//   {"cmd":"send_datagram","room":R,"hex":H}
//   {"cmd":"resend_user_data","room":R}
//   {"cmd":"close","room":R}
//   {"cmd":"state","room":R}                       -> state {room,hello,own_peer_id,closed,server}
//   {"cmd":"connections"}                          -> connections {entries: [[id, established]...]}
//   {"cmd":"release","room":R}                     drops our handle on the room
//   {"cmd":"shutdown"}                             -> shutdown_done
//
// Room events: status {room,status,message,t}, rpc {room,event,t},
// media {room,sender,stream_id,mask,hex,t}.
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "api/json_input.hpp"
#include "connection_pool/connection_pool.hpp"
#include "downstream.hpp"
#include "room/filter.hpp"
#include "room/room.hpp"
#include "test_support/probe_io.hpp"
#include "tls.hpp"

using nlohmann::json;
using namespace weft_client_lib;
using weft_common::test_support::emit;
using weft_common::test_support::from_hex;
using weft_common::test_support::to_hex;

namespace {

// Set during static initialisation, before main runs, so every "t" counts from the probe's start.
const auto started = std::chrono::steady_clock::now();

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The captured name is the room name from the join command, so events carry the test's label
// rather than the room's id. Messages of any other kind emit nothing.
std::shared_ptr<downstream::Downstream> make_downstream(const std::string& name) {
  return downstream::Downstream::create([name](downstream::DownstreamMessage message) {
    if (auto* status = std::get_if<downstream::RoomStatusMessage>(&message)) {
      emit({{"event", "status"}, {"room", name}, {"status", downstream::to_json(status->status)},
            {"message", status->message}, {"t", now_seconds()}});
    } else if (auto* rpc = std::get_if<downstream::RpcMessage>(&message)) {
      // The rpc event is sent both parsed and as the raw text received.
      emit({{"event", "rpc"}, {"room", name}, {"event_json", json::parse(rpc->event)}, {"text", rpc->event},
            {"t", now_seconds()}});
    } else if (auto* media = std::get_if<downstream::MediaMessage>(&message)) {
      emit({{"event", "media"}, {"room", name}, {"sender", media->sender}, {"stream_id", media->stream_id},
            {"mask", media->channel_mask}, {"hex", to_hex(media->datagram.view)}, {"t", now_seconds()}});
    }
  });
}

}  // namespace

int main() {
  auto pool = connection_pool::ConnectionPool::create();
  if (!pool) {
    // Without a pool nothing can run: the error goes out as an event and the probe exits with
    // status 1 before reading any command.
    emit({{"event", "error"}, {"text", pool.error().text()}});
    return 1;
  }
  std::map<std::string, std::shared_ptr<room::Room>> rooms;
  // The callback returns true to keep reading commands and false to stop; only shutdown returns
  // false.
  weft_common::test_support::for_each_command([&](const json& cmd) {
    const std::string name = cmd.value("cmd", "");
    const std::string room_name = cmd.value("room", "");
    // Looks the room up by the command's room field. An unknown name emits an error event and
    // gives a null pointer, so the command does nothing more.
    auto find = [&]() -> std::shared_ptr<room::Room> {
      auto it = rooms.find(room_name);
      if (it == rooms.end()) {
        emit({{"event", "error"}, {"text", "no room " + room_name}});
        return nullptr;
      }
      return it->second;
    };
    if (name == "ca") {
      weft_common::tls::add_trusted_ca_file(cmd.at("path").get<std::string>());
    } else if (name == "join") {
      auto hello = room::filter::parse_authorization(cmd.at("authorization").get<std::string>());
      if (!hello) {
        emit({{"event", "error"}, {"text", hello.error().text()}});
        // A bad authorization creates no room and leaves any earlier room of that name in place;
        // reading continues.
        return true;
      }
      std::optional<weft_common::uri::Uri> gateway;
      // A gateway that is absent or not a string leaves the option empty.
      if (cmd.contains("gateway") && cmd["gateway"].is_string()) {
        gateway = weft_common::uri::Uri::parse(cmd["gateway"].get<std::string>());
      }
      room::RoomOptions options;
      if (cmd.value("no_backoff", false)) {
        // Each call of the clock bumps one counter, so successive looks return now plus 1, 2, 3…
        // minutes. The shared_ptr keeps a single counter across copies of the clock, and the
        // atomic covers reads from the runner on the pool's runtime.
        options.clock = [leap = std::make_shared<std::atomic<int>>(0)] {
          return std::chrono::steady_clock::now() + std::chrono::minutes(++*leap);
        };
      }
      auto created = room::Room::create(*pool, gateway, std::move(*hello), std::make_shared<room::NoFilter>(),
                                        make_downstream(room_name), std::move(options));
      // A second join under the same name replaces the map entry, dropping the probe's handle on
      // the earlier room just as release does.
      rooms[room_name] = created;
      emit({{"event", "created"}, {"room", room_name}, {"id", created->id()}});
    } else if (name == "send_rpc") {
      // A call refused for exceeding the room's call budget is not reported.
      if (auto r = find()) (void)r->send_rpc(cmd.at("text").get<std::string>());
    } else if (name == "send_datagram") {
      if (auto r = find()) r->send_datagram(from_hex(cmd.at("hex").get<std::string>()));
    } else if (name == "resend_user_data") {
      if (auto r = find()) r->resend_user_data();
    } else if (name == "close") {
      if (auto r = find()) r->close();
    } else if (name == "state") {
      if (auto r = find()) {
        // Copies the hello out of the guard that hello() returns; the guard dies at the end of
        // this statement, so the room's hello lock is not held during the conversion.
        weft_common::api::weft::room::HelloRoom hello = *r->hello();
        auto dump = weft_common::api::weft::room::hello_to_json(hello);
        auto peer = r->own_peer_id();
        auto server = r->server_address();
        // Absent values, and a hello that fails to convert, become JSON null.
        emit({{"event", "state"}, {"room", room_name}, {"hello", dump ? *dump : json()},
              {"own_peer_id", peer ? json(*peer) : json()}, {"closed", r->is_closed()},
              {"server", server ? json(*server) : json()}});
      }
    } else if (name == "connections") {
      auto entries = (*pool)->connections();
      emit({{"event", "connections"}, {"entries", entries ? json(*entries) : json()}});
    } else if (name == "release") {
      // Erasing drops the probe's only handle. The runner holds the room weakly, so the room ends
      // as abandoned and no closed status is emitted. An unknown name is ignored without an error.
      rooms.erase(room_name);
    } else if (name == "shutdown") {
      return false;
    } else {
      emit({{"event", "error"}, {"text", "unknown command " + name}});
    }
    return true;
  });
  // Handles are dropped first, and shutdown_done is written only after the pool's shutdown has
  // returned.
  rooms.clear();
  (*pool)->shutdown();
  emit({{"event", "shutdown_done"}});
  return 0;
}
