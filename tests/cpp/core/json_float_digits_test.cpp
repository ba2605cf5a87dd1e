// The shortest digits of a float compared with std::to_chars's shortest
// scientific form over the floats where a digit algorithm goes wrong: every
// power of two and its neighbours (the uneven interval below them), the
// subnormals, the extremes, exact decimals and half-way values, plus a large
// spread of bit patterns. One wrong digit is a changed stored record.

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

#include "core/json/float_digits.h"

namespace velmor::json {
namespace {

// Digits (trailing zeros removed) and exponent of the shortest form.
ShortestDecimal reference(float v) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  EXPECT_EQ(ec, std::errc{});
  std::uint32_t digits = 0;
  int count = 0;
  const char* p = buffer;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') continue;
    digits = digits * 10 + static_cast<std::uint32_t>(*p - '0');
    ++count;
  }
  ++p;
  const bool negative = *p == '-';
  int exponent = 0;
  for (++p; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative) exponent = -exponent;
  exponent -= count - 1;
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  return ShortestDecimal{digits, exponent};
}

// Counts mismatches, reporting the first few. Each value is taken one at a
// time and also in runs (as whole embeddings are written), on the vector
// road where the CPU has one and on the portable one.
int compare(const std::vector<std::uint32_t>& patterns) {
  std::vector<float> values(patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) values[i] = std::bit_cast<float>(patterns[i]);
  std::vector<ShortestDecimal> many(values.size());
  std::vector<ShortestDecimal> portable(values.size());
  shortest_f32_many(values.data(), values.size(), many.data());
  shortest_f32_many_portable(values.data(), values.size(), portable.data());
  int mismatches = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const ShortestDecimal want = reference(values[i]);
    for (const ShortestDecimal got : {shortest_f32(values[i]), many[i], portable[i]}) {
      if (got.digits != want.digits || got.exponent != want.exponent) {
        if (++mismatches <= 5) {
          ADD_FAILURE() << "bits 0x" << std::hex << patterns[i] << std::dec << ": " << got.digits << "e"
                        << got.exponent << " vs " << want.digits << "e" << want.exponent;
        }
      }
    }
  }
  return mismatches;
}

TEST(JsonFloatDigits, EdgeFloatsMatchToChars) {
  std::vector<std::uint32_t> patterns;
  // Powers of two (mantissa 0) at every exponent, with neighbours on both sides.
  for (std::uint32_t e = 0; e < 255; ++e) {
    for (std::int32_t d = -3; d <= 3; ++d) {
      const std::int64_t bits = (std::int64_t{e} << 23) + d;
      if (bits > 0 && bits < 0x7F800000) patterns.push_back(static_cast<std::uint32_t>(bits));
    }
  }
  // The smallest subnormals, the largest subnormals and the smallest normals.
  for (std::uint32_t bits = 1; bits < 20000; ++bits) patterns.push_back(bits);
  for (std::uint32_t bits = 0x007FFFFFu - 20000; bits <= 0x00800000u + 20000; ++bits) patterns.push_back(bits);
  // The largest finite floats.
  for (std::uint32_t bits = 0x7F7FFFFFu - 20000; bits <= 0x7F7FFFFFu; ++bits) patterns.push_back(bits);
  patterns.push_back(std::bit_cast<std::uint32_t>(std::numeric_limits<float>::min()));
  patterns.push_back(std::bit_cast<std::uint32_t>(std::numeric_limits<float>::denorm_min()));
  patterns.push_back(std::bit_cast<std::uint32_t>(std::numeric_limits<float>::max()));
  // Exact small integers and decimals, and the floats half way between
  // neighbouring integers where the float grid is coarser than one.
  for (std::uint32_t i = 1; i <= 100000; ++i) {
    patterns.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(i)));
    patterns.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(i) / 1000.0f));
  }
  for (std::uint32_t i = (1u << 24) - 1000; i <= (1u << 24) + 1000; ++i) {
    patterns.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(i) + 0.5f));
    patterns.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(i) * 2.0f + 1.0f));
  }
  // Powers of ten and their neighbours.
  for (int e = -45; e <= 38; ++e) {
    const std::string text = "1e" + std::to_string(e);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr));
    for (std::uint32_t d = 0; d < 5; ++d) {
      patterns.push_back(bits + d);
      if (bits > d) patterns.push_back(bits - d);
    }
  }
  EXPECT_EQ(compare(patterns), 0);
}

TEST(JsonFloatDigits, SpreadOfBitPatternsMatchesToChars) {
  std::vector<std::uint32_t> patterns;
  // Every 1021st positive finite pattern (about two million), and as many
  // random ones.
  for (std::uint32_t bits = 1; bits < 0x7F800000u; bits += 1021) patterns.push_back(bits);
  std::mt19937 rng(38);
  for (int i = 0; i < 2000000; ++i) {
    const std::uint32_t bits = rng() & 0x7FFFFFFFu;
    if (bits != 0 && bits < 0x7F800000u) patterns.push_back(bits);
  }
  EXPECT_EQ(compare(patterns), 0);
}

// Runs of every length up to a few vector steps, with signs, zeros, the
// infinities and NaN among the numbers: a number's digits are those of its
// magnitude, and the others answer {0, 0}, wherever they stand in the run.
TEST(JsonFloatDigits, RunsWithSignsAndSpecialValuesMatchOneAtATime) {
  std::mt19937 rng(3804);
  std::normal_distribution<float> normal;
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::max()};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (int round = 0; round < 50; ++round) {
      std::vector<float> values(length);
      for (float& v : values) {
        const std::uint32_t pick = rng() % 4;
        v = pick == 0 ? specials[rng() % std::size(specials)]
                      : pick == 1 ? std::bit_cast<float>(static_cast<std::uint32_t>(rng())) : normal(rng);
      }
      std::vector<ShortestDecimal> many(length);
      shortest_f32_many(values.data(), length, many.data());
      for (std::size_t i = 0; i < length; ++i) {
        const float magnitude = std::fabs(values[i]);
        const bool number = std::isfinite(magnitude) && magnitude != 0.0f;
        const ShortestDecimal want = number ? shortest_f32(magnitude) : ShortestDecimal{0, 0};
        ASSERT_EQ(many[i].digits, want.digits) << "bits 0x" << std::hex << std::bit_cast<std::uint32_t>(values[i]);
        ASSERT_EQ(many[i].exponent, want.exponent) << "bits 0x" << std::hex << std::bit_cast<std::uint32_t>(values[i]);
      }
    }
  }
}

}  // namespace
}  // namespace velmor::json
