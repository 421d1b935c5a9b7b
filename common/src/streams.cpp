/*
 * Accepts a connection's incoming unidirectional streams and spawns a separate header-reading task
 * for each. Each task routes HTTP/3 stream types and, for WebTransport streams, reads the hello
 * before passing the stream on through an unbounded queue. Shared `State` is owned by the
 * sequence; the tasks hold only weak references, so dropping the sequence ends their work at their
 * next check. `OpenUniStreamTracker` counts the streams passed on and pushes the resulting limit
 * to the transport.
 */
#include "streams.hpp"

#include "codec/stream_codec.hpp"
#include "h3/codes.hpp"
#include "h3/control_streams.hpp"
#include "h3/frame_reader.hpp"
#include "log.hpp"

namespace weft_common::streams {

namespace {

constexpr const char* kUniTarget = "weft_common::h3::uni_streams";
constexpr const char* kHelloTarget = "weft_common::streams";

std::uint64_t code(h3::H3ErrorCode c) { return static_cast<std::uint64_t>(c); }

}  // namespace

void OpenUniStreamTracker::opened() {
  std::lock_guard lock(mutex_);
  ++open_;
  // Example: with limit 20, the tenth open stream leaves a gap of 10, so the limit becomes 30.
  // `apply_limit_` runs under the lock so successive limits reach the connection in order.
  if (limit_ - open_ <= 10) {
    limit_ += 10;
    apply_limit_(limit_);
  }
}

void OpenUniStreamTracker::closed() {
  std::lock_guard lock(mutex_);
  --open_;
  // Example: with limit 30 and every stream closed, the gap is 30, so the limit drops to 10.
  if (limit_ - open_ >= 30) {
    limit_ -= 20;
    apply_limit_(limit_);
  }
}

std::shared_ptr<OpenUniStreamTracker> OpenUniStreamTracker::for_connection(
    std::shared_ptr<quic::Connection> connection) {
  // A weak handle: the tracker must not keep the connection open.
  std::weak_ptr<quic::Connection> weak = connection;
  return std::make_shared<OpenUniStreamTracker>([weak](std::uint32_t limit) {
    if (auto c = weak.lock()) c->set_max_concurrent_uni_streams(limit);
  });
}

std::uint32_t OpenUniStreamTracker::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::uint32_t OpenUniStreamTracker::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

UniStream::UniStream(quic::RecvStream stream, std::weak_ptr<OpenUniStreamTracker> tracker)
    : stream_(std::move(stream)), tracker_(std::move(tracker)) {
  // Counting starts at construction, which happens only once a hello is complete.
  if (auto t = tracker_.lock()) t->opened();
}

UniStream::UniStream(UniStream&& other) noexcept
    : stream_(std::move(other.stream_)), tracker_(std::move(other.tracker_)), counted_(other.counted_) {
  // The moved-from object must not decrement too, or each stream would be subtracted twice.
  other.counted_ = false;
}

UniStream::~UniStream() {
  if (!counted_) return;
  if (auto t = tracker_.lock()) t->closed();
}

// The peer may never be asked to close a QPACK stream (RFC 9204, 4.2), and
// its decoder stream speaks whenever a request stream is reset (Stream
// Cancellation), dynamic table or not: a stopped one ends the connection.
// What arrives is read, which credits it back, and dropped.
runtime::Task<void> keep_open(quic::RecvStream stream) {
  bool logged = false;
  for (;;) {
    auto chunk = co_await stream.read_chunk(65536);
    // A read error or the end of the stream ends the task; anything read is just discarded.
    if (!chunk || !*chunk) co_return;
    if (!logged && !(*chunk)->empty()) {
      log::write(kUniTarget, log::Level::Debug, "received data on a stream, that was only kept open");
      logged = true;
    }
  }
}

struct UniStreamSequence::State {
  std::shared_ptr<quic::Connection> connection;
  std::shared_ptr<OpenUniStreamTracker> tracker;
  bool started = false;
  bool control_stream_seen = false;
  // Held only until `start()` moves it into the accept loop.
  std::optional<runtime::Sender<IncomingUniStream>> sender;
  runtime::Receiver<IncomingUniStream> receiver;
  runtime::JoinHandle<void> accept_loop;
  std::vector<runtime::JoinHandle<void>> header_reads;

