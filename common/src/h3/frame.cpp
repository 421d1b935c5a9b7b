/*
 * Decodes HTTP/3 frames from a buffer cursor, encodes them into a byte vector, and renders frames
 * and decoding errors as text. `FrameParser::poll` re-runs `Frame::decode` from the start of its
 * buffered chain on every pass and commits only what a finished decode consumed. It turns an
 * `Incomplete` error into a bounded read request, and `end_of_stream` reports what was still
 * missing. Encoding writes a type varint, a length varint and the payload, except that HEADERS
 * builds its section first and WEBTRANSPORT_STREAM carries no length. A local `Overload` helper
 * combines lambdas for every `std::visit`.
 */
#include "h3/frame.hpp"

#include <cstdio>

namespace weft_common::h3 {

namespace bc = buffer_chain;

namespace {

// Lowercase hex with a 0x prefix, e.g. 13 gives "0xd"; 24 bytes hold the prefix, up to 16 digits
// and the terminator.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Repeated ids print in decimal, so id 0x33 gives "Repeated(51)".
std::string settings_error_debug(const SettingsError& e) {
  if (e.kind() == SettingsError::Kind::InvalidFormat) return "InvalidFormat";
  return "Repeated(" + std::to_string(e.id()) + ")";
}

std::string qpack_error_debug(qpack::QpackError e) {
  switch (e) {
    case qpack::QpackError::Malformed: return "Malformed";
    case qpack::QpackError::UnexpectedEnd: return "UnexpectedEnd";
    case qpack::QpackError::NotSupported: return "NotSupported";
    case qpack::QpackError::RepeatedPseudoHeader: return "RepeatedPseudoHeader";
    case qpack::QpackError::InvalidHeaderName: return "InvalidHeaderName";
    case qpack::QpackError::InvalidHeaderValue: return "InvalidHeaderValue";
  }
  // Reached only for a value outside the listed enumerators, and yields an empty string.
  return {};
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduction guide so that Overload{lambda, ...} takes its base classes from the lambdas it is
// given.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Message form: unknown types print in hex here, while debug_text prints them in decimal.
std::string FrameError::text() const {
  return std::visit(Overload{
                        [](const SettingsError& e) { return "failed parsing settings(" + e.text() + ")"; },
                        [](qpack::QpackError e) {
                          return "failed parsing headers(" + std::string(qpack::text(e)) + ")";
                        },
                        [](const Incomplete&) { return std::string("not enough data in buffer"); },
                        [](const UnknownFrame& u) { return "unknown frame of type " + hex(u.type); },
                        [](const TooLarge& t) {
                          return "frame of " + std::to_string(t.length) + " bytes exceeds the limit of " +
                                 std::to_string(t.limit) + " bytes";
                        },
                    },
                    v_);
}

std::string FrameError::debug_text() const {
  return std::visit(Overload{
                        [](const SettingsError& e) { return "Settings(" + settings_error_debug(e) + ")"; },
                        [](qpack::QpackError e) { return "Headers(" + qpack_error_debug(e) + ")"; },
                        [](const Incomplete& i) { return "Incomplete(" + std::to_string(i.needed) + ")"; },
                        [](const UnknownFrame& u) { return "UnknownFrame(" + std::to_string(u.type) + ")"; },
                        [](const TooLarge& t) { return "TooLarge(" + std::to_string(t.length) + ")"; },
                    },
                    v_);
}

// The announced length is checked against max_payload before any payload is waited for, so an
// oversized frame fails with only its header buffered.
Expected<Frame, FrameError> Frame::decode(bc::Cursor& cursor, std::size_t max_payload) {
  const std::size_t available = cursor.remaining();
  const auto type = bc::read_varint(cursor);
  // Incomplete must name more bytes than are held so that FrameParser::poll stops and asks for at
  // least one more; with "40" held (a 2-byte type cut short) this asks for 2.
  if (!type) return unexpected(FrameError(FrameError::Incomplete{available + 1}));
  const auto second = bc::read_varint(cursor);
  if (!second) return unexpected(FrameError(FrameError::Incomplete{available + 1}));

  // WEBTRANSPORT_STREAM has no length: the second varint is the session id and the frame ends
  // there, leaving the cursor on the first byte of stream data.
  if (*type == static_cast<std::uint64_t>(FrameType::WebTransportStream)) {
    return Frame{WebTransportBidiStreamFrame{*second}};
  }

  const std::uint64_t length = *second;
  if (length > max_payload) return unexpected(FrameError(FrameError::TooLarge{length, max_payload}));
  const auto len = static_cast<std::size_t>(length);
  // Counted from the frame's first byte: "00 05 01 02 03" has a 2-byte header and length 5, so 7
  // bytes are needed.
  if (cursor.remaining() < len) {
    const std::size_t header = available - cursor.remaining();
    return unexpected(FrameError(FrameError::Incomplete{header + len}));
  }

  switch (*type) {
    case static_cast<std::uint64_t>(FrameType::Data):
      return Frame{DataFrame{*cursor.copy_to_bytes(len)}};
    case static_cast<std::uint64_t>(FrameType::Settings): {
      // The payload decoder sees only len bytes, so it cannot read into the next frame.
      bc::LimitedCursor view(cursor, len);
      auto settings = Settings::decode(view);
      if (!settings) return unexpected(FrameError(settings.error()));
      return Frame{SettingsFrame{settings.value()}};
    }
    case static_cast<std::uint64_t>(FrameType::Headers): {
      bc::LimitedCursor view(cursor, len);
      auto section = qpack::decode_headers(view);
      if (!section) return unexpected(FrameError(section.error()));
      return Frame{HeadersFrame{std::move(section).value()}};
    }
    default:
      break;
  }
  // Reserved types are returned with their payload for the caller to ignore; any other type has
  // its payload skipped, so the next frame stays readable, and is then reported as unknown.
  if (is_reserved_type(*type)) return Frame{ReservedFrame{*type, *cursor.copy_to_bytes(len)}};
  (void)cursor.advance(len);  // len <= remaining, checked above
  return unexpected(FrameError(FrameError::UnknownFrame{*type}));
}

namespace {

std::optional<bc::VarIntBoundsExceeded> write_framed(std::uint64_t type, std::span<const std::uint8_t> payload,
                                                     std::vector<std::uint8_t>& out) {
  if (auto err = bc::write_varint(type, out)) return err;
  if (auto err = bc::write_varint(payload.size(), out)) return err;
  out.insert(out.end(), payload.begin(), payload.end());
  return std::nullopt;
}

}  // namespace

std::optional<bc::VarIntBoundsExceeded> Frame::encode(std::vector<std::uint8_t>& out) const {
  return std::visit(
      Overload{
          [&](const DataFrame& f) { return write_framed(0x00, f.payload.span(), out); },
          [&](const SettingsFrame& f) -> std::optional<bc::VarIntBoundsExceeded> {
            const std::size_t size = f.settings.size();
            // Settings::size gives the payload length before encoding, so the header can be
            // written first.
            if (auto err = bc::write_varint(0x04, out)) return err;
            if (auto err = bc::write_varint(size, out)) return err;
            return f.settings.encode(out);
          },
          [&](const HeadersFrame& f) -> std::optional<bc::VarIntBoundsExceeded> {
            // The section's length comes first on the wire, so build the
            // section at the end of `out` and slip the header in front of it.
            const std::size_t start = out.size();
            qpack::encode_headers(f.section.pseudo, f.section.fields, out);
            std::vector<std::uint8_t> header;
            header.reserve(10);
            // The header holds a 1-byte type and a length varint of at most 8 bytes, which fits
            // the 10 reserved.
            if (auto err = bc::write_varint(0x01, header)) return err;
            if (auto err = bc::write_varint(out.size() - start, header)) return err;
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), header.begin(), header.end());
            return std::nullopt;
          },
          [&](const ReservedFrame& f) { return write_framed(f.type, f.payload.span(), out); },
          [&](const WebTransportBidiStreamFrame& f) -> std::optional<bc::VarIntBoundsExceeded> {
            // 0x41 is above 63 and takes a 2-byte varint, so session 0 encodes as "40 41 00".
            if (auto err = bc::write_varint(0x41, out)) return err;
            return bc::write_varint(f.session_id, out);
          },
      },
      v);
}

std::string Frame::debug_text() const {
  return std::visit(Overload{
                        [](const DataFrame& f) { return "Data { len: " + std::to_string(f.payload.size()) + " }"; },
                        [](const SettingsFrame& f) { return "Settings(" + f.settings.debug_text() + ")"; },
                        [](const HeadersFrame&) { return std::string("Headers"); },
                        [](const ReservedFrame& f) { return "Reserved { ty: " + hex(f.type) + " }"; },
                        [](const WebTransportBidiStreamFrame& f) {
                          return "WebTransportStream(" + std::to_string(f.session_id) + ")";
                        },
                    },
                    v);
}

std::variant<Frame, FrameError, NeedMore> FrameParser::poll() {
  // Each pass decodes from the start of the chain with a fresh cursor, so a partial decode is
  // never committed; needed_ skips decoding until enough bytes are held.
  while (needed_ <= chain_.len()) {
    bc::Cursor cursor(chain_);
    auto decoded = Frame::decode(cursor, max_payload_);
    if (!decoded) {
      if (const auto* inc = decoded.error().get<FrameError::Incomplete>()) {
        needed_ = inc->needed;
        continue;  // always larger than what is held, so this leaves the loop
      }
    }
    (void)chain_.advance(cursor.consumed());
    // Back to the smallest frame header for the next frame.
    needed_ = 2;
    if (decoded) return std::move(decoded).value();
    return std::move(decoded).error();
  }
  // With "00 05 01" held, decode asks for 7, so this requests 4; every frame is at least 2 bytes,
  // so the initial request of 2 never reaches past a frame.
  return NeedMore{needed_ - chain_.len()};
}

FrameRead FrameParser::end_of_stream() {
  if (chain_.empty()) return EndOfStream{};
  // needed_ is what the last poll learned the pending frame needs, e.g. 7 for "00 05 01 02".
  return FrameError(FrameError::Incomplete{needed_});
}

}  // namespace weft_common::h3
