// SETTINGS frame payload (RFC 9114 section 7.2.4): the record we read the
// peer's SETTINGS into and write our own from.
//
// Pure value type; any thread. `decode` reads only through the view it is
// given (the frame layer limits it to the frame's payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "buffer_chain.hpp"
#include "expected.hpp"

namespace weft_common::h3 {

// Error of decoding a SETTINGS payload.
class SettingsError {
 public:
  enum class Kind { InvalidFormat, Repeated };

  static SettingsError invalid_format() { return SettingsError(Kind::InvalidFormat, 0); }
  static SettingsError repeated(std::uint64_t id) { return SettingsError(Kind::Repeated, id); }

  Kind kind() const { return kind_; }
  // The repeated identifier (Repeated only).
  std::uint64_t id() const { return id_; }
  // "invalid format" or "0x{:x} was repeated".
  std::string text() const;

  friend bool operator==(const SettingsError&, const SettingsError&) = default;

 private:
  SettingsError(Kind kind, std::uint64_t id) : kind_(kind), id_(id) {}
  Kind kind_;
  std::uint64_t id_;
};

// The settings we know. 0 means absent or sent as 0 (indistinguishable).
// Field order is the encoding order.
struct Settings {
  static constexpr std::uint64_t kQpackMaxTableCapacityId = 0x01;
  static constexpr std::uint64_t kMaxFieldSectionSizeId = 0x06;
  static constexpr std::uint64_t kQpackBlockedStreamsId = 0x07;
  static constexpr std::uint64_t kEnableConnectProtocolId = 0x08;
  static constexpr std::uint64_t kH3DatagramId = 0x33;
  static constexpr std::uint64_t kH3DatagramDraft4Id = 0xFFD277;
  static constexpr std::uint64_t kEnableWebtransportDraft4Id = 0x2B603742;
  static constexpr std::uint64_t kWebtransportMaxSessionsId = 0xC671706A;

  std::uint64_t qpack_max_table_capacity = 0;
  std::uint64_t max_field_section_size = 0;
  std::uint64_t qpack_blocked_streams = 0;
  std::uint64_t enable_connect_protocol = 0;
  std::uint64_t h3_datagram = 0;
  std::uint64_t h3_datagram_draft4 = 0;
  std::uint64_t enable_webtransport_draft4 = 0;
  std::uint64_t webtransport_max_sessions = 0;

  // What the client sends on its control stream: extended CONNECT, both
  // datagram settings and WebTransport draft-02 with one session. No QPACK
  // settings: our dynamic table capacity is 0.
  static Settings client();

  // Appends id/value varint pairs for every non-zero field, in field order.
  // Fails only for a value above 2^62 - 1 (`out` may then hold a partial
  // payload and is to be discarded).
  std::optional<buffer_chain::VarIntBoundsExceeded> encode(std::vector<std::uint8_t>& out) const;
  // Exactly the number of bytes encode() writes; 0 when a value is too large
  // for a varint (encode() then fails).
  std::size_t size() const;
  // Reads id/value pairs until the view is exhausted. Unknown identifiers are
  // ignored however often they occur; a known one twice is `Repeated`; a pair
  // cut short is `InvalidFormat`.
  static Expected<Settings, SettingsError> decode(buffer_chain::LimitedCursor& view);

  // "Settings { qpack_max_table_capacity: 0, ... }" for logs.
  std::string debug_text() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace weft_common::h3
