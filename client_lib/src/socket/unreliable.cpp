#include "socket/unreliable.hpp"

#include <algorithm>

#include "buffer_chain.hpp"
#include "connection_pool/session.hpp"

namespace weft_client_lib::socket {

namespace datagram = weft_common::datagram;

weft_common::Expected<std::vector<std::uint8_t>, SocketError> build_socket_datagram(
    std::uint64_t session_id, const datagram::SocketHeader& header, std::span<const std::uint8_t> payload,
    std::size_t max_size) {
  // One allocation: the head (prefix 8, kind 1, address 9, priority and
  // label 5 each at most) and a payload that can fit; the payload can be any
  // size, so it is measured before it is copied.
  constexpr std::size_t kMaxHead = 28;
  std::vector<std::uint8_t> out;
  out.reserve(kMaxHead + std::min(payload.size(), max_size));
  // The HTTP datagram's quarter stream id (RFC 9297).
  if (weft_common::buffer_chain::write_varint(session_id / 4, out)) return weft_common::unexpected(SocketError::closed());
  out.push_back(static_cast<std::uint8_t>(datagram::Kind::Socket));
  weft_common::codec::VecSink sink(out);
  if (!header.serialize(sink)) return weft_common::unexpected(SocketError::closed());
  if (payload.size() > max_size || out.size() > max_size - payload.size()) {
    return weft_common::unexpected(SocketError::too_large(max_size));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

weft_common::Expected<void, SocketError> UnreliableSocket::send(std::span<const std::uint8_t> payload) {
  if (is_closed() || !common_.on_current_session()) return weft_common::unexpected(SocketError::closed());
  auto writer = common_.session.get();
  // Not established yet: the message is lost, as it could be on the way.
  if (!writer) return {};
  const auto& connection = (*writer)->connection();
  auto max_size = connection->max_datagram_size();
  if (!max_size) return weft_common::unexpected(SocketError::closed());
  auto built = build_socket_datagram((*writer)->session_id(),
                                     datagram::SocketHeader{common_.address, common_.priority, common_.label},
                                     payload, *max_size);
  if (!built) return weft_common::unexpected(built.error());
  if (!connection->send_datagram(std::move(*built))) return weft_common::unexpected(SocketError::closed());
  return {};
}

}  // namespace weft_client_lib::socket
