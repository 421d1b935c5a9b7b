// Incoming unidirectional streams of a room connection.
//
// `accept_uni_streams` turns the connection into a sequence of
// `IncomingUniStream`s, one per WebTransport stream (type 0x54) that has
// introduced itself with a `UniHello`. The peer's HTTP/3 streams are dealt
// with on the way: its control stream goes to `handle_control_stream` (a
// second one closes the connection with 0x103), QPACK streams are held open
// (`keep_open`), push and unknown stream types are stopped with 0x103.
//
// Mended: each stream's header (type, session id, hello) is read in a task
// of its own, so a stream that stalls before its header is complete no
// longer holds up the streams after it (the peer's control stream included).
// Items are yielded in the order their headers complete.
//
// Counting: every WebTransport stream is counted alive while its `UniStream`
// exists, from the moment its hello is complete; the tracker raises the
// peer's limit of concurrent unidirectional streams by 10 when it comes
// within 10 of the alive count, and lowers it by 20 once 30 or more are
// unused. Starts at open 0, limit 20.
//
// Bounds: a hello may take kMaxUniHello bytes (far above the largest legal
// one, under 100 bytes with every header and integer in its widest form); a
// stream whose hello is longer is dropped like an unreadable one. Streams
// still sending their hello are not counted, so they never raise the limit,
// and together buffer less than 30 x kMaxUniHello.
//
// The sequence starts reading at its first use; dropping it stops the accept
// loop and the header reads still under way. io_context thread only, except
// that a `UniStream` may be dropped anywhere the connection's thread rules
// allow. Log targets: weft_common::h3::uni_streams, and weft_common::streams
// for the hello.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "api/room.hpp"
#include "quic/connection.hpp"
#include "runtime/queue.hpp"
#include "runtime/spawn.hpp"

namespace weft_common::streams {

// The most bytes read from a stream before its hello must be complete.
inline constexpr std::size_t kMaxUniHello = 1024;

// Counts the alive WebTransport streams and applies the limit through
// `apply_limit` (the connection's set_max_concurrent_uni_streams), under
// its mutex so that changes reach the transport in counting order.
class OpenUniStreamTracker {
 public:
  explicit OpenUniStreamTracker(std::function<void(std::uint32_t)> apply_limit)
      : apply_limit_(std::move(apply_limit)) {}
  static std::shared_ptr<OpenUniStreamTracker> for_connection(std::shared_ptr<quic::Connection> connection);

  void opened();
  void closed();
  std::uint32_t open() const;
  std::uint32_t limit() const;

 private:
  mutable std::mutex mutex_;
  std::function<void(std::uint32_t)> apply_limit_;
  std::uint32_t open_ = 0;
  std::uint32_t limit_ = 20;
};

// An accepted WebTransport stream, positioned after its type and session id.
class UniStream {
 public:
  UniStream(quic::RecvStream stream, std::weak_ptr<OpenUniStreamTracker> tracker);
  UniStream(UniStream&& other) noexcept;
  UniStream& operator=(UniStream&&) = delete;
  ~UniStream();

  // The next bytes; nullopt at the end of the stream.
  runtime::Task<Expected<std::optional<quic::Bytes>, quic::StreamError>> read_chunk(std::size_t max) {
    return stream_.read_chunk(max);
  }
  void stop(std::uint64_t code) { stream_.stop(code); }

 private:
  quic::RecvStream stream_;
  std::weak_ptr<OpenUniStreamTracker> tracker_;
  bool counted_ = true;
};

struct IncomingUniStream {
  std::uint64_t session_id = 0;
  api::weft::room::UniHello hello;
  UniStream stream;
  // Bytes that arrived after the hello: the start of the stream's contents.
  std::vector<std::uint8_t> leftover;
};

class UniStreamSequence {
 public:
  explicit UniStreamSequence(std::shared_ptr<quic::Connection> connection);
  UniStreamSequence(UniStreamSequence&&) noexcept = default;
  ~UniStreamSequence();

  // The next stream; nullopt once the connection accepts no more streams.
  runtime::Task<std::optional<IncomingUniStream>> next();
  // Ready when next() would not wait (for wait_any). Starts the sequence.
  runtime::Selectable& ready();

  std::shared_ptr<OpenUniStreamTracker> tracker() const;

  struct State;

 private:
  void start();
  std::shared_ptr<State> state_;
};

UniStreamSequence accept_uni_streams(std::shared_ptr<quic::Connection> connection);

// Holds a QPACK stream open, dropping what arrives on it (logged once, at
// DEBUG); never stops it.
runtime::Task<void> keep_open(quic::RecvStream stream);

}  // namespace weft_common::streams
