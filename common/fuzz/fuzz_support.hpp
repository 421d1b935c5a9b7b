#pragma once
// What the fuzz targets share: a property check that stops the run (libFuzzer
// then keeps the input as a crash file), and the cutting of one input into
// chunks the way a stream delivers them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace ravo_fuzz
