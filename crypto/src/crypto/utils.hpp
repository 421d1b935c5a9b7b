// Small tools shared by the sealing and opening code: the in-place output
// buffer, byte readers positioned inside a unit, the skipping of clear
// header objects, the secure random source and wiping. The MessagePack
// forms themselves are the wire library's readers and writers.
//
// Everything here works on a caller's bytes; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "codec/bytes.hpp"
#include "crypto/error.hpp"
#include "random/random.hpp"

namespace vesk::crypto {

// Where salts come from: the common random source, drawn with try_fill() so
// that a failing source becomes RandomSourceFailed instead of stopping the
// process. Shared, so that an engine keeps an injected source alive; injected
// wherever a key is made so tests can be deterministic.
using RandomSource = std::shared_ptr<weft_common::random::RandomSource>;

// The operating system's secure random source (the process-wide common one,
// not owned).
RandomSource system_random();

// Overwrites secret bytes in a way the compiler may not drop.
void wipe(void* data, std::size_t size) noexcept;

}  // namespace vesk::crypto

namespace vesk::crypto::utils {

// A cursor over a whole unit; `pos` is where reading goes on.
using Reader = weft_common::codec::ByteCursor;

inline Reader reader_at(std::span<const std::uint8_t> data, std::size_t position) noexcept {
  Reader reader(data);
  reader.pos = position;
  return reader;
}

// The caller's output area and the number of bytes in use: the in-place
// buffer of the sealing. Appending grows `length` inside the area; the area
// never grows, so a write that does not fit fails and changes nothing. As a
// ByteSink it takes the wire library's MessagePack writers.
class Buffer final : public weft_common::codec::ByteSink {
 public:
  explicit Buffer(std::span<std::uint8_t> area) noexcept : area_(area) {}

  std::size_t length() const noexcept { return length_; }
  std::size_t remaining() const noexcept { return area_.size() - length_; }
  std::span<std::uint8_t> area() const noexcept { return area_; }
  std::span<std::uint8_t> written() const noexcept { return area_.first(length_); }

  // Inline: every voice frame writes its fixed pieces through here, and
  // small constant-size copies then compile to plain stores.
  bool write(std::span<const std::uint8_t> bytes) override {
    if (remaining() < bytes.size()) return false;
    if (!bytes.empty()) std::memmove(area_.data() + length_, bytes.data(), bytes.size());
    length_ += bytes.size();
    return true;
  }
  // Claims `count` more bytes and returns them, or an empty span when they do not fit.
  std::span<std::uint8_t> extend(std::size_t count) noexcept {
    if (remaining() < count) return {};
    const auto claimed = area_.subspan(length_, count);
    length_ += count;
    return claimed;
  }
  void truncate(std::size_t length) noexcept { length_ = length < length_ ? length : length_; }

 private:
  std::span<std::uint8_t> area_;
  std::size_t length_ = 0;
};

// Copies a unit that passes unchanged (no password, a kind that is never
// sealed, the room server's messages) and returns its length;
// UnexpectedEndOfData when the area is too small.
Result<std::size_t> copy_unchanged(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) noexcept;

}  // namespace vesk::crypto::utils

namespace vesk::crypto::rpc {

// Advances the reader past `count` whole MessagePack objects without decoding
// them. The reserved marker 0xC1 is InvalidFormat; a length field cut short, a
// length running past the end, or the input ending while objects remain is
// UnexpectedEndOfData. On failure the reader's position is unspecified.
Result<void> skip_objects(utils::Reader& reader, std::uint64_t count) noexcept;

}  // namespace vesk::crypto::rpc
