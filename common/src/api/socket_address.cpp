/*
 * Packs a remote peer id, a port and a reply flag into one u64 and unpacks them again, using two
 * tables of bit runs. make scatters each field through its table and ORs in bit 0; the getters
 * gather the same runs back; set_is_reply rebuilds bit 0 and keeps only the 53 used bits.
 */
#include "api/socket_address.hpp"

namespace weft_common::api {

namespace {

// One run of bits: `width` bits of a field starting at `field_shift` sit at
// `address_shift` in the address.
struct Run {
  unsigned address_shift;
  unsigned field_shift;
  unsigned width;
};

// The peer runs hold 4+4+8+16 = 32 bits and the port runs 3+12+5 = 20; with bit 0 they tile bits
// 0-52 without overlap, so the scattered fields can simply be ORed together.
constexpr Run PEER_RUNS[] = {{1, 0, 4}, {8, 4, 4}, {24, 8, 8}, {37, 16, 16}};
constexpr Run PORT_RUNS[] = {{5, 0, 3}, {12, 3, 12}, {32, 15, 5}};

constexpr std::uint64_t ones(unsigned width) { return (std::uint64_t{1} << width) - 1; }

template <std::size_t N>
std::uint64_t scatter(std::uint64_t field, const Run (&runs)[N]) {
  std::uint64_t out = 0;
  // Example: peer 0x10 under run {8, 4, 4} gives ((0x10 >> 4) & 0xF) << 8, which is bit 8.
  for (const Run& r : runs) out |= ((field >> r.field_shift) & ones(r.width)) << r.address_shift;
  return out;
}

template <std::size_t N>
std::uint64_t gather(std::uint64_t address, const Run (&runs)[N]) {
  std::uint64_t out = 0;
  for (const Run& r : runs) out |= ((address >> r.address_shift) & ones(r.width)) << r.field_shift;
  return out;
}

constexpr std::uint64_t USED_BITS = ones(53);

}  // namespace

SocketAddress SocketAddress::make(PeerId remote_peer_id, std::uint32_t port, bool is_reply) {
  return SocketAddress(scatter(remote_peer_id, PEER_RUNS) | scatter(port & MAX_PORT, PORT_RUNS) |
                       (is_reply ? 1u : 0u));
}

PeerId SocketAddress::remote_peer_id() const {
  return static_cast<PeerId>(gather(value_, PEER_RUNS));
}

std::uint32_t SocketAddress::port() const {
  return static_cast<std::uint32_t>(gather(value_, PORT_RUNS));
}

SocketAddress SocketAddress::set_is_reply(bool flag) const {
  return SocketAddress((value_ & USED_BITS & ~std::uint64_t{1}) | (flag ? 1u : 0u));
}

}  // namespace weft_common::api
