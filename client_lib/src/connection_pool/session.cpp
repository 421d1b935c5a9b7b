#include "connection_pool/session.hpp"

#include <array>
#include <random>

#include "buffer_chain.hpp"
#include "random/random.hpp"

namespace weft_client_lib::connection_pool {

Task<Expected<void, FramedWriter::EncodeError>> FramedWriter::flush() {
  std::vector<std::uint8_t> data;
  data.swap(buffer_);
  if (data.empty()) co_return Expected<void, EncodeError>{};
  auto written = co_await stream_.write_all(data);
  // Keep the buffer's capacity for the next message.
  data.clear();
  if (buffer_.empty()) buffer_.swap(data);
  if (!written) co_return weft_common::unexpected(EncodeError::transport());
  co_return Expected<void, EncodeError>{};
}

Task<Expected<void, FramedWriter::EncodeError>> FramedWriter::failed(EncodeError error) {
  co_return weft_common::unexpected(std::move(error));
}

}  // namespace weft_client_lib::connection_pool

namespace weft_client_lib::connection_pool::session {

namespace quic = weft_common::quic;
namespace runtime = weft_common::runtime;
namespace room = weft_common::api::weft::room;

// ---- statistics ----

RoundTrip round_trip(const ConnectionStats& stats) {
  return {stats.rtt_ns / 1'000'000'000u, static_cast<std::uint32_t>(stats.rtt_ns % 1'000'000'000u)};
}

