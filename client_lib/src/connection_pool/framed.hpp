// Framed readers and writers over QUIC streams: the stream codecs of
// codec/stream_codec.hpp and socket/socket_stream.hpp driven by stream I/O.
//
// `FramedReader<Stream, Decoder>` reads chunks from a receive stream, feeds
// them to the decoder and yields its items one by one: an item, nullopt at a
// clean end of the stream, or the decoder's error (a stream that fails, or
// ends inside an item, is an error too). Items that are views (the room
// stream's values) stay valid until the next call.
//
// `FramedWriter` keeps a write buffer in front of a send stream: items are
// encoded into it and `flush` writes it out. A stream that accepts no more
// bytes gives EncodeError Io "failed to write frame to transport".
//
// Both belong to one task at a time, on the pool thread (the stream's rules).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "codec/stream_codec.hpp"
#include "quic/connection.hpp"
#include "socket/socket_stream.hpp"
#include "streams.hpp"

namespace weft_client_lib::connection_pool {

using weft_common::Expected;
using weft_common::runtime::Task;

namespace detail {
inline weft_common::codec::DecodeError stream_failure(const weft_common::codec::DecodeError*,
                                                      const weft_common::quic::StreamError& e) {
  return {weft_common::codec::DecodeError::Kind::Io, e.to_string()};
}
inline weft_common::socket::SocketStreamError stream_failure(const weft_common::socket::SocketStreamError*,
                                                            const weft_common::quic::StreamError&) {
  return {weft_common::socket::SocketStreamError::Kind::Io};
}
}  // namespace detail

template <class Stream, class Decoder>
class FramedReader {
  using Next = decltype(std::declval<Decoder&>().next());
  using Optional = std::remove_cvref_t<decltype(std::declval<Next&>().value())>;

 public:
  using Item = typename Optional::value_type;
  using Error = std::remove_cvref_t<decltype(std::declval<Next&>().error())>;

  static constexpr std::size_t kReadChunk = 64 * 1024;

  explicit FramedReader(Stream stream, Decoder decoder = Decoder())
      : stream_(std::move(stream)), decoder_(std::move(decoder)) {}
  FramedReader(FramedReader&&) noexcept = default;
  // Deleted for streams that cannot be reassigned (streams::UniStream).
  FramedReader& operator=(FramedReader&&) noexcept = default;

  // Bytes already read from the stream (for example after its hello).
  void feed(std::span<const std::uint8_t> bytes) { decoder_.feed(bytes); }

  Task<Expected<std::optional<Item>, Error>> next() {
    for (;;) {
      auto item = decoder_.next();
      if (!item) co_return weft_common::unexpected(item.error());
      if (*item) co_return std::optional<Item>(std::move(**item));
      if (ended_) {
        auto finished = decoder_.finish();
        if (!finished) co_return weft_common::unexpected(finished.error());
        co_return std::optional<Item>();
      }
      auto chunk = co_await stream_.read_chunk(kReadChunk);
      if (!chunk) co_return weft_common::unexpected(detail::stream_failure(static_cast<Error*>(nullptr), chunk.error()));
      if (!*chunk) {
        ended_ = true;
      } else {
        decoder_.feed(**chunk);
      }
    }
  }

  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  Decoder decoder_;
  bool ended_ = false;
};

// The room stream's receive side, cut into MessagePack values.
using MsgPackReader = FramedReader<weft_common::quic::RecvStream, weft_common::codec::MsgPackBytesDecoder>;
// A peer's socket stream after its hello, cut into lengths and data.
using SocketStreamReader = FramedReader<weft_common::streams::UniStream, weft_common::socket::SocketStreamDecoder>;

class FramedWriter {
 public:
  using EncodeError = weft_common::codec::EncodeError;

  explicit FramedWriter(weft_common::quic::SendStream stream) : stream_(std::move(stream)) {}
  FramedWriter(FramedWriter&&) noexcept = default;
  FramedWriter& operator=(FramedWriter&&) noexcept = default;

  // Encodes one message as a MessagePack value and flushes it.
  template <class Item>
  Task<Expected<void, EncodeError>> send(const Item& item) {
    auto encoded = weft_common::codec::MsgPackEncoder::encode(item, buffer_);
    if (!encoded) {
      buffer_.clear();
      return failed(encoded.error());
    }
    return flush();
  }

  // The write buffer, for encoders of other stream codecs.
  std::vector<std::uint8_t>& buffer() { return buffer_; }
  // Writes the buffer out; ends when the transport has taken every byte.
  Task<Expected<void, EncodeError>> flush();

  weft_common::quic::SendStream& stream() { return stream_; }

 private:
  static Task<Expected<void, EncodeError>> failed(EncodeError error);

  weft_common::quic::SendStream stream_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace weft_client_lib::connection_pool
