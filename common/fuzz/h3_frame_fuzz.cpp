// HTTP/3 frames read from a receive stream the way the transport reads them:
// at most what the current frame lacks at a time, in chunks whose pattern
// the first input byte picks. The frames must be those read when the whole
// stream is there at once, and each must encode to bytes that decode to the
// same frame.
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "h3/frame.hpp"

namespace {

using namespace weft_common;
using namespace weft_common::h3;
namespace bc = weft_common::buffer_chain;

struct Read {
  std::vector<Frame> frames;
  std::optional<FrameError> error;
};

// Reads frames until the stream ends, a frame fails, or a WebTransport
// stream header hands the rest of the stream over. An unknown frame is
// skipped, as the control stream does.
template <class Fill>
Read read_frames(Fill&& fill) {
  FrameParser parser;
  Read read;
  while (true) {
    auto polled = parser.poll();
    if (auto* frame = std::get_if<Frame>(&polled)) {
      read.frames.push_back(std::move(*frame));
      if (read.frames.back().get<WebTransportBidiStreamFrame>()) return read;
      continue;
    }
    if (auto* error = std::get_if<FrameError>(&polled)) {
      (void)error->text();
      (void)error->debug_text();
      if (error->get<FrameError::UnknownFrame>()) continue;
      read.error = std::move(*error);
      return read;
    }
    if (!fill(parser, std::get<NeedMore>(polled).wanted)) {
      auto end = parser.end_of_stream();
      if (auto* error = std::get_if<FrameError>(&end)) read.error = std::move(*error);
      return read;
    }
  }
}

void check_round_trip(const Frame& frame) {
  (void)frame.debug_text();
  std::vector<std::uint8_t> encoded;
  FUZZ_CHECK(!frame.encode(encoded));
  const bc::BufferChain chain = ravo_fuzz::one_chunk(encoded);
  bc::Cursor cursor(chain);
  auto decoded = Frame::decode(cursor);
  FUZZ_CHECK(decoded.has_value() && *decoded == frame && cursor.consumed() == encoded.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  ravo_fuzz::Chunker chunks(data[0], stream);
  const Read chunked = read_frames([&](FrameParser& parser, std::size_t wanted) {
    const auto chunk = chunks.next(wanted);
    if (chunk.empty()) return false;
    parser.push(bc::Bytes::copy_of(chunk));
    return true;
  });
  bool pushed = false;
  const Read whole = read_frames([&](FrameParser& parser, std::size_t) {
    if (pushed || stream.empty()) return false;
    parser.push(bc::Bytes::copy_of(stream));
    pushed = true;
    return true;
  });

  FUZZ_CHECK(chunked.frames == whole.frames);
  FUZZ_CHECK(chunked.error == whole.error);
  for (const Frame& frame : whole.frames) check_round_trip(frame);
  return 0;
}
