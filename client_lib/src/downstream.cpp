/*
 * Builds each kind of downstream message from its parts and passes it straight to the owner's
 * callback through `emit`. `to_json` gives a status its JSON text.
 */
#include "downstream.hpp"

namespace weft_client_lib::downstream {

std::string_view to_json(RoomStatus status) {
  switch (status) {
    case RoomStatus::Joining: return "joining";
    case RoomStatus::Joined: return "joined";
    case RoomStatus::Closed: return "closed";
  }
  // Reached only for a value outside the three enumerators, which the underlying byte type allows;
  // such a value reads as closed.
  return "closed";
}

std::shared_ptr<Downstream> Downstream::create(Callback callback) {
  return std::make_shared<Downstream>(std::move(callback));
}

void Downstream::emit_room_status(std::shared_ptr<room::Room> room, RoomStatus status, std::string message) const {
  emit(RoomStatusMessage{status, std::move(room), std::move(message)});
}

void Downstream::emit_media(std::shared_ptr<room::Room> room, weft_common::api::PeerId sender,
                            std::uint32_t stream_id, weft_common::channel::ChannelMask mask,
                            SharedBytes datagram) const {
  emit(MediaMessage{sender, stream_id, mask, std::move(room), std::move(datagram)});
}

void Downstream::emit_socket(std::shared_ptr<socket::Socket> socket, SharedBytes payload) const {
  emit(SocketMessage{std::move(socket), std::move(payload)});
}

}  // namespace weft_client_lib::downstream
