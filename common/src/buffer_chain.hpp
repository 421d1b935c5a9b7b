// Received stream bytes held as they arrived, read across chunk boundaries.
//
// A QUIC receive stream hands us chunks of any size. The HTTP/3 decoders
// (frames, SETTINGS, QPACK) read them through a `Cursor` without first joining
// them into one buffer; the owner of the chain commits what a decoder used with
// `BufferChain::advance(cursor.consumed())`.
//
// Threading: a chain and its cursors belong to one task at a time; no locks.
// Chunks are shared immutable buffers, so a decoded value may keep one alive.
//
// Errors: every read checks the remaining count first. Reading or advancing
// past the end never touches memory; it returns false / nullopt, whose fixed
// text is `kUnexpectedEndOfData`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace weft_common::buffer_chain {

inline constexpr std::string_view kUnexpectedEndOfData = "unexpected end of data";

// Shared immutable byte buffer, possibly a slice of a bigger one. Copying a
// `Bytes` copies a reference, never the bytes.
class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's storage (one allocation for the owner).
  explicit Bytes(std::vector<std::uint8_t> data);
  // Copies `data` into one new allocation.
  static Bytes copy_of(std::span<const std::uint8_t> data);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

  // The bytes [offset, offset + length) sharing this buffer; clamped to size.
  Bytes slice(std::size_t offset, std::size_t length) const;

  friend bool operator==(const Bytes& a, const Bytes& b);

 private:
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  friend class Cursor;

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The bytes of one stream received so far and not yet consumed.
// Invariant: len() equals the sum of the chunks' sizes.
class BufferChain {
 public:
  // Appends a received chunk; empty chunks are not stored.
  void push(Bytes chunk);
  // Removes n bytes from the front: wholly consumed chunks are dropped, a
  // partly consumed front chunk is trimmed. n > len() removes nothing and
  // returns false ("unexpected end of data").
  [[nodiscard]] bool advance(std::size_t n);

  std::size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::size_t chunk_count() const { return chunks_.size(); }
  const Bytes& chunk(std::size_t i) const { return chunks_[i]; }

 private:
  std::deque<Bytes> chunks_;
  std::size_t len_ = 0;
};

// A read position over a chain that never changes the chain. The chain must
// outlive the cursor and must not be pushed to or advanced while the cursor is
// in use (take a fresh cursor afterwards).
class Cursor {
 public:
  explicit Cursor(const BufferChain& chain) : chain_(&chain) {}

  std::size_t remaining() const { return chain_->len() - consumed_; }
  // Bytes read through this cursor; pass it to BufferChain::advance to commit.
  std::size_t consumed() const { return consumed_; }

  std::optional<std::uint8_t> peek_u8() const;
  std::optional<std::uint8_t> get_u8();
  // Copies out.size() bytes; false (nothing read) when fewer remain.
  [[nodiscard]] bool copy_to_slice(std::span<std::uint8_t> out);
  // Copies n bytes into a new shared buffer (one allocation); nullopt when
  // fewer remain.
  std::optional<Bytes> copy_to_bytes(std::size_t n);
  // Skips n bytes; false (nothing skipped) when fewer remain.
  [[nodiscard]] bool advance(std::size_t n);

 private:
  // Moves the position forward by n <= remaining(), copying into out if given.
  void take(std::size_t n, std::uint8_t* out);

  const BufferChain* chain_;
  std::size_t chunk_ = 0;
  std::size_t offset_ = 0;
  std::size_t consumed_ = 0;
};

// At most `limit` further bytes of a cursor; reads advance the cursor. Used to
// confine a payload decoder to its frame.
class LimitedCursor {
 public:
  LimitedCursor(Cursor& cursor, std::size_t limit) : cursor_(&cursor), limit_(limit) {}

  std::size_t remaining() const { return std::min(limit_, cursor_->remaining()); }
  std::optional<std::uint8_t> peek_u8() const;
  std::optional<std::uint8_t> get_u8();
  [[nodiscard]] bool copy_to_slice(std::span<std::uint8_t> out);
  std::optional<Bytes> copy_to_bytes(std::size_t n);
  [[nodiscard]] bool advance(std::size_t n);

 private:
  Cursor* cursor_;
  std::size_t limit_;
};

// ---- QUIC variable-length integers (RFC 9000 section 16) ----

inline constexpr std::uint64_t kVarIntMax = (std::uint64_t{1} << 62) - 1;

// Fixed text of the error of writing a value above kVarIntMax.
struct VarIntBoundsExceeded {
  static constexpr std::string_view text = "value too large for varint encoding";
  friend bool operator==(VarIntBoundsExceeded, VarIntBoundsExceeded) { return true; }
};

// Total length (1, 2, 4 or 8) of the integer whose first byte is `first`.
// Lets a stream reader ask for exactly the bytes an integer still lacks.
constexpr std::size_t varint_len_from_first(std::uint8_t first) {
  return std::size_t{1} << (first >> 6);
}
// Length of the shortest form of `value`; 0 when value > kVarIntMax.
constexpr std::size_t varint_size(std::uint64_t value) {
  return value < 0x40 ? 1 : value < 0x4000 ? 2 : value < 0x40000000 ? 4 : value <= kVarIntMax ? 8 : 0;
}

// Reads one integer; nullopt (and nothing consumed) when fewer bytes remain
// than its first byte announces, or none remain.
std::optional<std::uint64_t> read_varint(Cursor& cursor);
std::optional<std::uint64_t> read_varint(LimitedCursor& cursor);

// Appends the shortest form of `value`; fails for values above kVarIntMax,
// leaving `out` unchanged.
std::optional<VarIntBoundsExceeded> write_varint(std::uint64_t value, std::vector<std::uint8_t>& out);

}  // namespace weft_common::buffer_chain
