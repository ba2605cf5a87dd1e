#include "core/json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/panic.h"

namespace velmor::json {

namespace {

// Writes the shortest digits of a finite value laid out by the rules of the
// header. `chars` is the std::to_chars scientific text: [-]d[.ddd]e(+|-)XX.
void layout(std::string& out, const char* chars, const char* end, int low, int high, bool plus_sign) {
  const char* p = chars;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int count = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[count++] = *p;
    ++p;
  }
  if (p == end || count == 0) panic("scientific float text without exponent");
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the sign std::to_chars always writes
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent >= low && exponent <= high) {
    if (exponent >= 0) {
      const int int_digits = exponent + 1;
      if (count <= int_digits) {
        out.append(digits, static_cast<std::size_t>(count));
        out.append(static_cast<std::size_t>(int_digits - count), '0');
        out.append(".0");
      } else {
        out.append(digits, static_cast<std::size_t>(int_digits));
        out.push_back('.');
        out.append(digits + int_digits, static_cast<std::size_t>(count - int_digits));
      }
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(count));
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(count - 1));
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  out.append(std::to_string(std::abs(exponent)));
}

template <class F>
void append_shortest(std::string& out, F v, int low, int high, bool plus_sign) {
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (result.ec != std::errc()) panic("float text does not fit its buffer");
  layout(out, buf, result.ptr, low, high, plus_sign);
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
