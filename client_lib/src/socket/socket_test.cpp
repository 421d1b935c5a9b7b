#include <gtest/gtest.h>

#include <chrono>

#include "connection_pool/connection_pool.hpp"
#include "datagram/datagram.hpp"
#include "room/room.hpp"
#include "socket/socket.hpp"

namespace weft_client_lib::socket {
namespace {

using weft_common::api::SocketAddress;
using weft_common::socket::SocketStreamDecoder;
using weft_common::socket::SocketStreamEncoder;
using Bytes = std::vector<std::uint8_t>;

// A room without a runner; its command receiver stands for one that has not
// ended (the sockets of a room whose runner has ended refuse to send).
using RunnerlessRoom = std::pair<std::shared_ptr<room::Room>, room::CommandReceiver>;
RunnerlessRoom make_room(std::shared_ptr<downstream::Downstream> outlet = nullptr) {
  return room::Room::make({}, std::nullopt, weft_common::api::weft::room::HelloRoom{}, std::move(outlet));
}

SocketCommon common_for(const std::shared_ptr<room::Room>& room, SocketAddress address = SocketAddress::make(7, 5, false)) {
  return SocketCommon{1, room, room->session_writer(), address, 2, 3};
}

TEST(SocketError, Texts) {
  EXPECT_EQ(SocketError::too_large(10485760).text(), "message can be at most 10485760 bytes long");
  EXPECT_EQ(SocketError::closed().text(), "socket closed");
}

TEST(SocketKeys, OutgoingAndIncoming) {
  struct Case {
    SocketAddress address;
    SocketAddress outgoing;
    SocketAddress incoming;
  };
  const Case cases[] = {
      // Opened here towards peer 7: replies from that peer find it by port.
      {SocketAddress::make(7, 5, false), SocketAddress::make(0, 5, true), SocketAddress::make(7, 5, false)},
      // Answering peer 7: its traffic arrives without the reply flag.
      {SocketAddress::make(7, 5, true), SocketAddress::make(7, 5, false), SocketAddress::make(0, 5, true)},
      {SocketAddress::make(0xFFFFFFFF, 0xFFFFF, true), SocketAddress::make(0xFFFFFFFF, 0xFFFFF, false),
       SocketAddress::make(0, 0xFFFFF, true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outgoing_key(c.address), c.outgoing) << c.address.value();
    EXPECT_EQ(incoming_key(c.address), c.incoming) << c.address.value();
  }
  // A reply to a socket opened here looks up the key it was registered under.
  const auto mine = SocketAddress::make(9, 77, false);
  EXPECT_EQ(incoming_key(SocketAddress::make(9, 77, true)), outgoing_key(mine));
}

TEST(SocketDatagram, LayoutAndSizeLimit) {
  const weft_common::datagram::SocketHeader header{SocketAddress::make(7, 5, false), -1, 3};
  const Bytes payload{'a', 'b', 'c'};
  const Bytes expected{0x00, 0x02, 0xCC, 0xAE, 0xFF, 0x03, 'a', 'b', 'c'};

  auto exact = build_socket_datagram(0, header, payload, expected.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, expected);
  auto parsed = weft_common::datagram::Datagram::parse(std::span<const std::uint8_t>(*exact).subspan(1));
  ASSERT_TRUE(parsed);
  const auto& socket = std::get<weft_common::datagram::Datagram::Socket>(parsed->value);
  EXPECT_EQ(socket.header, header);
  EXPECT_EQ(Bytes(socket.payload.begin(), socket.payload.end()), payload);

  // One byte over: refused with the datagram limit, not the payload's size.
  auto over = build_socket_datagram(0, header, payload, expected.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SocketError::too_large(expected.size() - 1));
  EXPECT_EQ(over.error().text(), "message can be at most 8 bytes long");

  // The prefix is the session's quarter stream id.
  auto prefixed = build_socket_datagram(400, header, {}, 1200);
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(Bytes(prefixed->begin(), prefixed->begin() + 3), (Bytes{0x40, 0x64, 0x02}));

  // A payload far over the limit is refused before anything is built.
  Bytes huge(1 << 20);
  EXPECT_EQ(build_socket_datagram(0, header, huge, 1200).error(), SocketError::too_large(1200));
}

// Runs the reader's reassembly over a stream's bytes, cut into chunks.
std::vector<Bytes> reassemble(const Bytes& wire, std::size_t chunk) {
  SocketStreamDecoder decoder;
  ReliableSocketReader reader;
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < wire.size(); at += chunk) {
    decoder.feed(std::span<const std::uint8_t>(wire).subspan(at, std::min(chunk, wire.size() - at)));
    for (;;) {
      auto item = decoder.next();
      EXPECT_TRUE(item);
      if (!item || !*item) break;
      if (auto message = reader.push(**item)) out.push_back(std::move(*message));
    }
  }
  return out;
}

void append_message(Bytes& wire, const Bytes& message) {
  SocketStreamEncoder::encode_length(message.size(), wire);
  SocketStreamEncoder::encode_data(message, wire);
}

TEST(ReliableSocketReader, MessagesInOrderWhateverTheChunks) {
  const std::vector<Bytes> messages{Bytes(5000, 0x11), Bytes{}, Bytes{0x22}};
  Bytes wire;
  for (const auto& m : messages) append_message(wire, m);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, wire.size()}) {
    EXPECT_EQ(reassemble(wire, chunk), messages) << chunk;
  }
}

