#pragma once
// A peer's identifier in a room, assigned by the room server. 0 means "no peer
// yet"; as the sender of an outgoing media datagram it asks the Python room to
// stamp in the room's own id. Display form: plain decimal (std::to_string).

#include <cstdint>

namespace weft_common::api {

using PeerId = std::uint32_t;

}  // namespace weft_common::api