  State(std::shared_ptr<quic::Connection> c, runtime::Sender<IncomingUniStream> tx,
        runtime::Receiver<IncomingUniStream> rx)
      : connection(std::move(c)),
        tracker(OpenUniStreamTracker::for_connection(connection)),
        sender(std::move(tx)),
        receiver(std::move(rx)) {}
};

namespace {

// Reads one stream's header and, for a WebTransport stream, its hello.
runtime::Task<void> read_header(std::weak_ptr<UniStreamSequence::State> weak, quic::RecvStream stream,
                                runtime::Sender<IncomingUniStream> sender) {
  auto type = co_await h3::read_var_int(stream);
  if (!type) co_return;
  // Checked after the await because the sequence may have been dropped while the type was in
  // transit.
  auto state = weak.lock();
  if (!state) co_return;
  auto executor = co_await asio::this_coro::executor;
  switch (*type) {
    case static_cast<std::uint64_t>(h3::StreamType::Control):
      if (state->control_stream_seen) {
        state->connection->close(code(h3::H3ErrorCode::StreamCreationError),
                                 "multiple control streams per connection");
      } else {
        state->control_stream_seen = true;
        asio::co_spawn(executor, h3::handle_control_stream(state->connection, std::move(stream)), asio::detached);
      }
      co_return;
    case static_cast<std::uint64_t>(h3::StreamType::Push):
      log::write(kUniTarget, log::Level::Error, "h3 push not implemented");
      stream.stop(code(h3::H3ErrorCode::StreamCreationError));
      co_return;
    case static_cast<std::uint64_t>(h3::StreamType::QpackEncoder):
    case static_cast<std::uint64_t>(h3::StreamType::QpackDecoder):
      asio::co_spawn(executor, keep_open(std::move(stream)), asio::detached);
      co_return;
    case static_cast<std::uint64_t>(h3::StreamType::WebTransportUni):
      break;
    default:
      log::write(kUniTarget, log::Level::Error, "failed reading stream type: ",
                 "No discriminant in enum `StreamType` matches the value `", *type, "`");
      stream.stop(code(h3::H3ErrorCode::StreamCreationError));
      co_return;
  }
  std::weak_ptr<OpenUniStreamTracker> tracker = state->tracker;
  // Holding the strong reference across the next awaits would keep the sequence's state alive for
  // as long as the peer stalls.
  state.reset();  // the sequence may go while we wait for the peer
  auto session_id = co_await h3::read_var_int(stream);
  if (!session_id) co_return;

  // At most kMaxUniHello bytes are read before the hello is complete, and
  // the stream is counted (raising the peer's stream limit) only then: the
  // streams still introducing themselves hold the peer's stream credit, so
  // together they buffer at most that many times kMaxUniHello.
  codec::MsgPackBytesDecoder decoder;
  // Every byte read is kept so that whatever follows the hello can be passed on as `leftover`.
  std::vector<std::uint8_t> received;
  auto fail = [](const std::string& reason) {
    if (log::enabled(kHelloTarget, log::Level::Warn)) {
      log::emit(kHelloTarget, log::Level::Warn, "reading hello for new uni stream failed", {{"reason", reason}});
    }
  };
  for (;;) {
    auto value = decoder.next();
    if (!value) {
      fail(value.error().text());
      co_return;
    }
    if (*value) {
      auto hello = api::weft::room::UniHello::deserialize(**value);
      if (!hello) {
        fail(hello.error().text());
        co_return;
      }
      // Example: 40 bytes received, with the hello taking 30, gives 10 bytes of leftover.
      std::size_t used = (*value)->size();
      IncomingUniStream item{*session_id, std::move(*hello), UniStream(std::move(stream), tracker),
                             std::vector<std::uint8_t>(received.begin() + static_cast<std::ptrdiff_t>(used),
                                                       received.end())};
      sender.send(std::move(item));
      co_return;
    }
    // Checked before reading, and each read asks only for the rest of the allowance. With 1000
    // bytes in, at most 24 more are requested.
    if (received.size() == kMaxUniHello) {
      fail("hello longer than " + std::to_string(kMaxUniHello) + " bytes");
      co_return;
    }
    auto chunk = co_await stream.read_chunk(kMaxUniHello - received.size());
    if (!chunk) {
      fail(chunk.error().to_string());
      co_return;
    }
    if (!*chunk) {
      auto end = decoder.finish();
      // A clean decoder at the stream's end means no hello began; otherwise its error tells what
      // was cut off.
      fail(end ? std::string("unexpected end of file") : end.error().text());
      co_return;
    }
    received.insert(received.end(), (*chunk)->begin(), (*chunk)->end());
    decoder.feed(**chunk);
  }
}

runtime::Task<void> accept_loop(std::weak_ptr<UniStreamSequence::State> weak,
                                std::shared_ptr<quic::Connection> connection,
                                runtime::Sender<IncomingUniStream> sender) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection->accept_uni();
    if (!stream) co_return;
    auto state = weak.lock();
    if (!state) co_return;
    // Finished reads are pruned here so the handle list does not grow with every stream the
    // connection ever had.
    std::erase_if(state->header_reads, [](const auto& h) { return h.is_finished(); });
    // Each header read gets its own sender copy, so items are queued in the order headers
    // complete.
    state->header_reads.push_back(runtime::spawn(executor, read_header(weak, std::move(*stream), sender)));
  }
}

}  // namespace

UniStreamSequence::UniStreamSequence(std::shared_ptr<quic::Connection> connection) {
  auto [tx, rx] = runtime::unbounded<IncomingUniStream>();
  state_ = std::make_shared<State>(std::move(connection), std::move(tx), std::move(rx));
}

UniStreamSequence::~UniStreamSequence() {
  // A moved-from sequence has no state and nothing to stop.
  if (!state_) return;
  state_->accept_loop.abort();
  for (auto& h : state_->header_reads) h.abort();
}

void UniStreamSequence::start() {
  if (state_->started) return;
  state_->started = true;
  // Moving the only sender out of `State` lets the queue end once the tasks end, even while the
  // sequence still holds the receiver.
  auto sender = std::move(*state_->sender);
  state_->sender.reset();
  std::weak_ptr<State> weak = state_;
  // The loop keeps the connection and a sender; the queue ends when the
  // loop and every header read have ended.
  state_->accept_loop = runtime::spawn(state_->connection->executor(),
                                       accept_loop(weak, state_->connection, std::move(sender)));
}

runtime::Task<std::optional<IncomingUniStream>> UniStreamSequence::next() {
  // Reading begins on first use, not at construction.
  start();
  co_return co_await state_->receiver.recv();
}

runtime::Selectable& UniStreamSequence::ready() {
  start();
  return state_->receiver.selectable();
}

std::shared_ptr<OpenUniStreamTracker> UniStreamSequence::tracker() const { return state_->tracker; }

UniStreamSequence accept_uni_streams(std::shared_ptr<quic::Connection> connection) {
  return UniStreamSequence(std::move(connection));
}

}  // namespace weft_common::streams
