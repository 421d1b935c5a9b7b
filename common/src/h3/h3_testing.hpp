// Test helpers for the HTTP/3 codecs: hex bytes and chains cut into chunks.
// Test-only; not part of weft_h3.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "buffer_chain.hpp"

namespace weft_common::h3::testing {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;  // spaces and separators
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The bytes as one chain of chunks cut at random points (seeded).
inline buffer_chain::BufferChain random_chunks(const std::vector<std::uint8_t>& bytes, std::mt19937& rng) {
  buffer_chain::BufferChain chain;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 7)(rng);
    const std::size_t take = std::min(n, bytes.size() - pos);
    chain.push(buffer_chain::Bytes(std::vector<std::uint8_t>(bytes.begin() + pos, bytes.begin() + pos + take)));
    pos += take;
  }
  return chain;
}

inline buffer_chain::BufferChain one_chunk(const std::vector<std::uint8_t>& bytes) {
  buffer_chain::BufferChain chain;
  chain.push(buffer_chain::Bytes(bytes));
  return chain;
}

// Runs a payload decoder over the bytes as one chunk, through a view limited
// to them, as the frame layer does.
template <class Decode>
auto decode_whole(const std::vector<std::uint8_t>& bytes, Decode&& decode) {
  buffer_chain::BufferChain chain = one_chunk(bytes);
  buffer_chain::Cursor cursor(chain);
  buffer_chain::LimitedCursor view(cursor, bytes.size());
  return decode(view);
}

}  // namespace weft_common::h3::testing
