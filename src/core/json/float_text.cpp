#include "core/json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/panic.h"

namespace velmor::json {

namespace {

// Longest text a finite value can take: a sign, 17 digits, a point, and
// either up to five leading zeros or an exponent of "e+308".
constexpr std::size_t kMaxText = 32;

// Writes the shortest digits of a finite non-zero value laid out by the
// rules of the header into `w`, returning the end. `chars` is the
// std::to_chars scientific text: [-]d[.ddd]e(+|-)XX[X].
char* layout(char* w, const char* chars, const char* end, int low, int high, bool plus_sign) {
  const char* p = chars;
  if (*p == '-') {
    *w++ = '-';
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p)));
  if (e == nullptr || e == p || end - e < 3) panic("scientific float text without exponent");
  // The digits without the point: the first, then those after the point.
  char digits[24];
  digits[0] = p[0];
  std::size_t count = 1;
  if (e - p > 1) {
    count = static_cast<std::size_t>(e - p - 2) + 1;
    if (count > sizeof digits) panic("float text has more digits than any shortest form");
    std::memcpy(digits + 1, p + 2, count - 1);
  }
  const bool negative_exponent = e[1] == '-';
  int exponent = 0;
  for (const char* q = e + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent >= low && exponent <= high) {
    if (exponent >= 0) {
      const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
      if (count <= int_digits) {
        std::memcpy(w, digits, count);
        w += count;
        std::memset(w, '0', int_digits - count);
        w += int_digits - count;
        *w++ = '.';
        *w++ = '0';
      } else {
        std::memcpy(w, digits, int_digits);
        w += int_digits;
        *w++ = '.';
        std::memcpy(w, digits + int_digits, count - int_digits);
        w += count - int_digits;
      }
    } else {
      *w++ = '0';
      *w++ = '.';
      const std::size_t zeros = static_cast<std::size_t>(-exponent - 1);
      std::memset(w, '0', zeros);
      w += zeros;
      std::memcpy(w, digits, count);
      w += count;
    }
    return w;
  }
  *w++ = digits[0];
  if (count > 1) {
    *w++ = '.';
    std::memcpy(w, digits + 1, count - 1);
    w += count - 1;
  }
  *w++ = 'e';
  if (negative_exponent) {
    *w++ = '-';
  } else if (plus_sign) {
    *w++ = '+';
  }
  // The exponent's digits as to_chars wrote them, without its leading zero
  // (it always writes at least two).
  const char* exponent_digits = e + 2;
  while (end - exponent_digits > 1 && *exponent_digits == '0') ++exponent_digits;
  const auto length = static_cast<std::size_t>(end - exponent_digits);
  std::memcpy(w, exponent_digits, length);
  return w + length;
}

template <class F>
void append_shortest(std::string& out, F v, int low, int high, bool plus_sign) {
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char chars[kMaxText];
  const auto result = std::to_chars(chars, chars + sizeof chars, v, std::chars_format::scientific);
  if (result.ec != std::errc()) panic("float text does not fit its buffer");
  char text[kMaxText];
  const char* text_end = layout(text, chars, result.ptr, low, high, plus_sign);
  out.append(text, static_cast<std::size_t>(text_end - text));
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
  append_shortest(out, v, -6, 12, true);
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
