#pragma once
// UTC instants and signed time spans for token validity checks.
//
// UtcTime covers the years -262144 to 262143 (proleptic Gregorian), whole
// seconds since the Unix epoch plus nanoseconds. Claims times outside that
// range are refused when read, so the difference of two instants always fits
// and the validity arithmetic cannot overflow, whatever a token carries.
//
// TimeSpan is a signed number of seconds with a nanosecond part 0..999999999
// (the span -1.5 s is {-2, 500000000}); spans compare as (seconds, nanos).
// Its display is the ISO 8601 duration counted in seconds only: "PT90S",
// "-PT1.5S", and "P0D" for zero.
// Plain values, any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace weft_common::token {

struct TimeSpan {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999999999, added to seconds

  static constexpr TimeSpan from_seconds(std::int64_t s) { return TimeSpan{s, 0}; }
  std::string to_string() const;
  friend auto operator<=>(const TimeSpan&, const TimeSpan&) = default;
};

class UtcTime {
 public:
  static constexpr std::int64_t kMinSeconds = -8334632937600;  // -262144-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSeconds = 8210298412799;   // 262143-12-31T23:59:59Z

  // nullopt when outside the range above or nanos > 999999999.
  static std::optional<UtcTime> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  // The system clock's current time.
  static UtcTime now();

  std::int64_t seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }

  // this - other; cannot overflow within the range.
  TimeSpan operator-(const UtcTime& other) const;

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;

 private:
  UtcTime(std::int64_t s, std::uint32_t n) : seconds_(s), nanos_(n) {}
  std::int64_t seconds_;
  std::uint32_t nanos_;
};

}  // namespace weft_common::token
