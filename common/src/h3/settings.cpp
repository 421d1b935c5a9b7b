/*
 * Encodes, sizes, decodes and prints SETTINGS through one table, `kFields`, which pairs each known
 * identifier with a pointer to the matching `Settings` member and a name. Because all four
 * functions walk the same table, they share one field order, and a new setting needs only a new
 * table row and member. Encoding and sizing skip zero values, decoding fills the members it
 * recognises, and printing shows every member.
 */
#include "h3/settings.hpp"

#include <array>
#include <cstdio>

namespace weft_common::h3 {

namespace bc = buffer_chain;

namespace {

// The pointer to member lets one loop read (`this->*member`) or write (`s.*member`) any setting.
struct Field {
  std::uint64_t id;
  std::uint64_t Settings::*member;
  const char* name;
};

// The table order is the encoding order.
constexpr std::array<Field, 8> kFields = {{
    {Settings::kQpackMaxTableCapacityId, &Settings::qpack_max_table_capacity, "qpack_max_table_capacity"},
    {Settings::kMaxFieldSectionSizeId, &Settings::max_field_section_size, "max_field_section_size"},
    {Settings::kQpackBlockedStreamsId, &Settings::qpack_blocked_streams, "qpack_blocked_streams"},
    {Settings::kEnableConnectProtocolId, &Settings::enable_connect_protocol, "enable_connect_protocol"},
    {Settings::kH3DatagramId, &Settings::h3_datagram, "h3_datagram"},
    {Settings::kH3DatagramDraft4Id, &Settings::h3_datagram_draft4, "h3_datagram_draft4"},
    {Settings::kEnableWebtransportDraft4Id, &Settings::enable_webtransport_draft4, "enable_webtransport_draft4"},
    {Settings::kWebtransportMaxSessionsId, &Settings::webtransport_max_sessions, "webtransport_max_sessions"},
}};

}  // namespace

std::string SettingsError::text() const {
  if (kind_ == Kind::InvalidFormat) return "invalid format";
  char buf[40];
  // 40 bytes is enough: "0x" plus at most 16 hex digits plus " was repeated" plus the terminator
  // is 32.
  std::snprintf(buf, sizeof buf, "0x%llx was repeated", static_cast<unsigned long long>(id_));
  return buf;
}

Settings Settings::client() {
  Settings s;
  s.enable_connect_protocol = 1;
  s.h3_datagram = 1;
  s.h3_datagram_draft4 = 1;
  s.enable_webtransport_draft4 = 1;
  s.webtransport_max_sessions = 1;
  return s;
}

std::optional<bc::VarIntBoundsExceeded> Settings::encode(std::vector<std::uint8_t>& out) const {
  for (const Field& f : kFields) {
    const std::uint64_t value = this->*f.member;
    // A value sent as 0 decodes to the same 0 as an absent identifier, so skipping zeros still
    // round-trips.
    if (value == 0) continue;
    if (auto err = bc::write_varint(f.id, out)) return err;
    if (auto err = bc::write_varint(value, out)) return err;
  }
  return std::nullopt;
}

std::size_t Settings::size() const {
  std::size_t total = 0;
  for (const Field& f : kFields) {
    const std::uint64_t value = this->*f.member;
    if (value == 0) continue;
    const std::size_t value_size = bc::varint_size(value);
    // One oversized value makes the whole size 0, matching an `encode` that would fail.
    if (value_size == 0) return 0;
    // For the client settings: id 0x08 and value 1 take 1 + 1 bytes, id 0xFFD277 takes 4 + 1, and
    // id 0xC671706A takes 8 + 1. The five pairs add up to 2 + 2 + 5 + 5 + 9 = 23.
    total += bc::varint_size(f.id) + value_size;
  }
  return total;
}

Expected<Settings, SettingsError> Settings::decode(bc::LimitedCursor& view) {
  Settings s;
  // Bit i marks table row i as seen; the eight rows fit in 32 bits.
  std::uint32_t seen = 0;
  while (view.remaining() > 0) {
    const auto id = bc::read_varint(view);
    // A failed read here means the view ended inside the identifier.
    if (!id) return unexpected(SettingsError::invalid_format());
    const auto value = bc::read_varint(view);
    if (!value) return unexpected(SettingsError::invalid_format());
    // An identifier that matches no row is dropped, so only known identifiers can be reported as
    // repeated.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].id != *id) continue;
      if (seen & (1u << i)) return unexpected(SettingsError::repeated(*id));
      seen |= 1u << i;
      s.*kFields[i].member = *value;
    }
  }
  return s;
}

std::string Settings::debug_text() const {
  std::string out = "Settings { ";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (i > 0) out += ", ";
    out += kFields[i].name;
    out += ": ";
    // Unlike `encode`, zero values are printed too.
    out += std::to_string(this->*kFields[i].member);
  }
  out += " }";
  return out;
}

}  // namespace weft_common::h3