TEST(ReliableSocketReader, LimitIsInclusiveAndALongerMessageIsSkipped) {
  Bytes wire;
  append_message(wire, Bytes(MAX_RELIABLE_MESSAGE + 1, 0x33));
  append_message(wire, Bytes{1, 2, 3});
  append_message(wire, Bytes(MAX_RELIABLE_MESSAGE, 0x44));
  auto got = reassemble(wire, 65536);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{1, 2, 3}));
  EXPECT_EQ(got[1].size(), MAX_RELIABLE_MESSAGE);
}

TEST(ReliableSocketReader, DoesNotTakeTheAnnouncedLengthOnTrust) {
  ReliableSocketReader reader;
  EXPECT_FALSE(reader.push(weft_common::socket::SocketStream::make_length(MAX_RELIABLE_MESSAGE)));
  const Bytes some(10, 0x55);
  EXPECT_FALSE(reader.push(weft_common::socket::SocketStream::make_data(some)));
  // Nothing more arrives: the stream ends and the partial message is dropped;
  // until then only what arrived was held.
}

class SocketOnRoom : public ::testing::Test {
 protected:
  // Runs the io_context until `done` holds (a generous limit for loaded machines).
  template <class Done>
  bool run_until(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  asio::io_context io;
  RunnerlessRoom made = make_room();
  std::shared_ptr<room::Room> room = std::move(made.first);
};

TEST_F(SocketOnRoom, ReliableHoldsMessagesUntilTheSessionAndDiscardsThemOnClose) {
  Socket socket(std::in_place_type<ReliableSocket>, common_for(room), weft_common::runtime::SpawnHandle(io.get_executor()));
  const Bytes m5000(5000, 1);
  EXPECT_TRUE(socket.send(m5000));
  EXPECT_TRUE(socket.send({}));
  EXPECT_TRUE(socket.send(Bytes{9}));
  // The writer takes them in and holds them: no session to write to.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(socket.information().unsent_bytes, 5001u);

  socket.close();
  EXPECT_TRUE(run_until([&] { return socket.information().unsent_bytes == 0; }));
  EXPECT_EQ(socket.send(Bytes{1}).error(), SocketError::closed());
  socket.close();  // again: nothing changes
}

TEST_F(SocketOnRoom, ReliableSizeLimitIsInclusive) {
  Socket socket(std::in_place_type<ReliableSocket>, common_for(room), weft_common::runtime::SpawnHandle(io.get_executor()));
  EXPECT_TRUE(socket.send(Bytes(MAX_RELIABLE_MESSAGE)));
  auto over = socket.send(Bytes(MAX_RELIABLE_MESSAGE + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "message can be at most 10485760 bytes long");
  EXPECT_EQ(socket.information().unsent_bytes, MAX_RELIABLE_MESSAGE);
}

TEST_F(SocketOnRoom, ReliableWithoutARuntimeRefusesAtTheFirstSend) {
  Socket socket(std::in_place_type<ReliableSocket>, common_for(room), weft_common::runtime::SpawnHandle());
  EXPECT_EQ(socket.send(Bytes{1}).error(), SocketError::closed());
  EXPECT_EQ(socket.send(Bytes{1}).error(), SocketError::closed());
  EXPECT_EQ(socket.information().unsent_bytes, 0u);
}

TEST_F(SocketOnRoom, SendsFailAfterAReconnectOrWithoutTheRoom) {
  auto reliable = std::make_shared<Socket>(std::in_place_type<ReliableSocket>, common_for(room),
                                           weft_common::runtime::SpawnHandle(io.get_executor()));
  auto unreliable = Socket::new_unreliable(room, SocketAddress::make(7, 6, false), 0, 0);
  // Not joined yet: the unreliable message is silently lost.
  EXPECT_TRUE(unreliable->send(Bytes{1}));
  EXPECT_TRUE(reliable->send(Bytes{1}));

  room->session_reset();
  EXPECT_EQ(reliable->send(Bytes{1}).error(), SocketError::closed());
  EXPECT_EQ(unreliable->send(Bytes{1}).error(), SocketError::closed());

  // A socket made on the new session works until its room is gone.
  auto fresh = Socket::new_unreliable(room, SocketAddress::make(7, 6, false), 0, 0);
  EXPECT_TRUE(fresh->send(Bytes{1}));
  fresh->close();
  EXPECT_EQ(fresh->send(Bytes{1}).error(), SocketError::closed());
  auto other = Socket::new_unreliable(room, SocketAddress::make(7, 8, false), 0, 0);
  room.reset();
  EXPECT_EQ(other->send(Bytes{1}).error(), SocketError::closed());
}

TEST_F(SocketOnRoom, AClosedRoomMakesNoSocketsAndItsSocketsRefuseToSend) {
  auto pool = *connection_pool::ConnectionPool::create(io.get_executor());
  // A token that does not read: the runner closes the room at its first attempt.
  weft_common::api::weft::room::HelloRoom hello;
  hello.token = "t";
  auto doomed = room::Room::create(pool, std::nullopt, hello, std::make_shared<room::NoFilter>(), nullptr);
  auto reliable = doomed->create_reliable_socket(7, 1, 0, 0);
  auto unreliable = doomed->create_unreliable_socket(7, 2, 0, 0);
  ASSERT_TRUE(reliable && unreliable);
  EXPECT_TRUE(reliable->send(Bytes(100, 1)));  // held for a session that never comes
  ASSERT_TRUE(run_until([&] { return doomed->is_closed(); }));

  // What the reliable socket held is discarded, and nothing more is taken.
  EXPECT_TRUE(run_until([&] { return reliable->information().unsent_bytes == 0; }));
  EXPECT_EQ(reliable->send(Bytes{1}).error(), SocketError::closed());
  EXPECT_EQ(unreliable->send(Bytes{1}).error(), SocketError::closed());
  EXPECT_EQ(reliable->information().unsent_bytes, 0u);
  EXPECT_EQ(doomed->create_reliable_socket(7, 3, 0, 0), nullptr);
  EXPECT_EQ(doomed->create_unreliable_socket(7, 4, 0, 0), nullptr);
}

TEST_F(SocketOnRoom, InformationReadsTheAddress) {
  auto inbound = Socket::new_unreliable(room, SocketAddress::make(42, 5, true), -4, 9);
  auto info = inbound->information();
  EXPECT_EQ(info.remote_peer_id, 42u);
  EXPECT_EQ(info.priority, -4);
  EXPECT_EQ(info.label, 9);
  EXPECT_EQ(info.kind, SocketType::Unreliable);
  EXPECT_TRUE(info.inbound);
  EXPECT_EQ(info.unsent_bytes, 0u);
  EXPECT_EQ(inbound->remote_peer_id(), 42u);
}

TEST_F(SocketOnRoom, RoomMakesAndRegistersSockets) {
  EXPECT_NE(room->create_unreliable_socket(7, SocketAddress::MAX_PORT, 0, 0), nullptr);
  EXPECT_EQ(room->create_unreliable_socket(7, SocketAddress::MAX_PORT + 1, 0, 0), nullptr);
  // No pool behind this room: no reliable socket.
  EXPECT_EQ(room->create_reliable_socket(7, 5, 0, 0), nullptr);

  // Same kind and port to two peers: one key, the second wins.
  auto first = room->create_unreliable_socket(7, 5, 0, 0);
  auto second = room->create_unreliable_socket(8, 5, 0, 0);
  EXPECT_EQ(room->find_or_insert_socket(SocketType::Unreliable, SocketAddress::make(0, 5, true)), second);
  EXPECT_EQ(room->find_or_insert_socket(SocketType::Reliable, SocketAddress::make(0, 5, true)), nullptr);
  room->session_reset();
  EXPECT_EQ(room->find_or_insert_socket(SocketType::Unreliable, SocketAddress::make(0, 5, true)), nullptr);
}

TEST(SocketDatagrams, FindOrMakeTheSocketForTheSender) {
  std::vector<downstream::SocketMessage> delivered;
  auto outlet = downstream::Downstream::create([&](downstream::DownstreamMessage message) {
    delivered.push_back(std::get<downstream::SocketMessage>(std::move(message)));
  });
  auto [room, commands] = make_room(outlet);
  auto mine = room->create_unreliable_socket(9, 4, 0, 0);
  auto bytes = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  auto arrive = [&](SocketAddress from) {
    deliver_datagram(room, weft_common::datagram::SocketHeader{from, 6, 7},
                     downstream::SharedBytes{bytes, std::span<const std::uint8_t>(*bytes).subspan(1)});
  };

  arrive(SocketAddress::make(7, 5, false));  // peer 7 opens port 5
  arrive(SocketAddress::make(7, 5, false));
  arrive(SocketAddress::make(7, 6, true));   // a reply for a port with no socket here
  arrive(SocketAddress::make(0, 5, false));  // no peer
  arrive(SocketAddress::make(9, 4, true));   // peer 9 answers our socket
  ASSERT_EQ(delivered.size(), 3u);
  const auto& made = delivered[0].socket;
  EXPECT_EQ(delivered[1].socket, made);
  EXPECT_EQ(made->address(), SocketAddress::make(7, 5, true));
  EXPECT_EQ(made->information().priority, 6);
  EXPECT_EQ(made->information().label, 7);
  EXPECT_EQ(Bytes(delivered[0].payload.view.begin(), delivered[0].payload.view.end()), (Bytes{2, 3}));
  EXPECT_EQ(delivered[2].socket, mine);
}

}  // namespace
}  // namespace weft_client_lib::socket
