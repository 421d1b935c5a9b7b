// Reads HTTP/3 frames from a QUIC receive stream, one at a time, never
// consuming a byte beyond the frame it returns: after a WEBTRANSPORT_STREAM
// frame, `into_stream` hands back a stream positioned at the first byte of
// stream data. Built on the sans-I/O `FrameParser`.
//
// A stream that ends (or fails: reset, connection lost) between frames reads
// as `EndOfStream`; inside a frame as `FrameError::Incomplete`, logged at
// DEBUG "unexpected end of stream, while reading h3 frame".
//
// One task at a time, on the io_context's thread.
#pragma once

#include <optional>

#include "h3/frame.hpp"
#include "quic/connection.hpp"

namespace weft_common::h3 {

class FrameReader {
 public:
  explicit FrameReader(quic::RecvStream stream, std::size_t max_payload = kMaxFramePayload)
      : stream_(std::move(stream)), parser_(max_payload) {}

  runtime::Task<FrameRead> read();
  quic::RecvStream into_stream() { return std::move(stream_); }
  quic::RecvStream& stream() { return stream_; }

 private:
  quic::RecvStream stream_;
  FrameParser parser_;
};

// One QUIC varint read byte by byte as announced; nullopt when the stream
// ends or fails first. Nothing past the integer is consumed.
runtime::Task<std::optional<std::uint64_t>> read_var_int(quic::RecvStream& stream);

}  // namespace weft_common::h3
