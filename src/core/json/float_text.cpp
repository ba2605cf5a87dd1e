#include "core/json/float_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "core/json/decimal_digits.h"
#include "core/json/float_digits.h"
#include "core/json/float_list_text.h"
#include "core/panic.h"

namespace velmor::json {

namespace {

// Room a value's text is written into: the longest text (a sign, 17 digits,
// a point and up to five leading zeros or an exponent of "e+308": under 32
// bytes) plus the fixed-size copies below, which may write past its end.
constexpr std::size_t kRoom = 64;
// Digit buffers hold the digits and room for those fixed-size copies to read.
constexpr std::size_t kDigitsRoom = 48;
constexpr std::size_t kCopy = 32;

// Writes a finite non-zero value, given as its sign, its shortest digits
// (no trailing zeros) and the decimal exponent of the first of them, laid out
// by the rules of the header into `w` (kRoom bytes); returns the end. Copies
// are of a fixed size, so they compile to a few vector moves, and only the
// wanted part is kept.
char* layout(char* w, bool negative, const char* digits, std::size_t count, int exponent, int low, int high,
             bool plus_sign) {
  if (negative) *w++ = '-';
  if (exponent >= low && exponent <= high) {
    if (exponent >= 0) {
      const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
      std::memcpy(w, digits, kCopy);
      if (count <= int_digits) {
        w += count;
        std::memset(w, '0', kCopy);
        w += int_digits - count;
        *w++ = '.';
        *w++ = '0';
      } else {
        w += int_digits;
        *w++ = '.';
        std::memcpy(w, digits + int_digits, kCopy);
        w += count - int_digits;
      }
    } else {
      *w++ = '0';
      *w++ = '.';
      std::memset(w, '0', 8);
      w += -exponent - 1;
      std::memcpy(w, digits, kCopy);
      w += count;
    }
    return w;
  }
  *w++ = digits[0];
  if (count > 1) {
    *w++ = '.';
    std::memcpy(w, digits + 1, kCopy);
    w += count - 1;
  }
  *w++ = 'e';
  if (exponent < 0) {
    *w++ = '-';
  } else if (plus_sign) {
    *w++ = '+';
  }
  const unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  return std::to_chars(w, w + 3, magnitude).ptr;
}

// The digits of a double from the std::to_chars scientific text
// [-]d[.ddd]e(+|-)XX[X], then laid out.
char* write_shortest(char* w, double v, int low, int high, bool plus_sign) {
  char chars[kRoom];
  const auto result = std::to_chars(chars, chars + sizeof chars, v, std::chars_format::scientific);
  if (result.ec != std::errc()) panic("float text does not fit its buffer");
  const char* p = chars;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(result.ptr - p)));
  if (e == nullptr || e == p || result.ptr - e < 3) panic("scientific float text without exponent");
  char digits[kDigitsRoom];
  digits[0] = p[0];
  std::size_t count = 1;
  if (e - p > 1) {
    count = static_cast<std::size_t>(e - p - 2) + 1;
    if (count > 17) panic("float text has more digits than any shortest form");
    std::memcpy(digits + 1, p + 2, count - 1);
  }
  int exponent = 0;
  for (const char* q = e + 2; q < result.ptr; ++q) exponent = exponent * 10 + (*q - '0');
  if (e[1] == '-') exponent = -exponent;
  return layout(w, negative, digits, count, exponent, low, high, plus_sign);
}

// The digits of a float's shortest digits (below 10^9) into `out` with one
// eight-byte store and at most one more (on a little-endian machine);
// returns their count.
std::size_t write_digits(char* out, std::uint32_t v) {
  if constexpr (std::endian::native != std::endian::little) {
    // The lanes below are stored assuming the lowest byte comes first.
    return static_cast<std::size_t>(std::to_chars(out, out + 16, v).ptr - out);
  }
  std::size_t count = 8;
  std::uint64_t digits;
  if (v >= 100000000) {
    *out++ = static_cast<char>('0' + v / 100000000);
    digits = eight_digits(v % 100000000);
    count = 9;
  } else {
    // Shift out the leading zeros (v is not zero, so a digit remains).
    digits = eight_digits(v);
    const int zeros = std::countr_zero(digits) / 8;
    digits >>= 8 * zeros;
    count -= static_cast<std::size_t>(zeros);
  }
  digits += 0x3030303030303030ULL;
  std::memcpy(out, &digits, sizeof digits);
  return count;
}

// The number of decimal digits of v, 0 < v < 10^9.
int digit_count(std::uint32_t v) {
  return 1 + (v >= 10) + (v >= 100) + (v >= 1000) + (v >= 10000) + (v >= 100000) + (v >= 1000000) +
         (v >= 10000000) + (v >= 100000000);
}

