// The one-pass number reader against the shared value reader: wherever it
// decides a token, the double (to the bit) and the end must be those of the
// reader's value; where it declines, the reader decides. Embeddings are
// stored from these doubles, so one wrong bit is a wrong stored value.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json/quick_number.h"
#include "core/json/reader.h"

namespace velmor::json {
namespace {

// What a command reader takes the value as: integers through their 64-bit
// form, floats as they are. Empty when the reader refuses the token or it is
// an integer beyond both forms.
std::optional<std::pair<double, std::size_t>> reference(std::string_view text) {
  Reader reader(text);
  auto value = reader.parse_value(0);
  if (!value || reader.saw_wide_integer()) return std::nullopt;
  switch (value->kind()) {
    case Kind::U64: return std::pair{static_cast<double>(value->as_u64()), reader.pos()};
    case Kind::I64: return std::pair{static_cast<double>(value->as_i64()), reader.pos()};
    case Kind::F64: return std::pair{value->as_f64(), reader.pos()};
    default: return std::nullopt;
  }
}

// Returns whether the quick reader took the token; fails the test where it
// took it differently from the reader.
// The token is read twice: alone at the end of its text, and inside an
// embedding list, where the reader may look well before and past the token
// (the common shapes are read with wide loads that need the room). Both
// must agree with the reader, and take or decline the token alike.
bool agrees(const std::string& token) {
  // A delimiter after the token, as in an embedding list.
  const std::string text = token + ",";
  const std::string before = "[0.125, -0.25, 0.5, 1.0, 2.0, ";
  const std::string inside = before + token + ", 0.3455841839313507, -1.3031572103500366, 7, 1e-5]";
  const auto quick = read_quick_number(text, 0);
  auto quick_followed = read_quick_number(inside, before.size());
  if (quick_followed) quick_followed->end -= before.size();
  EXPECT_EQ(quick.has_value(), quick_followed.has_value()) << token << ": taken only where followed by more";
  if (!quick && !quick_followed) return false;
  const auto expected = reference(token);
  for (const auto& taken : {quick, quick_followed}) {
    if (!taken) continue;
    if (!expected) {
      ADD_FAILURE() << token << ": taken as " << taken->value << " but the reader refuses it";
      continue;
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(taken->value), std::bit_cast<std::uint64_t>(expected->first))
        << token << ": " << taken->value << " vs " << expected->first;
    EXPECT_EQ(taken->end, expected->second) << token;
  }
  return true;
}

TEST(JsonQuickNumber, EdgeTokensReadAsTheReaderReadsThem) {
  const char* const taken[] = {
      "0", "-0", "0.0", "-0.0", "0e5", "-0E-5", "1", "-1", "7e0", "1E22", "1e-22", "1.5", "-2.5e+3",
      "9007199254740992", "9007199254740993", "-9007199254740993", "9007199254740992e-22",
      "9223372036854775807", "-9223372036854775808", "-9223372036854775807", "9999999999999999999",
      "0.30000000000000004", "0.1", "0.000001", "1e23", "1e-23", "123456789012345678e5", "4.9406564584124654e-30",
      "1.7976931348623157e300", "0.3455841839313507", "-1.3031572103500366", "0.00000000000000000000000000001",
      // Exactly or nearly halfway between two doubles, where rounding twice
      // would go wrong.
      "9007199254740993e0", "9007199254740993.0", "4503599627370496.5", "4503599627370496.501",
      "-9007199254740995e-27", "9007199254740993e27", "1.000000000000000111", "1.000000000000000222"};
  for (const char* token : taken) EXPECT_TRUE(agrees(token)) << token << " was declined";
  // Declined: grammar faults, integers beyond both forms or past 19 digits,
  // more digits than fit, extreme exponents. The reader decides these.
  const char* const declined[] = {
      "-", "01", "-01", "1.", "1.e5", ".5", "1e", "1e+", "-e5", "+1", "12345678901234567890",
      "-9223372036854775809", "18446744073709551615", "0.12345678901234567890", "1.00000000000000000000",
      "1e99999", "1e-400"};
  for (const char* token : declined) EXPECT_FALSE(agrees(token)) << token << " was taken";
}

TEST(JsonQuickNumber, RandomTokensReadAsTheReaderReadsThem) {
  std::mt19937_64 rng(38);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> exponent(-330, 310);
  std::uniform_int_distribution<int> length(1, 21);
  char buffer[64];
  for (int i = 0; i < 200000; ++i) {
    // Embedding-like values as JSON writers give them (16 or 17 digits):
    // the quick road must take every one, or it is no road at all.
    const double f = static_cast<double>(normal(rng)) * std::ldexp(1.0, static_cast<int>(rng() % 40) - 20);
    for (const char* format : {"%.17g", "%.16g"}) {
      std::snprintf(buffer, sizeof buffer, format, f);
      EXPECT_TRUE(agrees(buffer)) << buffer << " was declined";
    }
    // Any double, and decimals of random length and exponent.
    std::vector<std::string> tokens;
    std::snprintf(buffer, sizeof buffer, "%.17g", std::bit_cast<double>(rng()));
    if (std::string_view(buffer).find_first_of("ni") == std::string_view::npos) tokens.emplace_back(buffer);
    std::string digits = (rng() & 1) != 0 ? "-" : "";
    const int n = length(rng);
    for (int d = 0; d < n; ++d) digits.push_back(static_cast<char>('0' + (d == 0 ? 1 + rng() % 9 : rng() % 10)));
    tokens.push_back(digits);
    if (n > 1) tokens.push_back(digits.substr(0, digits.size() - n + 1) + "." + digits.substr(digits.size() - n + 1));
    tokens.push_back(digits + "e" + std::to_string(exponent(rng) / 10));
    tokens.push_back(digits + "e" + std::to_string(exponent(rng)));
    for (const std::string& token : tokens) agrees(token);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(JsonQuickNumber, HalfwayDecimalsAndTheirNeighboursRoundAsTheReaderRounds) {
  // n / 2^j with n odd and 54 bits wide lies exactly halfway between two
  // doubles; written as (n * 5^j)e-j it has at most 19 digits. Its decimal
  // neighbours lie a hair either side. A product that only approximates the
  // quotient must not decide these by the approximation.
  std::mt19937_64 rng(3801);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t n = (std::uint64_t{1} << 53) | (rng() & ((std::uint64_t{1} << 53) - 1)) | 1;
    for (int j = 1; j <= 3; ++j) {
      std::uint64_t scaled = n;
      for (int k = 0; k < j; ++k) scaled *= 5;
      for (std::uint64_t d : {scaled - 1, scaled, scaled + 1}) {
        const std::string digits = std::to_string(d);
        agrees(digits + "e-" + std::to_string(j));
        agrees(digits.substr(0, digits.size() - static_cast<std::size_t>(j)) + "." +
               digits.substr(digits.size() - static_cast<std::size_t>(j)));
        agrees("-" + digits + "e" + std::to_string(j));
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(JsonQuickNumber, PlainDecimalsNearHalfwayRoundAsTheReaderRounds) {
  // The shape embedding values come in (0.ddd or d.ddd, no exponent) with 18
  // significant digits, as near the midpoint of two doubles as that allows:
  // a hair either side of half way, where an approximate product is least
  // sure of its rounding.
  std::mt19937_64 rng(3802);
  std::uniform_real_distribution<double> unit(0.001, 9.9);
  char buffer[64];
  int taken = 0;
  for (int i = 0; i < 100000; ++i) {
    const double d = unit(rng);
    const long double midpoint = (static_cast<long double>(d) + std::nextafter(d, 10.0)) / 2;
    for (const char* format : {"%.18Lf", "%.17Lf", "%.16Lf"}) {
      std::snprintf(buffer, sizeof buffer, format, midpoint);
      std::string token(buffer);
      if (token.size() > 20) token.resize(20);
      taken += agrees(token) ? 1 : 0;
      taken += agrees("-" + token) ? 1 : 0;
    }
    if (::testing::Test::HasFailure()) return;
  }
  // Nearly all of them are decided here rather than by the reader.
  EXPECT_GT(taken, 500000);
}

}  // namespace
}  // namespace velmor::json
