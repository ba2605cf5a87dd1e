/*
 * Reads RFC 3339 text into a DateTime and writes it back. Parsing moves a Cursor through the text
 * in one pass, returning at the first mismatch, and mostly leaves range checks until the whole
 * syntax has been accepted. A second of 60 then goes through the day-number conversions, which
 * shift the local time to UTC to see whether a leap second may fall there. Formatting is a
 * separate path that does no range checks of its own.
 */
#include "core/time/rfc3339.h"

#include <cstdio>

namespace velmor::time {

namespace {

std::string could_not_parse(std::string_view component) {
  return "the '" + std::string(component) + "' component could not be parsed";
}

std::string not_in_range(std::string_view component) { return std::string(component) + " was not in range"; }

constexpr std::string_view kBadLiteral = "a character literal was not valid";

// Position in the text being parsed. digits() and literal() move it only when they succeed, so a
// failed try can be followed by another; peek() and advance() do not check the end, so at_end()
// must come first.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // Exactly `count` ASCII digits, or nothing is consumed.
  bool digits(int count, int& value) {
    if (pos_ + count > text_.size()) return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    value = v;
    return true;
  }

  bool literal(char expected) {
    if (at_end() || text_[pos_] != expected) return false;
    ++pos_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last: 2024-02-29 is in year 2023.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 gives y = -1, era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01, so
  // that date yields 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing: doe 1460 is the 29 February closing the fourth year,
  // and (1460 - 1) / 365 gives 3, where a plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0: doy 306 gives mp 10, which becomes January, day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// A second of 60 is a leap second only at 23:59:60 UTC on the last day of a month.
bool is_leap_second_instant(const DateTime& v) {
  const std::int64_t local_minutes = static_cast<std::int64_t>(v.hour) * 60 + v.minute;
  // East is positive, so subtracting gives UTC: 2017-01-01T08:59:60+09:00 is 539 - 540 = -1, which
  // the loop below turns into 1439 on 31 December.
  std::int64_t utc_minutes = local_minutes - v.offset_seconds / 60;
  std::int64_t day = days_from_civil(v.year, v.month, v.day);
  while (utc_minutes < 0) {
    utc_minutes += 1440;
    --day;
  }
  while (utc_minutes >= 1440) {
    utc_minutes -= 1440;
    ++day;
  }
  if (utc_minutes != 23 * 60 + 59) return false;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(day, y, m, d);
  return d == days_in_month(static_cast<std::int32_t>(y), static_cast<std::uint8_t>(m));
}

}  // namespace

bool is_leap_year(std::int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::uint8_t days_in_month(std::int32_t year, std::uint8_t month) {
  static constexpr std::uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year)) return std::unexpected(could_not_parse("year"));
  if (!c.literal('-')) return std::unexpected(std::string(kBadLiteral));
  // Month 00 fails here as unparsable, while 13 passes and is reported as out of range further
  // down.
  if (!c.digits(2, month) || month == 0) return std::unexpected(could_not_parse("month"));
  if (!c.literal('-')) return std::unexpected(std::string(kBadLiteral));
  if (!c.digits(2, day)) return std::unexpected(could_not_parse("day"));
  if (c.at_end()) return std::unexpected(could_not_parse("separator"));
  c.advance();  // any one character separates the date from the time
  if (!c.digits(2, hour)) return std::unexpected(could_not_parse("hour"));
  if (!c.literal(':')) return std::unexpected(std::string(kBadLiteral));
  if (!c.digits(2, minute)) return std::unexpected(could_not_parse("minute"));
  if (!c.literal(':')) return std::unexpected(std::string(kBadLiteral));
  if (!c.digits(2, second)) return std::unexpected(could_not_parse("second"));

