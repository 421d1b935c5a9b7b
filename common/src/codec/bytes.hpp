#pragma once
// Byte cursors and byte sinks: what the MessagePack readers and writers of
// this library work on. A cursor reads a caller's bytes and never goes past
// their end; a sink is either a growable buffer or a caller-owned fixed
// buffer, and both receive identical bytes from every writer. Not thread-safe;
// one owner at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace weft_common::codec {

struct ByteCursor {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;

  ByteCursor() = default;
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : data(bytes) {}

  std::size_t remaining() const { return data.size() - pos; }
  bool empty() const { return pos >= data.size(); }
  std::span<const std::uint8_t> rest() const { return data.subspan(pos); }
};

// Receives whole items: write() either takes all bytes or none and says so.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool write(std::span<const std::uint8_t> bytes) = 0;
  bool write_byte(std::uint8_t b) { return write({&b, 1}); }
};

// Appends to a growable buffer; never refuses (std::bad_alloc aside).
class VecSink final : public ByteSink {
 public:
  explicit VecSink(std::vector<std::uint8_t>& out) : out_(out) {}
  bool write(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Fills a caller-owned buffer from the front; refuses an item that does not
// fit whole. written() is the number of bytes filled so far.
class SpanSink final : public ByteSink {
 public:
  explicit SpanSink(std::span<std::uint8_t> buffer) : buffer_(buffer) {}
  bool write(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > buffer_.size() - pos_) return false;
    if (!bytes.empty()) std::memcpy(buffer_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return true;
  }
  std::size_t written() const { return pos_; }
  std::span<std::uint8_t> filled() const { return buffer_.first(pos_); }

 private:
  std::span<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
};

}  // namespace weft_common::codec
