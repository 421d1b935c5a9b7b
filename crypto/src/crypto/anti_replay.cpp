#include "crypto/anti_replay.hpp"

namespace vesk::crypto::anti_replay {

AntiReplay::AntiReplay(std::size_t slots) noexcept
    : length_(static_cast<std::uint8_t>(slots < kMaxSlots ? slots : kMaxSlots)) {}

// The ring wraps by comparison rather than %: the window is checked for
// every voice frame, and a division would cost more than the rest of it.
void AntiReplay::advance() noexcept {
  slots_[head_] = 0;
  ++base_;
  head_ = static_cast<std::uint8_t>(head_ + 1 == length_ ? 0 : head_ + 1);
}

bool AntiReplay::is_replay(std::uint32_t counter) noexcept {
  const std::uint64_t c = counter;
  if (c < base_) return true;
  std::uint64_t i = c - base_;
  if (i >= length_) {
    if (i >= 2u * length_) {
      slots_.fill(0);
      head_ = 0;
      base_ = c + 1;
      return false;
    }
    while (i > static_cast<std::uint64_t>(length_) - 1) {
      advance();
      --i;
    }
  }
  std::size_t index = head_ + static_cast<std::size_t>(i);  // i < length_, so one wrap at most
  if (index >= length_) index -= length_;
  auto& slot = slots_[index];
  const bool seen = slot != 0;
  slot = 1;
  while (slots_[head_] != 0) advance();
  return seen;
}

}  // namespace vesk::crypto::anti_replay
