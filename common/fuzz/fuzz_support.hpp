#pragma once
// What the fuzz targets share: a property check that stops the run (libFuzzer
// then keeps the input as a crash file), and the cutting of one input into
// chunks the way a stream delivers them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "buffer_chain.hpp"

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::ravo_fuzz::property_failed(#condition, __FILE__, __LINE__))

namespace ravo_fuzz {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void property_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, condition);
  std::abort();
}

// Cuts bytes into chunks whose sizes follow from one seed byte, so that a
// single byte of the input picks a whole pattern: runs of one-byte chunks,
// small ones, large ones. Deterministic for a given seed.
class Chunker {
 public:
  Chunker(std::uint8_t seed, std::span<const std::uint8_t> data) : data_(data), state_(seed * 2654435761u + 1) {
    static constexpr std::size_t kLargest[] = {1, 3, 8, 64};
    largest_ = kLargest[seed & 3];
  }

  // The next chunk of at most `max` bytes; empty once every byte was handed
  // out.
  std::span<const std::uint8_t> next(std::size_t max = SIZE_MAX) {
    state_ = state_ * 1103515245u + 12345u;
    const std::size_t size = std::min({1 + (state_ >> 16) % largest_, max, data_.size() - pos_});
    const auto chunk = data_.subspan(pos_, size);
    pos_ += size;
    return chunk;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint32_t state_;
  std::size_t largest_;
};

// Feeds a stream decoder the whole stream at once (no seed) or in the chunks
// of the seed's pattern, calling drain(decoder) after each feed to pull what
// is complete; drain returns false once the decoder failed. Returns whether
// the stream then ended cleanly (the decoder's finish()).
template <class Decoder, class Drain>
bool feed_stream(Decoder& decoder, std::span<const std::uint8_t> stream, std::optional<std::uint8_t> seed,
                 Drain&& drain) {
  if (!seed) {
    decoder.feed(stream);
    if (!drain(decoder)) return false;
  } else {
    Chunker chunks(*seed, stream);
    for (auto chunk = chunks.next(); !chunk.empty(); chunk = chunks.next()) {
      decoder.feed(chunk);
      if (!drain(decoder)) return false;
    }
  }
  return decoder.finish().has_value();
}

inline weft_common::buffer_chain::BufferChain one_chunk(std::span<const std::uint8_t> data) {
  weft_common::buffer_chain::BufferChain chain;
  chain.push(weft_common::buffer_chain::Bytes::copy_of(data));
  return chain;
}

// The bytes as a buffer chain of chunks in the seed's pattern.
inline weft_common::buffer_chain::BufferChain chain_of(std::uint8_t seed, std::span<const std::uint8_t> data) {
  weft_common::buffer_chain::BufferChain chain;
  Chunker chunks(seed, data);
  for (auto chunk = chunks.next(); !chunk.empty(); chunk = chunks.next()) {
    chain.push(weft_common::buffer_chain::Bytes::copy_of(chunk));
  }
  return chain;
}

// Runs a payload decoder over a whole chain through a view limited to it, as
// the frame layer runs one over a frame's payload.
template <class Decode>
auto decode_chain(const weft_common::buffer_chain::BufferChain& chain, Decode&& decode) {
  weft_common::buffer_chain::Cursor cursor(chain);
  weft_common::buffer_chain::LimitedCursor view(cursor, chain.len());
  return decode(view);
}

// The property of a payload codec read through a chain (SETTINGS, a QPACK
// field section), for one input whose first byte picks the chunk pattern:
// reading across chunks gives what reading one chunk gives, and a payload
// that reads encodes (`encode(value)` gives the bytes) to one that reads back
// to the same value.
template <class Decode, class Encode>
void check_payload_codec(const std::uint8_t* data, std::size_t size, Decode&& decode, Encode&& encode) {
  if (size == 0) return;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  const auto chunked = decode_chain(chain_of(data[0], payload), decode);
  const auto whole = decode_chain(one_chunk(payload), decode);
  FUZZ_CHECK(chunked.has_value() == whole.has_value());
  if (!whole) {
    FUZZ_CHECK(chunked.error() == whole.error());
    return;
  }
  FUZZ_CHECK(*chunked == *whole);
  const auto again = decode_chain(one_chunk(encode(*whole)), decode);
  FUZZ_CHECK(again.has_value() && *again == *whole);
}

}  // namespace ravo_fuzz