float rtt_ms(const ConnectionStats& stats) {
  auto rtt = round_trip(stats);
  return (static_cast<float>(rtt.nanoseconds) / 1'000'000'000.0f + static_cast<float>(rtt.seconds)) * 1000.0f;
}

float udp_tx_loss(const ConnectionStats& stats) {
  if (stats.sent_packets == 0) return 0.0f;
  return static_cast<float>(stats.lost_packets) / static_cast<float>(stats.sent_packets) * 100.0f;
}

// ---- outgoing uni streams ----

namespace {

// Holds the connection until the stream is done with: stopped by the peer,
// finished and fully acknowledged, reset, or the connection gone.
Task<void> watch_stream(std::shared_ptr<quic::Connection> connection, std::int64_t stream_id) {
  co_await connection->send_stream_done(stream_id);
}

}  // namespace

Task<std::optional<FramedWriter>> UniStreamPool::get(weft_common::api::SocketAddress address, std::int32_t priority,
                                                     std::int32_t label) {
  auto opened = co_await connection_->open_uni();
  if (!opened) co_return std::nullopt;
  quic::SendStream stream = std::move(*opened);

  std::vector<std::uint8_t> header;
  (void)weft_common::buffer_chain::write_varint(0x54, header);
  if (weft_common::buffer_chain::write_varint(session_id_, header)) co_return std::nullopt;
  if (!co_await stream.write_all(header)) co_return std::nullopt;

  // The transport schedules streams without priorities; the socket's
  // priority reaches the server in its hello.
  FramedWriter writer(std::move(stream));
  room::UniHello hello{room::HelloSocket{address, priority, label}};
  if (!co_await writer.send(hello)) co_return std::nullopt;

  asio::co_spawn(co_await asio::this_coro::executor, watch_stream(connection_, writer.stream().id()),
                 asio::detached);
  co_return std::optional<FramedWriter>(std::move(writer));
}

// ---- writer ----

SessionWriter::SessionWriter(ids::ConnectionId id, weft_common::uri::Uri uri,
                             std::shared_ptr<quic::Connection> connection, std::uint64_t session_id,
                             FramedWriter rpc)
    : id_(id),
      uri_(std::move(uri)),
      connection_(std::move(connection)),
      uni_streams_(connection_, session_id),
      session_id_(session_id),
      rpc_(std::move(rpc)) {}

Task<Expected<void, weft_common::codec::EncodeError>> SessionWriter::send_rpc(room::Call call) {
  auto guard = co_await rpc_mutex_.lock();
  co_return co_await rpc_.send(call);
}

ConnectionStats SessionWriter::connection_stats() const { return connection_->stats(); }

// ---- reader ----

namespace {

SessionReader::FirstSource default_first_source() {
  std::uint32_t seed = 0;
  weft_common::random::system_random().fill(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
  return [generator = std::minstd_rand(seed)]() mutable {
    return std::uniform_int_distribution<std::size_t>(0, 2)(generator);
  };
}

// The sources `next` waits on, by their place in its array. Not declared
// inside that coroutine: g++ 12 takes a coroutine for the type of the
// enumerators of an unscoped enum in its body, and its debug output then
// reads wild memory (a crash with -g -fsanitize=undefined at some paths).
enum Source : std::size_t { Rpc = 0, Datagram = 1, UniStream = 2 };

// One value of the room stream, copied out of the reader's buffer; nullopt
// for the end of the stream and for any error (both end the session).
Task<std::optional<Bytes>> read_one(std::shared_ptr<MsgPackReader> reader) {
  auto value = co_await reader->next();
  if (!value || !*value) co_return std::nullopt;
  co_return Bytes((*value)->begin(), (*value)->end());
}

}  // namespace

struct SessionReader::State {
  State(std::shared_ptr<quic::Connection> c, std::uint64_t id, MsgPackReader r, FirstSource first)
      : connection(std::move(c)),
        uni_streams(weft_common::streams::accept_uni_streams(connection)),
        rpc(std::make_shared<MsgPackReader>(std::move(r))),
        session_id(id),
        first_source(std::move(first)) {}
  ~State() {
    if (rpc_read) rpc_read->abort();
  }

  std::shared_ptr<quic::Connection> connection;
  weft_common::streams::UniStreamSequence uni_streams;
  // The room stream is read in a task of its own, one value ahead, so that
  // it can be waited for together with the other two sources; a value it
  // has read stays there until a step takes it.
  std::shared_ptr<MsgPackReader> rpc;
  std::optional<runtime::JoinHandle<std::optional<Bytes>>> rpc_read;
  std::uint64_t session_id;
  FirstSource first_source;
};

SessionReader::SessionReader(std::shared_ptr<quic::Connection> connection, std::uint64_t session_id,
                             MsgPackReader rpc, FirstSource first_source)
    : state_(std::make_unique<State>(std::move(connection), session_id, std::move(rpc),
                                     first_source ? std::move(first_source) : default_first_source())) {}

struct SessionReader::Closer {
  Closer(std::shared_ptr<quic::Connection> c, std::function<void()> f) : connection(std::move(c)), forget(std::move(f)) {}
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() {
    connection->close(0, "bye");
    if (forget) forget();
  }
  std::shared_ptr<quic::Connection> connection;
  std::function<void()> forget;
};

void SessionReader::close_when_dropped(std::shared_ptr<quic::Connection> connection, std::function<void()> forget) {
  closer_ = std::make_unique<Closer>(std::move(connection), std::move(forget));
}

SessionReader::SessionReader(SessionReader&&) noexcept = default;
SessionReader& SessionReader::operator=(SessionReader&&) noexcept = default;
SessionReader::~SessionReader() = default;

Task<std::optional<WebTransportEvent>> SessionReader::next() {
  if (!state_) co_return std::nullopt;
  auto& st = *state_;
  if (!st.rpc_read) st.rpc_read = runtime::spawn(co_await asio::this_coro::executor, read_one(st.rpc));

  std::array<runtime::Selectable*, 3> sources{&st.rpc_read->finished(), &st.connection->datagram_ready(),
                                              &st.uni_streams.ready()};
  std::size_t first = st.first_source() % 3;
  // Built whole: one allocation per event, not one per growth step.
  std::vector<runtime::Selectable*> order{sources[first], sources[(first + 1) % 3], sources[(first + 2) % 3]};
  std::size_t ready = (first + co_await runtime::wait_any(std::move(order))) % 3;

  std::optional<WebTransportEvent> event;
  if (ready == Rpc) {
    auto read = std::move(*st.rpc_read);
    st.rpc_read.reset();
    std::optional<Bytes> value;
    bool failed = false;
    try {
      value = co_await read.join();
    } catch (...) {
      failed = true;
    }
    if (!failed && value) event.emplace(WebTransportEvent{WebTransportEvent::Rpc{std::move(*value)}});
  } else if (ready == Datagram) {
    auto datagram = co_await st.connection->read_datagram();
    if (datagram) event.emplace(WebTransportEvent{WebTransportEvent::Datagram{std::move(*datagram)}});
  } else {
    auto incoming = co_await st.uni_streams.next();
    // A stream of another session is dropped, and ends this one.
    if (incoming && incoming->session_id == st.session_id) {
      SocketStreamReader reader(std::move(incoming->stream));
      reader.feed(incoming->leftover);
      event.emplace(WebTransportEvent{WebTransportEvent::UniStream{std::move(incoming->hello), std::move(reader)}});
    }
  }
  if (!event) state_.reset();
  co_return event;
}

}  // namespace weft_client_lib::connection_pool::session
