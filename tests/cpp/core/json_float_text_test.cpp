// The float texts compared, over many values of every kind, against a plain
// reference layout: the same shortest digits from std::to_chars, placed one
// character at a time by the window and exponent rules. Any difference in a
// single byte of any value is a fault: these texts are stored in records.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json/float_list_text.h"
#include "core/json/float_text.h"

namespace velmor::json {
namespace {

void reference_layout(std::string& out, const char* chars, const char* end, int low, int high, bool plus_sign) {
  const char* p = chars;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  std::string digits;
  while (p < end && *p != 'e') {
    if (*p != '.') digits.push_back(*p);
    ++p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;
  const int count = static_cast<int>(digits.size());
  if (exponent >= low && exponent <= high) {
    if (exponent >= 0) {
      const int int_digits = exponent + 1;
      if (count <= int_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(int_digits - count), '0');
        out += ".0";
      } else {
        out += digits.substr(0, static_cast<std::size_t>(int_digits));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(int_digits));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  out += std::to_string(std::abs(exponent));
}

template <class F>
std::string reference(F v, int low, int high, bool plus_sign) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out;
  reference_layout(out, buf, result.ptr, low, high, plus_sign);
  return out;
}

std::string reference_output(double v) { return std::isfinite(v) ? reference(v, -5, 15, true) : "null"; }
std::string reference_output(float v) { return std::isfinite(v) ? reference(v, -6, 12, true) : "null"; }
std::string reference_message(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return reference(v, -5, 15, false);
}

template <class F>
std::string output_text(F v) {
  std::string out = "[";  // appended after existing text, as in a record
  append_float_output(out, v);
  return out.substr(1);
}

std::string message_text(double v) {
  std::string out;
  append_float_message(out, v);
  return out;
}

template <class F>
std::vector<F> special_values() {
  using limits = std::numeric_limits<F>;
  std::vector<F> values = {limits::min(), limits::max(), limits::lowest(), limits::denorm_min(),
                           limits::epsilon(), limits::infinity(), limits::quiet_NaN(),
                           std::nextafter(limits::min(), F(0)), std::nextafter(limits::max(), F(0))};
  // Powers of ten over the whole range and their neighbours: the window edges
  // and the carries of the shortest digits live here.
  for (int e = limits::min_exponent10 - 20; e <= limits::max_exponent10; ++e) {
    const F p = static_cast<F>(std::pow(10.0L, e));
    values.insert(values.end(), {p, std::nextafter(p, F(0)), std::nextafter(p, limits::infinity()),
                                 static_cast<F>(p * F(9.5)), static_cast<F>(p * F(1.25))});
  }
  // Exact integers, short and as long as the width holds.
  for (std::int64_t i = 1; i < (std::int64_t{1} << 62); i = i * 3 + 1) values.push_back(static_cast<F>(i));
  const std::size_t count = values.size();
  for (std::size_t i = 0; i < count; ++i) values.push_back(-values[i]);
  return values;
}

TEST(JsonFloatText, SpecialValuesMatchTheReference) {
  for (double v : special_values<double>()) {
    EXPECT_EQ(output_text(v), reference_output(v)) << std::bit_cast<std::uint64_t>(v);
    EXPECT_EQ(message_text(v), reference_message(v)) << std::bit_cast<std::uint64_t>(v);
  }
  for (float v : special_values<float>()) {
    EXPECT_EQ(output_text(v), reference_output(v)) << std::bit_cast<std::uint32_t>(v);
  }
}

TEST(JsonFloatText, RandomBitPatternsMatchTheReference) {
  // Uniform bit patterns reach every exponent, subnormals included; uniform
  // values in a few decades cover the plain window the way real data does.
  std::mt19937_64 rng(38);
  std::uniform_real_distribution<double> unit(-4.0, 4.0);
  int mismatches = 0;
  for (int i = 0; i < 300000 && mismatches < 10; ++i) {
    const double d = std::bit_cast<double>(rng());
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    const double near = unit(rng);
    const float near_f = static_cast<float>(near);
    for (double v : {d, near}) {
      if (output_text(v) != reference_output(v) || message_text(v) != reference_message(v)) {
        ++mismatches;
        ADD_FAILURE() << "double bits " << std::bit_cast<std::uint64_t>(v) << ": " << output_text(v) << " / "
                      << message_text(v) << " vs " << reference_output(v) << " / " << reference_message(v);
      }
    }
    for (float v : {f, near_f}) {
      if (output_text(v) != reference_output(v)) {
        ++mismatches;
        ADD_FAILURE() << "float bits " << std::bit_cast<std::uint32_t>(v) << ": " << output_text(v) << " vs "
                      << reference_output(v);
      }
    }
  }
}

// Every decade in and around the plain window of 32-bit values, with short
// and long digit strings: where the point goes ("0.00d", "0.d", "d.d",
// "ddddddd.d") and where the window ends.
TEST(JsonFloatText, EveryDecadeOfTheFloatWindowMatchesTheReference) {
  std::mt19937_64 rng(3803);
  std::uniform_real_distribution<double> unit(1.0, 10.0);
  for (int e = -9; e <= 14; ++e) {
    for (int i = 0; i < 4000; ++i) {
      const double scaled = unit(rng) * std::pow(10.0, e);
      // Also rounded to a few significant digits, for the short texts.
      const double digits = std::pow(10.0, static_cast<double>(1 + i % 8) - 1);
      const double unit_value = scaled / std::pow(10.0, e);
      const double rounded = std::round(unit_value * digits) / digits * std::pow(10.0, e);
      for (double v : {scaled, -scaled, rounded}) {
        const auto f = static_cast<float>(v);
        ASSERT_EQ(output_text(f), reference_output(f)) << std::bit_cast<std::uint32_t>(f);
      }
    }
  }
}

// A list written at once must be byte for byte the values written one by one
// with commas between, after text already in the string, whatever the mix
// of lengths (the room is sized once for the whole list).
TEST(JsonFloatText, ListTextsAreTheValueTextsJoined) {
  std::mt19937_64 rng(38);
  std::normal_distribution<float> normal;
  const std::vector<float> specials = special_values<float>();
  constexpr std::size_t kLengths[] = {0, 1, 2, 7, 128, 1000};
  for (const std::size_t length : kLengths) {
    for (int round = 0; round < 20; ++round) {
      std::vector<float> values;
      for (std::size_t i = 0; i < length; ++i) {
        switch (rng() % 3) {
          case 0: values.push_back(normal(rng)); break;
          case 1: values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng()))); break;
          default: values.push_back(specials[rng() % specials.size()]); break;
        }
      }
      std::string expected = "[x";
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) expected.push_back(',');
        append_float_output(expected, values[i]);
      }
      std::string listed = "[x";
      append_float_output_list(listed, values);
      ASSERT_EQ(listed, expected) << length;
    }
  }
}

