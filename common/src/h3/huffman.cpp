/*
 * Decodes Huffman-coded strings through a binary tree built once from the code table. Each
 * symbol's code is walked from its most significant bit, adding inner nodes as needed and ending
 * in a leaf for that symbol. huffman_decode walks the same tree one input bit at a time, emits a
 * symbol at each leaf and returns to the root. Afterwards it judges the leftover bits as padding.
 */
#include "h3/huffman.hpp"

namespace weft_common::h3::qpack {

// RFC 7541 Appendix B, symbol order.
const std::array<HuffmanCode, 257> kHuffmanCodes = {{
    {0x1ff8, 13},     {0x7fffd8, 23},   {0xfffffe2, 28},  {0xfffffe3, 28},  {0xfffffe4, 28},  {0xfffffe5, 28},
    {0xfffffe6, 28},  {0xfffffe7, 28},  {0xfffffe8, 28},  {0xffffea, 24},   {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},  {0xfffffec, 28},  {0xfffffed, 28},  {0xfffffee, 28},
    {0xfffffef, 28},  {0xffffff0, 28},  {0xffffff1, 28},  {0xffffff2, 28},  {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28},  {0xffffff5, 28},  {0xffffff6, 28},  {0xffffff7, 28},  {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28},  {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},      {0xffa, 12},
    {0x1ff9, 13},     {0x15, 6},        {0xf8, 8},        {0x7fa, 11},      {0x3fa, 10},      {0x3fb, 10},
    {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},        {0x16, 6},        {0x17, 6},        {0x18, 6},
    {0x0, 5},         {0x1, 5},         {0x2, 5},         {0x19, 6},        {0x1a, 6},        {0x1b, 6},
    {0x1c, 6},        {0x1d, 6},        {0x1e, 6},        {0x1f, 6},        {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},        {0xffb, 12},      {0x3fc, 10},      {0x1ffa, 13},     {0x21, 6},
    {0x5d, 7},        {0x5e, 7},        {0x5f, 7},        {0x60, 7},        {0x61, 7},        {0x62, 7},
    {0x63, 7},        {0x64, 7},        {0x65, 7},        {0x66, 7},        {0x67, 7},        {0x68, 7},
    {0x69, 7},        {0x6a, 7},        {0x6b, 7},        {0x6c, 7},        {0x6d, 7},        {0x6e, 7},
    {0x6f, 7},        {0x70, 7},        {0x71, 7},        {0x72, 7},        {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},     {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},     {0x22, 6},
    {0x7ffd, 15},     {0x3, 5},         {0x23, 6},        {0x4, 5},         {0x24, 6},        {0x5, 5},
    {0x25, 6},        {0x26, 6},        {0x27, 6},        {0x6, 5},         {0x74, 7},        {0x75, 7},
    {0x28, 6},        {0x29, 6},        {0x2a, 6},        {0x7, 5},         {0x2b, 6},        {0x76, 7},
    {0x2c, 6},        {0x8, 5},         {0x9, 5},         {0x2d, 6},        {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},        {0x7b, 7},        {0x7ffe, 15},     {0x7fc, 11},      {0x3ffd, 14},
    {0x1ffd, 13},     {0xffffffc, 28},  {0xfffe6, 20},    {0x3fffd2, 22},   {0xfffe7, 20},    {0xfffe8, 20},
    {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},   {0x7fffd9, 23},   {0x3fffd6, 22},   {0x7fffda, 23},
    {0x7fffdb, 23},   {0x7fffdc, 23},   {0x7fffdd, 23},   {0x7fffde, 23},   {0xffffeb, 24},   {0x7fffdf, 23},
    {0xffffec, 24},   {0xffffed, 24},   {0x3fffd7, 22},   {0x7fffe0, 23},   {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},   {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},   {0x7fffe5, 23},
    {0x3fffd9, 22},   {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},   {0x3fffda, 22},   {0x1fffdd, 21},
    {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},   {0x7fffe8, 23},   {0x7fffe9, 23},   {0x1fffde, 21},
    {0x7fffea, 23},   {0x3fffdd, 22},   {0x3fffde, 22},   {0xfffff0, 24},   {0x1fffdf, 21},   {0x3fffdf, 22},
    {0x7fffeb, 23},   {0x7fffec, 23},   {0x1fffe0, 21},   {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},   {0x7fffee, 23},   {0x7fffef, 23},   {0xfffea, 20},    {0x3fffe2, 22},
    {0x3fffe3, 22},   {0x3fffe4, 22},   {0x7ffff0, 23},   {0x3fffe5, 22},   {0x3fffe6, 22},   {0x7ffff1, 23},
    {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},    {0x7fff1, 19},    {0x3fffe7, 22},   {0x7ffff2, 23},
    {0x3fffe8, 22},   {0x1ffffec, 25},  {0x3ffffe2, 26},  {0x3ffffe3, 26},  {0x3ffffe4, 26},  {0x7ffffde, 27},
    {0x7ffffdf, 27},  {0x3ffffe5, 26},  {0xfffff1, 24},   {0x1ffffed, 25},  {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27},  {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},  {0xfffff2, 24},
    {0x1fffe4, 21},   {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},  {0xffffffd, 28},  {0x7ffffe3, 27},
    {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},    {0xfffff3, 24},   {0xfffed, 20},    {0x1fffe6, 21},
    {0x3fffe9, 22},   {0x1fffe7, 21},   {0x1fffe8, 21},   {0x7ffff3, 23},   {0x3fffea, 22},   {0x3fffeb, 22},
    {0x1ffffee, 25},  {0x1ffffef, 25},  {0xfffff4, 24},   {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27},  {0x3ffffec, 26},  {0x3ffffed, 26},  {0x7ffffe7, 27},  {0x7ffffe8, 27},
    {0x7ffffe9, 27},  {0x7ffffea, 27},  {0x7ffffeb, 27},  {0xffffffe, 28},  {0x7ffffec, 27},  {0x7ffffed, 27},
    {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},  {0x3ffffee, 26},  {0x3fffffff, 30},
}};

namespace {

// Symbol index of EOS, the entry after the 256 byte values; reaching its leaf fails the decode.
constexpr int kEos = 256;

// Binary decoding tree: node 0 is the root; child >= 0 is an inner node,
// child < 0 is the leaf of symbol (-child - 1).
struct Tree {
  // Zero marks a missing child: node 0 is the root and is never anyone's child, so it cannot be
  // confused with a real link.
  std::array<std::array<std::int16_t, 2>, 256> child{};
  // Next free inner-node index; it starts at 1 because the root already holds 0.
  int nodes = 1;
};

Tree build_tree() {
  Tree t;
  for (auto& c : t.child) c = {0, 0};
  for (int sym = 0; sym < 257; ++sym) {
    const HuffmanCode hc = kHuffmanCodes[sym];
    int node = 0;
    for (int i = hc.bits - 1; i >= 0; --i) {
      const int bit = (hc.code >> i) & 1;
      // The last bit of a code ends in a leaf stored as -(sym + 1), so symbol 0 becomes -1 and
      // stays distinct from the empty mark 0. Earlier bits step into an inner node, creating it if
      // needed.
      if (i == 0) {
        t.child[node][bit] = static_cast<std::int16_t>(-(sym + 1));
      } else {
        if (t.child[node][bit] == 0) t.child[node][bit] = static_cast<std::int16_t>(t.nodes++);
        node = t.child[node][bit];
      }
    }
  }
  return t;
}

const Tree& tree() {
  // Built on first use only; initialisation of a function-local static is thread-safe since C++11,
  // so concurrent first callers share one tree.
  static const Tree t = build_tree();
  return t;
}

}  // namespace

bool huffman_decode(buffer_chain::LimitedCursor& view, std::size_t len, std::string& out) {
  const Tree& t = tree();
  // No code is shorter than 5 bits, so len bytes give at most len*8/5 symbols; e.g. 10 bytes
  // reserve 16 characters.
  out.reserve(out.size() + len * 8 / 5);
  int node = 0;
  int depth = 0;         // bits read since the last symbol
  bool all_ones = true;  // ... and whether all of them were ones
  bool ok = true;
  // Depth and all_ones carry across byte boundaries, so a code may span bytes. E.g. three 1 bits
  // left over after the last symbol give depth 3 and all_ones true, which passes; eight 1 bits, or
  // any 0 bit, fails.
  for (std::size_t i = 0; i < len; ++i) {
    // Read without a check; the caller guarantees len does not exceed the view's remaining count.
    const std::uint8_t byte = *view.get_u8();
    // After EOS the rest of the string is still read, so the view always ends just past it.
    if (!ok) continue;  // keep consuming the string
    for (int b = 7; b >= 0; --b) {
      const int bit = (byte >> b) & 1;
      const std::int16_t next = t.child[node][bit];
      // Negative children are leaves. A symbol resets node, depth and all_ones, so these three
      // describe only the bits of a code still in progress.
      if (next < 0) {
        const int sym = -next - 1;
        if (sym == kEos) {
          ok = false;
          break;
        }
        out.push_back(static_cast<char>(sym));
        node = 0;
        depth = 0;
        all_ones = true;
      } else {
        node = next;
        ++depth;
        all_ones = all_ones && bit == 1;
      }
    }
  }
  // Past the end, one-bits would complete EOS only from a run of at most 7
  // ones (the padding); anything else leaves a symbol or bits unaccounted.
  return ok && depth <= 7 && all_ones;
}

}  // namespace weft_common::h3::qpack
