// The seam through which a room's own user data and peer messages are
// rewritten on their way out and in, without the room knowing how
// (end-to-end encryption plugs in here; `NoFilter` serves rooms without it).
//
// Each operation takes the bytes (moved in, so returning the input costs no
// copy) and returns the bytes to send or deliver, or nullopt to refuse the
// item. Outgoing payloads arrive already packed (MessagePack bytes); incoming
// ones are unpacked by the room after the hook.
//
// A filter is shared and called from the pool thread while the application's
// threads may use the same object through other paths: implementations guard
// their own state. Calls for one room come one at a time, in order. The room
// may call `outgoing_user_data` while holding its hello lock, so a filter
// takes its own locks only after that one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "api/peer_id.hpp"

namespace weft_client_lib::room {

using Bytes = std::vector<std::uint8_t>;

class RpcFilter {
 public:
  virtual ~RpcFilter() = default;
  virtual std::optional<Bytes> outgoing_user_data(Bytes user_data) = 0;
  virtual std::optional<Bytes> incoming_user_data(weft_common::api::PeerId sender, Bytes user_data) = 0;
  virtual std::optional<Bytes> outgoing_message(Bytes message) = 0;
  virtual std::optional<Bytes> incoming_message(weft_common::api::PeerId sender, Bytes message) = 0;
};

// Passes everything through unchanged; refuses nothing. Stateless.
class NoFilter final : public RpcFilter {
 public:
  std::optional<Bytes> outgoing_user_data(Bytes user_data) override { return user_data; }
  std::optional<Bytes> incoming_user_data(weft_common::api::PeerId, Bytes user_data) override { return user_data; }
  std::optional<Bytes> outgoing_message(Bytes message) override { return message; }
  std::optional<Bytes> incoming_message(weft_common::api::PeerId, Bytes message) override { return message; }
};

}  // namespace weft_client_lib::room
