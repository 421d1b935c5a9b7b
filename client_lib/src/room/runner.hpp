// The room runner: the room's life, one long task on the pool's runtime,
// spawned by `Room::create`. It connects through the connect manager
// (waiting out the back-off before each attempt), stores the new session's
// writer in the room, runs the worker while the session lives, decides after
// every failure whether to retry or give up, and reports each change as a
// room status through the room's downstream:
//
//   joining "initial connect" -> joined "" -> joining "<error>" -> ...
//   -> closed "<error>"
//
// Before the first session a failed attempt is fatal at the first hard
// failure or the third attempt; after it, at the third hard failure of one
// cycle. `Close` ends it with "room closed by user request"; a released room
// with "room has been abandoned" (no one is left to hear it); both overtake
// queued calls and a call that waits for the room stream. Commands other
// than `Close` that arrive while connecting are dropped.
//
// The runner holds the room only weakly, never raises anything, and ends
// the command queue when it ends, so later commands are dropped, and closes
// the sockets of the room's session. A failure that is no error value (an
// exception from an attempt or the worker) ends it too, reported as closed
// with the failure's text. When the runtime shuts down under it, the room
// reports its end itself (`Room::end_without_runner`).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connection_pool/connection_pool.hpp"
#include "downstream.hpp"
#include "room/error.hpp"
#include "room/room.hpp"
#include "uri.hpp"

namespace weft_client_lib::room {

using weft_common::runtime::Task;

class Runner {
 public:
  Runner(std::optional<weft_common::uri::Uri> gateway, std::weak_ptr<Room> room,
         CommandReceiver upstream, std::shared_ptr<RpcFilter> filter);

  // The task body; ends after reporting the closed status.
  static Task<void> start(std::shared_ptr<Runner> runner);

  // Sessions one after the other until one ends the room; what ended it.
  Task<RoomError> run_sessions();
  // One connect cycle: as many attempts as the failure rule allows.
  Task<weft_common::Expected<connection_pool::OpenedSession, RoomError>> connect(bool reconnecting);
  // Stores the session, runs the worker, returns what ended it.
  Task<RoomError> run_worker(connection_pool::OpenedSession session);
  void emit_room_status(downstream::RoomStatus status, std::string message) const;

 private:
  std::optional<weft_common::uri::Uri> gateway_;
  std::weak_ptr<Room> room_;
  CommandReceiver upstream_;
  std::shared_ptr<RpcFilter> filter_;
};

}  // namespace weft_client_lib::room
