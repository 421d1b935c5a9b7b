// Replay window of one unit kind of one peer key: decides whether a counter
// that arrived with an authentic unit is new. Datagrams get 32 slots, so
// reordered voice still plays; user data and messages get none and must
// carry strictly increasing counters. Counter 0 is never accepted.
//
// Not thread-safe: owned by its peer key, used under the cipher-state lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vesk::crypto::anti_replay {

class AntiReplay {
 public:
  static constexpr std::size_t kMaxSlots = 32;

  // A window of `slots` (0..kMaxSlots) slots, nothing seen, base 1.
  explicit AntiReplay(std::size_t slots) noexcept;

  // Records the counter and tells whether it must be refused: below the
  // window, or already seen. Called only after the unit's tag verified.
  bool is_replay(std::uint32_t counter) noexcept;

  // Lowest counter that may still be accepted. 64-bit so that accepting the
  // top counter 2^32 - 1 moves it to 2^32 instead of wrapping back to 0.
  std::uint64_t base() const noexcept { return base_; }

 private:
  void advance() noexcept;

  std::array<std::uint8_t, kMaxSlots> slots_{};
  std::uint8_t length_;
  std::uint8_t head_ = 0;
  std::uint64_t base_ = 1;
};

}  // namespace vesk::crypto::anti_replay