// Lists of values with one to nine significant digits, of both signs, in
// every decade from below the plain window to past it: each value of a list
// is laid out by its digit count, sign and decade (the point inside the
// digits, after them with zeros, or after "0." and zeros), and must be the
// reference text.
TEST(JsonFloatText, ListsOfEveryDigitCountAndDecadeMatchTheReference) {
  std::mt19937_64 rng(3807);
  std::uniform_int_distribution<std::uint32_t> leading(1, 9);
  for (int e = -9; e <= 14; ++e) {
    std::vector<float> values;
    for (int digits = 1; digits <= 9; ++digits) {
      for (int i = 0; i < 200; ++i) {
        // A decimal of `digits` digits, the first nonzero, scaled into the decade.
        double mantissa = leading(rng);
        for (int d = 1; d < digits; ++d) mantissa = mantissa * 10 + static_cast<double>(rng() % 10);
        const auto f = static_cast<float>(mantissa * std::pow(10.0, e - digits + 1));
        values.push_back(i % 2 == 0 ? f : -f);
      }
    }
    std::string expected = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) expected.push_back(',');
      expected += reference_output(values[i]);
    }
    std::string listed = "[";
    append_float_output_list(listed, values);
    ASSERT_EQ(listed, expected) << "decade " << e;
  }
}

}  // namespace
}  // namespace velmor::json
