/*
 * Implements the span display and the UtcTime constructors and difference. Each keeps the
 * nanosecond part within 0..999999999 by borrowing a second when it would go negative.
 */
#include "token/time.hpp"

#include <chrono>

namespace weft_common::token {

std::string TimeSpan::to_string() const {
  if (seconds == 0 && nanos == 0) return "P0D";
  // Magnitude in unsigned arithmetic, so that even INT64_MIN prints.
  std::string out;
  std::uint64_t secs;
  std::uint32_t frac;
  if (seconds < 0) {
    out = "-";
    // {-2, 500000000} gives secs 1 and frac 500000000, printing -PT1.5S; {-3, 0} gives secs 2 plus
    // 1, printing -PT3S.
    secs = static_cast<std::uint64_t>(-(seconds + 1));  // |seconds| - 1
    if (nanos == 0) {
      secs += 1;
      frac = 0;
    } else {
      frac = 1000000000 - nanos;
    }
  } else {
    secs = static_cast<std::uint64_t>(seconds);
    frac = nanos;
  }
  out += "PT" + std::to_string(secs);
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Pads to nine digits, then drops trailing zeros: 5 ns print .000000005 and 500000000 ns print
    // .5.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "S";
}

std::optional<UtcTime> UtcTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos > 999999999) return std::nullopt;
  return UtcTime(seconds, nanos);
}

UtcTime UtcTime::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t s = ns / 1000000000;
  // Division truncates toward zero, so an instant before the epoch moves down one second: -1.5 s
  // becomes {-2, 500000000}.
  std::int64_t n = ns % 1000000000;
  if (n < 0) {
    n += 1000000000;
    s -= 1;
  }
  return UtcTime(s, static_cast<std::uint32_t>(n));
}

TimeSpan UtcTime::operator-(const UtcTime& other) const {
  std::int64_t s = seconds_ - other.seconds_;
  std::int64_t n = static_cast<std::int64_t>(nanos_) - other.nanos_;
  if (n < 0) {
    n += 1000000000;
    s -= 1;
  }
  return TimeSpan{s, static_cast<std::uint32_t>(n)};
}

}  // namespace weft_common::token
