#pragma once
// Decimal digits of integers several at a time: eight digits come out of a
// few multiplications in one 64-bit word and go into the text with one
// store, where a digit-at-a-time loop spends a division or two per pair.
// Answers carry several integers each (versions, microsecond timestamps of
// sixteen digits), and the shortest float digits are written the same way.

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmor::json {

// The eight decimal digits of v < 10^8 (leading zeros included) as eight
// byte values 0-9, the first digit in the lowest byte: v is split in two
// halves of four digits, each into two pairs, each into two digits, all
// lanes at once with multiply-shift divisions exact over their ranges.
inline std::uint64_t eight_digits(std::uint32_t v) {
  const std::uint64_t halves = v + (0x100000000ULL - 10000) * ((v * 0x68DB8BBULL) >> 40);
  const std::uint64_t pairs = halves + (0x10000 - 100) * (((halves * 0x147B) >> 19) & 0x7F0000007FULL);
  const std::uint64_t digits = pairs + (0x100 - 10) * (((pairs * 0x67) >> 10) & 0xF000F000F000FULL);
  // The steps above leave the last digit lowest.
  return std::byteswap(digits);
}

// The longest decimal text of a 64-bit unsigned integer.
inline constexpr std::size_t kLongestU64 = 20;

namespace detail {

// The digits of 0 < v < 10^8 without leading zeros, stored as one word of
// eight bytes at `out`; returns the end of the digits.
inline char* write_leading_digits(char* out, std::uint32_t v) {
  std::uint64_t digits = eight_digits(v);
  const int zeros = std::countr_zero(digits) / 8;
  digits >>= 8 * zeros;
  digits += 0x3030303030303030ULL;
  std::memcpy(out, &digits, sizeof digits);
  return out + (8 - zeros);
}

// All eight digits of v < 10^8, leading zeros included.
inline char* write_eight_digits(char* out, std::uint32_t v) {
  const std::uint64_t digits = eight_digits(v) + 0x3030303030303030ULL;
  std::memcpy(out, &digits, sizeof digits);
  return out + 8;
}

}  // namespace detail

// Writes the decimal text of v at `out` and returns where it ends. `out` must
// have room for kLongestU64 bytes whatever v is: the digits are stored eight
// at a time, and a store may reach past the last digit (never past those 20
// bytes).
inline char* write_decimal(char* out, std::uint64_t v) {
  if constexpr (std::endian::native != std::endian::little) {
    // The lanes of eight_digits are stored assuming the lowest byte first.
    return std::to_chars(out, out + kLongestU64, v).ptr;
  }
  constexpr std::uint64_t kEight = 100000000;
  if (v < kEight) {
    if (v == 0) {
      *out = '0';
      return out + 1;
    }
    return detail::write_leading_digits(out, static_cast<std::uint32_t>(v));
  }
  if (v < kEight * kEight) {
    out = detail::write_leading_digits(out, static_cast<std::uint32_t>(v / kEight));
    return detail::write_eight_digits(out, static_cast<std::uint32_t>(v % kEight));
  }
  // At most four leading digits (2^64 < 1845 * 10^16), then sixteen.
  const std::uint64_t low = v % (kEight * kEight);
  out = detail::write_leading_digits(out, static_cast<std::uint32_t>(v / (kEight * kEight)));
  out = detail::write_eight_digits(out, static_cast<std::uint32_t>(low / kEight));
  return detail::write_eight_digits(out, static_cast<std::uint32_t>(low % kEight));
}

}  // namespace velmor::json
