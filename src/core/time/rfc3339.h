#pragma once
// RFC 3339 date-times as the hub protocol and the provider APIs write them:
// a calendar date, a time of day and a UTC offset that is kept, not folded
// away. Reading reports the first problem met with a fixed text; writing
// produces the canonical form (Z for a zero offset, fractions only when
// non-zero, without trailing zeros).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmor::time {

struct DateTime {
  std::int32_t year = 1970;  // 0..9999
  std::uint8_t month = 1;    // 1..12
  std::uint8_t day = 1;      // 1..31, valid for the month
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;        // 0..59; a leap second reads as 59.999999999
  std::uint32_t nanosecond = 0;   // 0..999'999'999
  std::int32_t offset_seconds = 0;  // east of UTC is positive

  bool operator==(const DateTime&) const = default;
};

bool is_leap_year(std::int32_t year);
std::uint8_t days_in_month(std::int32_t year, std::uint8_t month);

// Reads the whole text; the error is the message of the first failure.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

std::string format_rfc3339(const DateTime& value);
void append_rfc3339(std::string& out, const DateTime& value);

}  // namespace velmor::time
