// The canonical Huffman code of RFC 7541 Appendix B, decoding only: our own
// encoder never Huffman-codes, but peers do.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "buffer_chain.hpp"

namespace weft_common::h3::qpack {

struct HuffmanCode {
  std::uint32_t code;  // right-aligned
  std::uint8_t bits;
};

// Codes of the symbols 0..255 and EOS (256), as published.
extern const std::array<HuffmanCode, 257> kHuffmanCodes;

// Decodes `len` Huffman-coded bytes from the view, appending to `out`
// (reserved to the 8*len/5 the shortest code allows). False when the padding
// is not 0..7 one-bits or the input holds EOS. `len` must not exceed the
// view's remaining count (the caller checks it, before allocating); the
// bytes are consumed in every case.
bool huffman_decode(buffer_chain::LimitedCursor& view, std::size_t len, std::string& out);

}  // namespace weft_common::h3::qpack
