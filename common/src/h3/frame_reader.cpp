/*
 * Drives a FrameParser from a QUIC receive stream, reading only as many bytes as the parser asks
 * for, and reads single varints off a stream in announced byte counts.
 */
#include "h3/frame_reader.hpp"

#include "log.hpp"

namespace weft_common::h3 {

runtime::Task<FrameRead> FrameReader::read() {
  for (;;) {
    auto polled = parser_.poll();
    if (auto* frame = std::get_if<Frame>(&polled)) co_return std::move(*frame);
    if (auto* error = std::get_if<FrameError>(&polled)) co_return std::move(*error);
    std::size_t wanted = std::get<NeedMore>(polled).wanted;
    auto chunk = co_await stream_.read_chunk(wanted);
    // A failed read and the end of the stream are handled alike; the parser decides between
    // EndOfStream and Incomplete.
    if (!chunk || !*chunk) {
      if (parser_.buffered_len() > 0) {
        log::write("weft_common::h3::frame", log::Level::Debug,
                   "unexpected end of stream, while reading h3 frame");
      }
      co_return parser_.end_of_stream();
    }
    parser_.push(buffer_chain::Bytes(std::move(**chunk)));
  }
}

runtime::Task<std::optional<std::uint64_t>> read_var_int(quic::RecvStream& stream) {
  std::uint8_t bytes[8];
  std::size_t have = 0;
  std::size_t need = 1;
  while (have < need) {
    auto chunk = co_await stream.read_chunk(need - have);
    if (!chunk || !*chunk) co_return std::nullopt;
    for (auto b : **chunk) bytes[have++] = b;
    // The first byte's top two bits give the total length, e.g. 0x40 0x41 is a 2-byte varint of
    // value 0x41.
    if (have == 1) need = buffer_chain::varint_len_from_first(bytes[0]);
  }
  std::uint64_t value = bytes[0] & 0x3f;
  for (std::size_t i = 1; i < need; ++i) value = (value << 8) | bytes[i];
  co_return value;
}

}  // namespace weft_common::h3
