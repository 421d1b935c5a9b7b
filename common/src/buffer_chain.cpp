/*
 * Implements shared byte slices, a queue of received chunks, cursors that read across chunk
 * boundaries, and QUIC varints. A Bytes keeps a shared owner beside a pointer and length, so
 * copies and slices reuse one buffer. BufferChain keeps len_ equal to the sum of its non-empty
 * chunks; a Cursor tracks a chunk index, an offset and a consumed count over a chain it never
 * modifies, and every read checks remaining() before take moves the position. LimitedCursor
 * subtracts from its own limit and forwards to the wrapped cursor.
 */
#include "buffer_chain.hpp"

#include <cstring>

namespace weft_common::buffer_chain {

Bytes::Bytes(std::vector<std::uint8_t> data) {
  // The vector is moved into the owner first, so data_ points into storage that lives as long as
  // any Bytes sharing it.
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes Bytes::copy_of(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  std::shared_ptr<std::uint8_t[]> owner = std::make_shared_for_overwrite<std::uint8_t[]>(data.size());
  std::memcpy(owner.get(), data.data(), data.size());
  const std::uint8_t* p = owner.get();
  return Bytes(std::move(owner), p, data.size());
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  // Example with size 5: slice(2, 10) gives 3 bytes from offset 2; slice(7, 1) clamps to offset 5
  // and length 0.
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  return Bytes(owner_, data_ + offset, length);
}

bool operator==(const Bytes& a, const Bytes& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

void BufferChain::push(Bytes chunk) {
  if (chunk.empty()) return;
  len_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

bool BufferChain::advance(std::size_t n) {
  // Checked before any change so a refusal leaves the chain intact; it also means the loop below
  // always finds a chunk at front() while n is above zero.
  if (n > len_) return false;
  len_ -= n;
  while (n > 0) {
    Bytes& front = chunks_.front();
    if (n >= front.size()) {
      n -= front.size();
      chunks_.pop_front();
    } else {
      front = front.slice(n, front.size() - n);
      n = 0;
    }
  }
  return true;
}

void Cursor::take(std::size_t n, std::uint8_t* out) {
  consumed_ += n;
  while (n > 0) {
    const Bytes& c = chain_->chunk(chunk_);
    const std::size_t here = std::min(n, c.size() - offset_);
    if (out != nullptr) {
      std::memcpy(out, c.data() + offset_, here);
      out += here;
    }
    n -= here;
    offset_ += here;
    // Stepping to the next chunk as soon as one is used up keeps offset_ inside a chunk whenever
    // bytes remain, which peek_u8 relies on to index directly.
    if (offset_ == c.size()) {
      ++chunk_;
      offset_ = 0;
    }
  }
}

std::optional<std::uint8_t> Cursor::peek_u8() const {
  if (remaining() == 0) return std::nullopt;
  return chain_->chunk(chunk_)[offset_];
}

std::optional<std::uint8_t> Cursor::get_u8() {
  auto b = peek_u8();
  if (b) take(1, nullptr);
  return b;
}

bool Cursor::copy_to_slice(std::span<std::uint8_t> out) {
  if (out.size() > remaining()) return false;
  take(out.size(), out.data());
  return true;
}

std::optional<Bytes> Cursor::copy_to_bytes(std::size_t n) {
  if (n > remaining()) return std::nullopt;
  if (n == 0) return Bytes();
  // A payload inside one chunk could share it; we copy so that a small frame
  // never pins a large received chunk.
  std::shared_ptr<std::uint8_t[]> owner = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  take(n, owner.get());
  const std::uint8_t* p = owner.get();
  return Bytes(std::move(owner), p, n);
}

bool Cursor::advance(std::size_t n) {
  if (n > remaining()) return false;
  take(n, nullptr);
  return true;
}

std::optional<std::uint8_t> LimitedCursor::peek_u8() const {
  if (remaining() == 0) return std::nullopt;
  return cursor_->peek_u8();
}

std::optional<std::uint8_t> LimitedCursor::get_u8() {
  if (remaining() == 0) return std::nullopt;
  --limit_;
  return cursor_->get_u8();
}

bool LimitedCursor::copy_to_slice(std::span<std::uint8_t> out) {
  if (out.size() > remaining()) return false;
  limit_ -= out.size();
  return cursor_->copy_to_slice(out);
}

std::optional<Bytes> LimitedCursor::copy_to_bytes(std::size_t n) {
  if (n > remaining()) return std::nullopt;
  limit_ -= n;
  return cursor_->copy_to_bytes(n);
}

bool LimitedCursor::advance(std::size_t n) {
  if (n > remaining()) return false;
  limit_ -= n;
  return cursor_->advance(n);
}

namespace {

template <class C>
std::optional<std::uint64_t> read_varint_from(C& cursor) {
  const auto first = cursor.peek_u8();
  if (!first) return std::nullopt;
  const std::size_t len = varint_len_from_first(*first);
  // The whole announced length is checked before copying, so a short integer consumes nothing;
  // peek_u8 alone did not move the cursor.
  if (cursor.remaining() < len) return std::nullopt;
  std::uint8_t bytes[8];
  if (!cursor.copy_to_slice(std::span(bytes, len))) return std::nullopt;
  // The two tag bits are dropped and the rest read big-endian: 40 41 gives 0x00 and then 0x41.
  std::uint64_t value = bytes[0] & 0x3F;
  for (std::size_t i = 1; i < len; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

std::optional<std::uint64_t> read_varint(Cursor& cursor) { return read_varint_from(cursor); }
std::optional<std::uint64_t> read_varint(LimitedCursor& cursor) { return read_varint_from(cursor); }

std::optional<VarIntBoundsExceeded> write_varint(std::uint64_t value, std::vector<std::uint8_t>& out) {
  const std::size_t len = varint_size(value);
  if (len == 0) return VarIntBoundsExceeded{};
  // The two top bits of the first byte carry log2(len).
  const std::uint8_t tag = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xC0;
  for (std::size_t i = 0; i < len; ++i) {
    // Big-endian with the tag ORed into the first byte: 16384 at len 4 is 00 00 40 00, written as
    // 80 00 40 00.
    auto b = static_cast<std::uint8_t>(value >> (8 * (len - 1 - i)));
    if (i == 0) b |= tag;
    out.push_back(b);
  }
  return std::nullopt;
}

}  // namespace weft_common::buffer_chain
