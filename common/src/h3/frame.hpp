// HTTP/3 frames (RFC 9114 section 7) and the WEBTRANSPORT_STREAM header of
// WebTransport over HTTP/3 draft-02: decode one frame at a time from received
// chunks, and encode.
//
// Pure code; any thread, one task per parser. No sockets: the transport
// wraps `FrameParser` around a receive stream (our `FrameReader`), reading at
// most `wanted()` bytes at a time so that nothing beyond a frame is consumed.
//
// Errors: `FrameError` (decoding), `VarIntBoundsExceeded` (encoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "buffer_chain.hpp"
#include "h3/qpack.hpp"
#include "expected.hpp"
#include "h3/settings.hpp"

namespace weft_common::h3 {

enum class FrameType : std::uint64_t {
  Data = 0x00,
  Headers = 0x01,
  Settings = 0x04,
  WebTransportStream = 0x41,
};

// Frames announce their payload length; we refuse to buffer a payload longer
// than this (a peer could otherwise make us hold any amount of memory). Our
// frames are SETTINGS and a handful of headers, far below it.
inline constexpr std::size_t kMaxFramePayload = 16 * 1024 * 1024;

// Why a frame could not be decoded.
//   Settings(SettingsError)  "failed parsing settings({})"
//   Headers(QpackError)      "failed parsing headers({})"
//   Incomplete(n)            "not enough data in buffer": n bytes, counted
//                            from the frame's first byte, are needed before
//                            decoding can go further
//   UnknownFrame(type)       "unknown frame of type {:#x}": neither known nor
//                            reserved; its payload has been skipped
//   TooLarge(length)         "frame of {} bytes exceeds the limit of {} bytes":
//                            the announced payload is above the limit; the
//                            stream cannot be read further
class FrameError {
 public:
  struct Incomplete {
    std::size_t needed;
    bool operator==(const Incomplete&) const = default;
  };
  struct UnknownFrame {
    std::uint64_t type;
    bool operator==(const UnknownFrame&) const = default;
  };
  struct TooLarge {
    std::uint64_t length;
    std::size_t limit;
    bool operator==(const TooLarge&) const = default;
  };
  using Variant = std::variant<SettingsError, qpack::QpackError, Incomplete, UnknownFrame, TooLarge>;

  FrameError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }

  std::string text() const;
  // Debug form for logs, e.g. "Incomplete(7)", "Settings(Repeated(51))".
  std::string debug_text() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;

 private:
  Variant v_;
};

struct DataFrame {
  buffer_chain::Bytes payload;
  bool operator==(const DataFrame&) const = default;
};
struct SettingsFrame {
  Settings settings;
  bool operator==(const SettingsFrame&) const = default;
};
struct HeadersFrame {
  qpack::FieldSection section;
  bool operator==(const HeadersFrame&) const = default;
};
// Types 0x21 + 0x1F * N: carry no meaning, must be ignored by the reader's
// caller where allowed.
struct ReservedFrame {
  std::uint64_t type;
  buffer_chain::Bytes payload;
  bool operator==(const ReservedFrame&) const = default;
};
// 0x41 then the session id, no length: every later byte is stream data.
struct WebTransportBidiStreamFrame {
  std::uint64_t session_id;
  bool operator==(const WebTransportBidiStreamFrame&) const = default;
};

struct Frame {
  std::variant<DataFrame, SettingsFrame, HeadersFrame, ReservedFrame, WebTransportBidiStreamFrame> v;

  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
  template <class T>
  T* get() { return std::get_if<T>(&v); }

  static bool is_reserved_type(std::uint64_t type) { return type >= 0x21 && (type - 0x21) % 0x1F == 0; }

  // Decodes one frame at the cursor, advancing it over what was consumed
  // (the caller commits that to the chain). Never reads past the frame.
  // `Incomplete` leaves nothing worth committing; `UnknownFrame` has
  // consumed the whole frame; payload errors consumed part of it.
  static Expected<Frame, FrameError> decode(buffer_chain::Cursor& cursor, std::size_t max_payload = kMaxFramePayload);

  // Appends the frame. Fails only for a type or session id above 2^62 - 1;
  // `out` may then hold a partial frame and is to be discarded.
  std::optional<buffer_chain::VarIntBoundsExceeded> encode(std::vector<std::uint8_t>& out) const;

  // Debug form for logs, e.g. "Data { len: 3 }".
  std::string debug_text() const;

  bool operator==(const Frame&) const = default;
};

struct NeedMore {
  std::size_t wanted;  // read at most this many bytes next
};
struct EndOfStream {};

// What reading one frame from a stream ends with.
using FrameRead = std::variant<Frame, EndOfStream, FrameError>;

// The buffering half of reading frames from one receive stream, one frame at
// a time. Use: while poll() says NeedMore{n}, read at most n bytes from the
// stream and push() them; when the stream ends or fails, end_of_stream().
// Because reads are bounded by what the current frame lacks, nothing past a
// frame is buffered when it is returned; take_buffered() hands over anything a
// caller pushed beyond that.
class FrameParser {
 public:
  explicit FrameParser(std::size_t max_payload = kMaxFramePayload) : max_payload_(max_payload) {}

  void push(buffer_chain::Bytes chunk) { chain_.push(std::move(chunk)); }
  // A frame or an error (the bytes the decoder consumed are dropped), or
  // NeedMore with the number of bytes the current frame still lacks.
  std::variant<Frame, FrameError, NeedMore> poll();
  // The stream ended or failed: EndOfStream when nothing is buffered, else
  // Incomplete with the bytes the frame needed.
  FrameRead end_of_stream();

  std::size_t buffered_len() const { return chain_.len(); }
  buffer_chain::BufferChain take_buffered() { return std::exchange(chain_, {}); }

 private:
  buffer_chain::BufferChain chain_;
  std::size_t needed_ = 2;  // the smallest frame header
  std::size_t max_payload_;
};

}  // namespace weft_common::h3
