// Helpers shared by the crypto unit tests: hex, fixed keys, scripted random
// sources, recording callbacks and an independent sealer that builds units
// by hand from their layout.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/decryption.hpp"
#include "crypto/keys.hpp"
#include "crypto/utils.hpp"

namespace vesk::crypto::test {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text);
std::string to_hex(std::span<const std::uint8_t> bytes);
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts);

// A master key made of one repeated byte: cheap, no PBKDF2 run.
SharedMasterKey fixed_master_key(std::uint8_t fill);

// Random bytes counting up from `start`; each call continues the count.
RandomSource counting_random(std::uint8_t start = 1);
// A source that fails while `*failing` is true and counts otherwise.
RandomSource switchable_random(std::shared_ptr<bool> failing);

struct RecordingCallbacks final : RoomCallbacks {
  std::vector<std::pair<std::uint32_t, Bytes>> user_data;
  int resends = 0;

  Result<void> set_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> data) override {
    user_data.emplace_back(peer_id, Bytes(data.begin(), data.end()));
    return {};
  }
  Result<void> resend_user_data() override {
    ++resends;
    return {};
  }
};

// A sealed body built from its parts: `prefix` is the unit's clear start,
// `counter` and `bin` the exact encodings to write; the nonce uses
// `counter_value`. Independent of the library's writer.
Bytes seal_by_hand(const MasterKey& master, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> prefix,
                   std::span<const std::uint8_t> counter, std::uint32_t counter_value, std::span<const std::uint8_t> bin,
                   std::span<const std::uint8_t> plaintext, UnitKind kind);

// An audio datagram body (after the QUIC prefix): unstamped sender, one
// position (channel 0, x = 1.0), sequence 7, timestamp 1800, payload `payload`.
Bytes audio_datagram(std::span<const std::uint8_t> payload);

}  // namespace vesk::crypto::test