  std::uint32_t nanos = 0;
  if (c.literal('.')) {
    int digit = 0;
    if (!c.digits(1, digit)) return std::unexpected(could_not_parse("subsecond"));
    int taken = 1;
    nanos = static_cast<std::uint32_t>(digit);
    // Digits past the ninth are consumed but dropped, so the value is cut, not rounded; fewer are
    // scaled up, `.5` becoming 500'000'000.
    while (c.digits(1, digit)) {
      if (taken < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(digit);
        ++taken;
      }
    }
    for (; taken < 9; ++taken) nanos *= 10;
  }

  std::int32_t offset = 0;
  if (c.at_end()) return std::unexpected(could_not_parse("offset hour"));
  const char sign = c.peek();
  if (sign == 'Z' || sign == 'z') {
    c.advance();
  } else if (sign == '+' || sign == '-') {
    c.advance();
    int offset_hour = 0, offset_minute = 0;
    if (!c.digits(2, offset_hour) || offset_hour > 23) return std::unexpected(could_not_parse("offset hour"));
    if (!c.literal(':')) return std::unexpected(std::string(kBadLiteral));
    if (!c.digits(2, offset_minute)) return std::unexpected(could_not_parse("offset minute"));
    if (offset_minute > 59) return std::unexpected(not_in_range("offset minute"));
    offset = offset_hour * 3600 + offset_minute * 60;
    if (sign == '-') offset = -offset;
  } else {
    return std::unexpected(could_not_parse("offset hour"));
  }
  if (!c.at_end()) return std::unexpected(std::string("unexpected trailing characters; the end of input was expected"));

  // Month goes first because days_in_month gives 0 for an invalid one, which would blame the day
  // instead.
  if (month > 12) return std::unexpected(not_in_range("month"));
  if (day == 0 || day > days_in_month(year, static_cast<std::uint8_t>(month))) {
    return std::unexpected(not_in_range("day"));
  }
  if (hour > 23) return std::unexpected(not_in_range("hour"));
  if (minute > 59) return std::unexpected(not_in_range("minute"));
  if (second > 60) return std::unexpected(not_in_range("second"));

  DateTime value;
  value.year = year;
  value.month = static_cast<std::uint8_t>(month);
  value.day = static_cast<std::uint8_t>(day);
  value.hour = static_cast<std::uint8_t>(hour);
  value.minute = static_cast<std::uint8_t>(minute);
  value.second = static_cast<std::uint8_t>(second);
  value.nanosecond = nanos;
  value.offset_seconds = offset;
  // The check needs the date, time and offset already filled in. The stored 59.999999999 replaces
  // any fraction that was read.
  if (second == 60) {
    if (!is_leap_second_instant(value)) return std::unexpected(not_in_range("second"));
    value.second = 59;
    value.nanosecond = 999'999'999;
  }
  return value;
}

void append_rfc3339(std::string& out, const DateTime& v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(v.year),
                        static_cast<unsigned>(v.month), static_cast<unsigned>(v.day), static_cast<unsigned>(v.hour),
                        static_cast<unsigned>(v.minute), static_cast<unsigned>(v.second));
  out.append(buf, static_cast<std::size_t>(n));
  if (v.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros: 5'000'000 becomes `.005000000`, then `.005`.
    // A non-zero value guarantees that the trimming stops at a digit.
    n = std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(v.nanosecond));
    std::string_view fraction(buf, static_cast<std::size_t>(n));
    while (fraction.back() == '0') fraction.remove_suffix(1);
    out += fraction;
  }
  if (v.offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  // Splitting the magnitude keeps the sign out of both parts: -19800 gives 5 and 30, written
  // `-05:30`.
  const int magnitude = v.offset_seconds < 0 ? -v.offset_seconds : v.offset_seconds;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", v.offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                    (magnitude % 3600) / 60);
  out.append(buf, static_cast<std::size_t>(n));
}

std::string format_rfc3339(const DateTime& value) {
  std::string out;
  append_rfc3339(out, value);
  return out;
}

}  // namespace velmor::time