// The output text of a finite non-zero float (window [-6, 12], "+" on a
// positive exponent), given the shortest digits of its magnitude, written
// into `w` (kRoom bytes); returns the end. The
// digits are written where they stand in the text, not into a buffer copied
// afterwards: a wide copy read straight back from narrower stores stalls,
// and every element of a stored embedding comes here.
char* write_f32_decimal(char* w, float v, ShortestDecimal decimal) {
  // Signs of embedding values are a coin toss: no branch on them.
  *w = '-';
  w += std::signbit(v) ? 1 : 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (decimal.digits < 100000000) {
      // Up to eight digits with a fraction in the plain window: the text of
      // nearly every embedding value, laid out by fixed-size stores with no
      // branch on where the point goes (for embedding values that is a coin
      // toss between "0.0d", "0.d" and "d.d", and a mispredicted branch
      // costs about as much as the digits).
      const std::uint64_t values = eight_digits(decimal.digits);  // leading zeros in the low bytes
      const int zeros = std::countr_zero(values) / 8;
      const int count = 8 - zeros;
      const int exponent = decimal.exponent + count - 1;  // of the first digit
      if (exponent >= -6 && exponent < count - 1) {
        // The digits, the first in the lowest byte (the bytes past them
        // read '0' and are written past the end).
        const std::uint64_t text = (values >> (8 * zeros)) + 0x3030303030303030ULL;
        // Below 1: "0." then -exponent - 1 zeros then the digits. Otherwise
        // the first exponent + 1 digits, the point, the rest. Selected with
        // masks, as compilers turn plain selections back into branches.
        const int below = exponent >> 31;          // all ones below 1
        const int lead = -exponent & below;        // zeros before the digits, counting the one before the point
        const int whole = (exponent & ~below) + 1; // characters before the point
        const std::uint64_t head = (text & ~static_cast<std::uint64_t>(static_cast<std::int64_t>(below))) |
                                   (std::uint64_t{'0'} & static_cast<std::uint64_t>(static_cast<std::int64_t>(below)));
        const std::uint64_t tail = text >> (8 * (whole & ~below));
        std::memcpy(w, &head, sizeof head);
        w[whole] = '.';
        std::memcpy(w + whole + 1, "00000000", 8);
        std::memcpy(w + 1 + (lead > whole ? lead : whole), &tail, sizeof tail);
        return w + count + lead + 1;
      }
    }
  }
  const int count = digit_count(decimal.digits);
  const int exponent = decimal.exponent + count - 1;  // of the first digit
  if (exponent < 0 && exponent >= -6) {
    std::memcpy(w, "0.000000", 8);
    w += 2 + (-exponent - 1);
    return w + write_digits(w, decimal.digits);
  }
  if (exponent >= 0 && exponent <= 12) {
    const int int_digits = exponent + 1;
    if (count <= int_digits) {
      w += write_digits(w, decimal.digits);
      std::memset(w, '0', 16);
      w += int_digits - count;
      *w++ = '.';
      *w++ = '0';
      return w;
    }
    // Written one place on, then the integral digits moved back over the
    // place of the point.
    write_digits(w + 1, decimal.digits);
    for (int k = 0; k < int_digits; ++k) w[k] = w[k + 1];
    w[int_digits] = '.';
    return w + count + 1;
  }
  write_digits(w + 1, decimal.digits);
  w[0] = w[1];
  if (count > 1) {
    w[1] = '.';
    w += count + 1;
  } else {
    w += 1;
  }
  *w++ = 'e';
  *w++ = exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;  // at most 45
  if (magnitude >= 10) *w++ = static_cast<char>('0' + magnitude / 10);
  *w++ = static_cast<char>('0' + magnitude % 10);
  return w;
}

char* write_f32_output(char* w, float v) { return write_f32_decimal(w, v, shortest_f32(std::fabs(v))); }

template <class F>
void append_shortest(std::string& out, F v, int low, int high, bool plus_sign) {
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // Written in place after the text already there; the length comes from the
  // end written, not from the size handed over (libstdc++ 12 hands over the
  // grown capacity there when it reallocates).
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + kRoom, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(write_shortest(p + at, v, low, high, plus_sign) - p);
  });
}

}  // namespace

void append_float_output(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  append_shortest(out, v, -5, 15, true);
}

void append_float_output(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + kRoom, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(write_f32_output(p + at, v) - p);
  });
}

void append_float_output_list(std::string& out, std::span<const float> values) {
  // The longest 32-bit output text is 17 bytes ("-0.00000123456789"), and
  // the comma before it makes 18; kRoom past the last covers its copies.
  constexpr std::size_t kLongestF32 = 17;
  if (values.empty()) return;
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + values.size() * (kLongestF32 + 1) + kRoom, [&](char* p, std::size_t) {
    char* w = p + at;
    // The shortest digits of a run of values at once (several per step
    // where the CPU allows), then their texts.
    constexpr std::size_t kRun = 64;
    ShortestDecimal decimals[kRun];
    for (std::size_t from = 0; from < values.size(); from += kRun) {
      const std::size_t run = std::min(kRun, values.size() - from);
      shortest_f32_many(values.data() + from, run, decimals);
      for (std::size_t j = 0; j < run; ++j) {
        if (from + j != 0) *w++ = ',';
        const float v = values[from + j];
        if (!std::isfinite(v)) {
          std::memcpy(w, "null", 4);
          w += 4;
        } else if (v == 0) {
          const bool negative = std::signbit(v);
          std::memcpy(w, negative ? "-0.0" : "0.0", negative ? 4 : 3);
          w += negative ? 4 : 3;
        } else {
          w = write_f32_decimal(w, v, decimals[j]);
        }
      }
    }
    return static_cast<std::size_t>(w - p);
  });
}

void append_float_message(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  append_shortest(out, v, -5, 15, false);
}

}  // namespace velmor::json
