/*
 * Registers the Python classes for sockets and implements the socket members that do more than
 * forward a call. RavoSocket and RavoSocketMessage both reach their library socket through a
 * SocketHandle, so each use first checks the process and raises the ForeignProcess RavoError in a
 * forked child. Library failures become RavoError through to_py_err, which carries the socket
 * error's text. RavoSocketStream only hands out awaitables on the room's shared message queue, and
 * each message taken from it is wrapped for Python by item_to_python.
 */
#include "socket.hpp"

#include "error.hpp"

namespace ravo_voice::socket {

// ---- RavoSocketType ---------------------------------------------------------

const kit::Class& python_class(kit::tag<RavoSocketType>) {
  // The values must stay equal to those of RavoSocketType in socket.hpp, since the enum class is
  // built from this table and not from the C++ enum.
  static constexpr kit::EnumMember members[] = {{"Reliable", 0}, {"Unreliable", 1}};
  static const kit::Class cls = kit::enum_class("RavoSocketType", "Delivery guarantee of a socket.", members);
  return cls;
}

// ---- RavoSocketInfo ---------------------------------------------------------

RavoSocketType RavoSocketInfo::kind() const {
  // Any library kind other than Reliable is reported as Unreliable.
  return info_.kind == weft_client_lib::socket::SocketType::Reliable ? RavoSocketType::Reliable
                                                                      : RavoSocketType::Unreliable;
}

// Each property reads the copy taken when the info was built, so a RavoSocketInfo does not follow
// later changes of the socket.
const kit::Class& python_class(kit::tag<RavoSocketInfo>) {
  static const kit::Class cls =
      kit::ClassBuilder<RavoSocketInfo>("RavoSocketInfo", "Snapshot of a socket's state.")
          .property<"kind", &RavoSocketInfo::kind>("Delivery guarantee")
          .property<"is_inbound", &RavoSocketInfo::is_inbound>("Whether the remote peer opened this socket")
          .property<"remote_peer_id", &RavoSocketInfo::remote_peer_id>("The peer on the other end")
          .property<"priority", &RavoSocketInfo::priority>("Priority the socket was opened with")
          .property<"label", &RavoSocketInfo::label>("Application-defined label the socket was opened with")
          .property<"unsent_bytes", &RavoSocketInfo::unsent_bytes>("Bytes queued but not yet transmitted")
          .build();
  return cls;
}

// ---- RavoSocket -------------------------------------------------------------

const std::shared_ptr<ClientSocket>& SocketHandle::get() const {
  // The holder yields null outside the process that made it, so every socket member in a forked
  // child raises here before touching the socket.
  if (const auto* socket = socket_.get()) return *socket;
  throw error::to_python_exception(error::RavoError(error::RavoError::Kind::ForeignProcess));
}

void RavoSocket::send(std::span<const std::uint8_t> data) const {
  // A failed send raises RavoError with the library's text, for example when the message is too
  // large or the socket is closed.
  auto sent = socket_.get()->send(data);
  if (!sent) throw to_py_err(sent.error());
}

std::string RavoSocket::repr() const {
  // The process check runs once, and the same handle serves both the id and the information
  // snapshot.
  const auto& socket = socket_.get();
  auto info = socket->information();
  // The kind is printed as the library enum's integer value, not as a RavoSocketType name.
  return "RavoSocket(id=" + std::to_string(socket->id()) + ", remote_peer_id=" + std::to_string(info.remote_peer_id) +
         ", kind=" + std::to_string(static_cast<int>(info.kind)) + ", inbound=" + (info.inbound ? "true" : "false") +
         ")";
}

namespace {

constexpr const char* kSocketDoc = R"(A socket to one remote peer.

Sockets are bound to the connection they were opened on. After a reconnect, sending fails and
a new socket has to be created.)";

constexpr const char* kSendDoc = R"(send($self, data)
--

Send a message to the remote peer.

Raises:
    RavoError: If the message is too large for the socket or the socket is closed)";

constexpr const char* kCloseDoc = R"(close($self)
--

Shut down the sending side. Queued messages still go out, and the remote peer can keep
sending.)";

constexpr const char* kMessageDoc = R"(A message received on a socket.

The first message on a socket the remote peer opened is also how that socket shows up.)";

constexpr const char* kStreamDoc = R"(The socket messages of a room, as an async iterator.

Every stream of a room shares its one queue: concurrent loops split the messages.
The iteration ends once the room has closed for good, or has been released, and its
messages are drained.)";

}  // namespace

const kit::Class& python_class(kit::tag<RavoSocket>) {
  // The class is built on first use and then shared; send takes its payload under the keyword name
  // data.
  static const kit::Class cls =
      kit::ClassBuilder<RavoSocket>("RavoSocket", kSocketDoc)
          .method<"send", &RavoSocket::send, "data">(kSendDoc)
          .method<"close", &RavoSocket::close>(kCloseDoc)
          .property<"id", &RavoSocket::id>("Identifier of the socket, stable for its lifetime.")
          .property<"remote_peer_id", &RavoSocket::remote_peer_id>("The peer on the other end.")
          .property<"info", &RavoSocket::info>("Current state of the socket.")
          .repr<&RavoSocket::repr>()
          .build();
  return cls;
}

// ---- RavoSocketMessage ------------------------------------------------------

std::string RavoSocketMessage::repr() const {
  // Even repr goes through the process check, so printing a parent's message in a forked child
  // raises too.
  const auto& socket = socket_.get();
  // The length comes from the held bytes, while the ids are read from the socket at the time of
  // the call.
  return "RavoSocketMessage(socket_id=" + std::to_string(socket->id()) +
         ", peer_id=" + std::to_string(socket->remote_peer_id()) + ", len=" + std::to_string(data_.view.size()) +
         ")";
}

const kit::Class& python_class(kit::tag<RavoSocketMessage>) {
  static const kit::Class cls =
      kit::ClassBuilder<RavoSocketMessage>("RavoSocketMessage", kMessageDoc)
          .property<"socket", &RavoSocketMessage::socket>("The socket the message arrived on")
          .property<"data", &RavoSocketMessage::data>("The message payload.")
          .repr<&RavoSocketMessage::repr>()
          .build();
  return cls;
}

// The stream's generic reader finds this by argument-dependent lookup to turn each queued message
// into a Python object.
kit::Ref item_to_python(const RavoSocketMessage& message) { return kit::wrap(message); }

// ---- RavoSocketStream -------------------------------------------------------

const kit::Class& python_class(kit::tag<RavoSocketStream>) {
  // Only the async iterator slots are set: aiter returns the stream itself, and each anext returns
  // a fresh awaitable on the shared queue.
  static const kit::Class cls = kit::ClassBuilder<RavoSocketStream>("RavoSocketStream", kStreamDoc)
                                    .unary<Py_am_aiter, &RavoSocketStream::aiter>()
                                    .unary<Py_am_anext, &RavoSocketStream::anext>()
                                    .build();
  return cls;
}

}  // namespace ravo_voice::socket

namespace ravo_voice {

kit::PyErr to_py_err(const weft_client_lib::socket::SocketError& error) {
  // The error's text becomes the whole RavoError message, with no prefix added.
  return error::new_python_exception(error.text());
}

}  // namespace ravo_voice
