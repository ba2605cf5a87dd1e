#include "core/json/quick_number.h"

#include <array>
#include <bit>
#include <cfenv>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::json {

namespace {

constexpr bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// 10^0 .. 10^22: every one is exact in a double.
constexpr std::array<double, 23> kExactPowers = [] {
  std::array<double, 23> t{};
  double p = 1.0;
  for (double& v : t) {
    v = p;
    p *= 10.0;
  }
  return t;
}();

constexpr std::uint64_t kExactMantissa = std::uint64_t{1} << 53;
// More significant digits than this may not fit 64 bits.
constexpr int kMaxDigits = 19;
// Exponents written beyond this are left to the ordinary reader.
constexpr int kMaxWrittenExponent = 9999;

#if defined(__x86_64__) && defined(__GNUC__)
// Whether SSE arithmetic rounds to nearest (MXCSR rounding control 0) with
// subnormals kept (no flush-to-zero or denormals-are-zero).
bool double_rounds_to_nearest() { return (__builtin_ia32_stmxcsr() & 0xE040u) == 0; }
#else
bool double_rounds_to_nearest() { return std::fegetround() == FE_TONEAREST; }
#endif

#if defined(__x86_64__) && defined(__GNUC__)
static_assert(std::numeric_limits<long double>::digits == 64, "long double is the x87 extended format");

// 10^0 .. 10^27 in the x87 extended format: 5^27 < 2^63, so every one is
// exact in its 64-bit significand.
constexpr std::array<long double, 28> kExtendedPowers = [] {
  std::array<long double, 28> t{};
  long double p = 1.0L;
  for (long double& v : t) {
    v = p;
    p *= 10.0L;
  }
  return t;
}();

// Whether x87 arithmetic rounds to nearest (rounding control 0) and to at
// least the 53 bits of a double (precision control 2 or 3): the state every
// x86-64 ABI leaves it in, checked rather than assumed.
bool x87_precision_holds() {
  std::uint16_t control = 0;
  __asm__("fnstcw %0" : "=m"(control));
  return ((control >> 8) & 3) >= 2 && ((control >> 10) & 3) == 0;
}

// mantissa * 10^exponent, |exponent| <= 27, correctly rounded to a double.
// Both operands are exact in the extended format, so one operation rounds the
// exact value once to 64 (or 53) bits; rounding that to a double again gives
// the correct rounding of the exact value unless the first result lies
// exactly halfway between two doubles (its low 11 significand bits are
// 10000000000), where nothing is decided here.
std::optional<double> scaled_in_extended(std::uint64_t mantissa, int exponent) {
  const long double m = static_cast<long double>(mantissa);
  const long double scaled = exponent < 0 ? m / kExtendedPowers[static_cast<std::size_t>(-exponent)]
                                          : m * kExtendedPowers[static_cast<std::size_t>(exponent)];
  std::uint64_t significand;
  std::memcpy(&significand, &scaled, sizeof significand);
  if ((significand & 0x7FF) == 0x400) return std::nullopt;
  return static_cast<double>(scaled);
}
#endif

// Powers of ten for the product road below: 10^e = (t + f) * 2^b with t in
// [2^63, 2^64) and 0 <= f < 1 (t is rounded down). The range covers every
// literal of up to 19 digits whose value is a normal double of moderate
// size; others take the roads after it.
constexpr int kMinProductExponent = -50;  // 5^50 < 2^117: the division below stays in 128 bits
constexpr int kMaxProductExponent = 38;

struct ScaledPow10 {
  std::uint64_t t;
  int b;
};

constexpr int significant_bits(unsigned __int128 v) {
  int bits = 0;
  for (; v != 0; v >>= 1) ++bits;
  return bits;
}

constexpr ScaledPow10 scaled_pow10(int e) {
  unsigned __int128 p5 = 1;
  for (int i = 0; i < (e < 0 ? -e : e); ++i) p5 *= 5;
  const int w = significant_bits(p5);
  if (e >= 0) {
    // 10^e = 5^e * 2^e, its top 64 bits kept.
    const unsigned __int128 t = w <= 64 ? p5 << (64 - w) : p5 >> (w - 64);
    return {static_cast<std::uint64_t>(t), e + w - 64};
  }
  // 10^-n = 2^-n / 5^n = floor(2^(63 + w) / 5^n) * 2^(-n - 63 - w) plus a
  // fraction of a unit; the quotient lies in (2^63, 2^64) as 5^n lies in
  // (2^(w - 1), 2^w).
  unsigned __int128 remainder = 1;
  unsigned __int128 quotient = 0;
  for (int i = 0; i < 63 + w; ++i) {
    remainder <<= 1;
    quotient <<= 1;
    if (remainder >= p5) {
      remainder -= p5;
      quotient |= 1;
    }
  }
  return {static_cast<std::uint64_t>(quotient), e - 63 - w};
}

constexpr std::array<ScaledPow10, kMaxProductExponent - kMinProductExponent + 1> kScaledPow10 = [] {
  std::array<ScaledPow10, kMaxProductExponent - kMinProductExponent + 1> table{};
  for (int e = kMinProductExponent; e <= kMaxProductExponent; ++e) {
    table[static_cast<std::size_t>(e - kMinProductExponent)] = scaled_pow10(e);
  }
  return table;
}();

static_assert(kScaledPow10[-kMinProductExponent].t == std::uint64_t{1} << 63 && kScaledPow10[-kMinProductExponent].b == -63);
static_assert(kScaledPow10[-kMinProductExponent + 1].t == std::uint64_t{10} << 60);

// mantissa * 10^exponent (mantissa > 0) correctly rounded to a double by one
// 64 x 64-bit product of the normalised mantissa with the rounded-down power
// of ten. The product P falls short of the exact scaled value by less than
// 2^64 (the mantissa times t's lost fraction), out of a value of at least
// 2^126; the 53 bits of a double lie in the top 53 or 54 of P's 128, so
// below them lie 74 or 75 bits, the top 10 or 11 of them in P's high word.
// Only when those bits stand one unit of the high word below half way, or
// at exactly half way with a zero low word, can the shortfall decide the
// rounding; those (about one in a thousand) are left undecided, and so is a
// result outside the normal doubles: false. (A flag and an out-parameter
// rather than an optional: a double and a flag returned together through
// the stack stall the load that reads them back.)
[[gnu::always_inline]] inline bool scaled_by_product(std::uint64_t mantissa, int exponent, bool negative, double& out) {
  if (exponent < kMinProductExponent || exponent > kMaxProductExponent) return false;
  const ScaledPow10 power = kScaledPow10[static_cast<std::size_t>(exponent - kMinProductExponent)];
  const int shift = std::countl_zero(mantissa);
  const unsigned __int128 product = static_cast<unsigned __int128>(mantissa << shift) * power.t;
  const auto high = static_cast<std::uint64_t>(product >> 64);
  const auto low = static_cast<std::uint64_t>(product);
  const int top = static_cast<int>(high >> 63);  // 1 when P >= 2^127
  const int rest_bits = 10 + top;                 // bits of the high word below the double's 53
  const std::uint64_t rest = high & ((std::uint64_t{1} << rest_bits) - 1);
  const std::uint64_t half = std::uint64_t{1} << (rest_bits - 1);
  if (rest == half - 1 || (rest == half && low == 0)) return false;
  std::uint64_t significand = high >> rest_bits;  // 53 bits, the top one set
  significand += rest >= half ? 1 : 0;
  // value = P * 2^(b - shift), P's top bit at 126 + top.
  int binary_exponent = 126 + top + power.b - shift;
  if (significand >> 53 != 0) {  // rounded up to the next power of two
    significand >>= 1;
    ++binary_exponent;
  }
  if (binary_exponent < -1022 || binary_exponent > 1023) return false;
  const std::uint64_t bits = (static_cast<std::uint64_t>(negative) << 63) |
                             (static_cast<std::uint64_t>(binary_exponent + 1023) << 52) |
                             (significand & ((std::uint64_t{1} << 52) - 1));
  out = std::bit_cast<double>(bits);
  return true;
}

constexpr std::array<std::uint64_t, 9> kPowersOfTen = {1,      10,      100,      1000,     10000,
                                                        100000, 1000000, 10000000, 100000000};

// Whether all eight bytes (loaded little-endian) are ASCII digits.
constexpr bool all_digits(std::uint64_t bytes) {
  return (((bytes + 0x4646464646464646) | (bytes - 0x3030303030303030)) & 0x8080808080808080) == 0;
}

// The value of eight ASCII digits loaded little-endian (the first digit in
// the lowest byte): pairs, then quads, then the whole, each step one
// multiply that adds the higher part times its power of ten.
constexpr std::uint64_t eight_digit_value(std::uint64_t bytes) {
  bytes = ((bytes & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
  bytes = ((bytes & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  return ((bytes & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
}

// Appends the run of digits at s[i] to the mantissa, eight at a time where
// it can. False when the significant digits would pass kMaxDigits.
[[gnu::always_inline]] inline bool take_digits(const char* s, std::size_t n, std::size_t& i, std::uint64_t& mantissa, int& digits) {
  if constexpr (std::endian::native == std::endian::little) {
    while (n - i >= 8 && digits + 8 <= kMaxDigits) {
      std::uint64_t bytes;
      std::memcpy(&bytes, s + i, sizeof bytes);
      if (!all_digits(bytes)) break;
      mantissa = mantissa * 100000000 + eight_digit_value(bytes);
      digits += 8;
      i += 8;
    }
  }
  if constexpr (std::endian::native == std::endian::little) {
    // Fewer than eight digits left: those before the first other byte, in
    // one step (the bytes shifted in below them read as leading zeros).
    if (n - i >= 8) {
      std::uint64_t bytes;
      std::memcpy(&bytes, s + i, sizeof bytes);
      const std::uint64_t others = (bytes + 0x4646464646464646) | (bytes - 0x3030303030303030);
      const std::uint64_t stops = others & 0x8080808080808080;
      const int count = stops == 0 ? 8 : std::countr_zero(stops) / 8;
      if (count < 8 && digits + count <= kMaxDigits) {
        if (count != 0) {
          mantissa = mantissa * kPowersOfTen[static_cast<std::size_t>(count)] +
                     eight_digit_value(bytes << (8 * (8 - count)));
          digits += count;
          i += static_cast<std::size_t>(count);
        }
        return true;
      }
    }
  }
  while (i < n && is_decimal_digit(s[i])) {
    if (++digits > kMaxDigits) return false;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
    ++i;
  }
  return true;
}

#if defined(__SSE2__)
// 10^0 .. 10^19, every power a 64-bit integer holds.
constexpr std::array<std::uint64_t, 20> kWidePowersOfTen = [] {
  std::array<std::uint64_t, 20> t{};
  std::uint64_t p = 1;
  for (std::uint64_t& v : t) {
    v = p;
    p *= 10;
  }
  return t;
}();

// Sixteen zero bytes then sixteen 0xFF: sixteen bytes loaded from offset k
// keep the last k bytes of a sixteen-byte lane.
constexpr unsigned char kKeepLast[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A bit per byte of the sixteen: set where the byte is an ASCII digit.
inline std::uint32_t digit_bits(__m128i bytes) {
  const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  return static_cast<std::uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(9)), offset)));
}

// The common shape of embedding values as JSON writers print them,
// -?(0|[1-9][0-9]{0,6})\.[0-9]+ with at most 19 digits and no exponent,
// read without a branch that depends on the digits: the fraction's length
// from one 32-byte digit mask, its last sixteen digits (as many as it has)
// turned into their value by three multiply-adds over vector lanes, any
// digit before those and the integer part by plain arithmetic. Digit loops
// mispredict on every embedding value, and the scalar eight-digit steps
// queue on the one multiplier, which costs more than the rest together.
// Needs 24 readable bytes before `pos` and 48 from it; declines (false)
// whatever else it meets, for the general road to decide.
[[gnu::always_inline]] inline bool read_plain_decimal(const char* s, std::size_t pos, QuickNumber& out) {
  const char* p = s + pos;
  const bool negative = *p == '-';
  p += negative ? 1 : 0;
  // One digit mask over the 32 bytes from the first digit: the integer
  // part is its first run of ones, the fraction the run after the point.
  const std::uint32_t digit_mask = digit_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) |
                                   (digit_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))) << 16);
  const int whole_len = std::countr_one(digit_mask);
  if (whole_len == 0 || whole_len >= 8 || p[whole_len] != '.' || (p[0] == '0' && whole_len > 1)) return false;
  const char* f = p + whole_len + 1;
  // The shift brings in zeros at the top: bytes not looked at count as
  // non-digits, and a fraction running up to them is longer than any taken
  // here, so it is declined below.
  const int fraction_len = std::countr_one(digit_mask >> (whole_len + 1));
  // No fraction digit is a grammar fault; past 19 digits the integer may
  // not fit, and an exponent is read the general way.
  if (fraction_len == 0 || whole_len + fraction_len > kMaxDigits || f[fraction_len] == 'e' ||
      f[fraction_len] == 'E') {
    return false;
  }
  // The sixteen bytes ending at the last fraction digit, those before the
  // fraction's first digit zeroed; first digit in the lowest lane.
  const int kept = fraction_len < 16 ? fraction_len : 16;
  const __m128i last = _mm_and_si128(
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f + fraction_len - 16)), _mm_set1_epi8('0')),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepLast + kept)));
  // Pairs, quads, then eights of digits, each step a multiply-add of the
  // higher part by its power of ten.
  const __m128i zero = _mm_setzero_si128();
  const __m128i tens = _mm_setr_epi16(10, 1, 10, 1, 10, 1, 10, 1);
  const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(last, zero), tens),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(last, zero), tens));
  const __m128i quads = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
  const __m128i eights =
      _mm_madd_epi16(_mm_packs_epi32(quads, quads), _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
  const auto first_eight = static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights));
  const auto second_eight = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
  const std::uint64_t last_value = std::uint64_t{first_eight} * 100000000 + second_eight;
  // At most two fraction digits stand before those sixteen (19 digits in
  // all, one of them whole); a byte before the fraction counts as none.
  const int before = fraction_len - 16;
  const std::uint64_t seventeenth = static_cast<std::uint64_t>(f[fraction_len - 17] - '0') &
                                    (0 - static_cast<std::uint64_t>(before >= 1));
  const std::uint64_t eighteenth = static_cast<std::uint64_t>(f[fraction_len - 18] - '0') &
                                   (0 - static_cast<std::uint64_t>(before >= 2));
  // Nearly always one whole digit.
  std::uint64_t whole_value = static_cast<std::uint64_t>(p[0] - '0');
  if (whole_len > 1) {
    std::uint64_t whole;
    std::memcpy(&whole, p, sizeof whole);
    whole_value = eight_digit_value(whole << (8 * (8 - whole_len)));
  }
  const std::uint64_t mantissa = whole_value * kWidePowersOfTen[static_cast<std::size_t>(fraction_len)] +
                                 (eighteenth * 10 + seventeenth) * kWidePowersOfTen[16] + last_value;
  out.end = static_cast<std::size_t>(f + fraction_len - s);
  if (mantissa == 0) {
    out.value = negative ? -0.0 : 0.0;
    return true;
  }
  return scaled_by_product(mantissa, -fraction_len, negative, out.value);
}
#endif

}  // namespace

std::optional<QuickNumber> read_quick_number(std::string_view text, std::size_t pos) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = pos;
#if defined(__SSE2__)
  if (i >= 24 && i <= n && n - i >= 48) {
    QuickNumber plain;
    if (read_plain_decimal(s, i, plain)) return plain;
  }
#endif
  const bool negative = i < n && s[i] == '-';
  if (negative) ++i;
  if (i >= n || !is_decimal_digit(s[i])) return std::nullopt;

  // The significant digits as an integer, and the power of ten they are
  // scaled by.
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  if (s[i] == '0') {
    ++i;
    if (i < n && is_decimal_digit(s[i])) return std::nullopt;  // a leading zero: refused by the reader
  } else if (!take_digits(s, n, i, mantissa, digits)) {
    return std::nullopt;
  }

  bool integer = true;
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !is_decimal_digit(s[i])) return std::nullopt;
    integer = false;
    // Zeros before the first significant digit only move the scale.
    if (mantissa == 0) {
      while (i < n && s[i] == '0') {
        if (--exponent < -kMaxWrittenExponent) return std::nullopt;
        ++i;
      }
    }
    const std::size_t fraction_from = i;
    if (!take_digits(s, n, i, mantissa, digits)) return std::nullopt;
    exponent -= static_cast<int>(i - fraction_from);
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    integer = false;
    bool negative_exponent = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      negative_exponent = s[i] == '-';
      ++i;
    }
    if (i >= n || !is_decimal_digit(s[i])) return std::nullopt;
    int written = 0;
    while (i < n && is_decimal_digit(s[i])) {
      written = written * 10 + (s[i] - '0');
      if (written > kMaxWrittenExponent) return std::nullopt;
      ++i;
    }
    exponent += negative_exponent ? -written : written;
  }

  if (integer) {
    // At most 19 digits: the magnitude fits the unsigned form.
    if (!negative) return QuickNumber{static_cast<double>(mantissa), i};
    // "-0" has no integer form: the reader takes it as minus zero.
    if (mantissa == 0) return QuickNumber{-0.0, i};
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (mantissa > kMinMagnitude) return std::nullopt;  // beyond both forms
    if (mantissa == kMinMagnitude) {
      return QuickNumber{static_cast<double>(std::numeric_limits<std::int64_t>::min()), i};
    }
    return QuickNumber{static_cast<double>(-static_cast<std::int64_t>(mantissa)), i};
  }

  if (mantissa == 0) return QuickNumber{negative ? -0.0 : 0.0, i};
  if (double scaled; scaled_by_product(mantissa, exponent, negative, scaled)) return QuickNumber{scaled, i};
  // An exact mantissa scaled by an exact power of ten takes one correctly
  // rounded operation, which is the nearest double to the decimal itself.
  if (mantissa <= kExactMantissa && exponent >= -22 && exponent <= 22 && double_rounds_to_nearest()) {
    const double m = static_cast<double>(mantissa);
    const double magnitude = exponent < 0 ? m / kExactPowers[static_cast<std::size_t>(-exponent)]
                                          : m * kExactPowers[static_cast<std::size_t>(exponent)];
    return QuickNumber{negative ? -magnitude : magnitude, i};
  }
#if defined(__x86_64__) && defined(__GNUC__)
  if (exponent >= -27 && exponent <= 27 && x87_precision_holds()) {
    if (const auto scaled = scaled_in_extended(mantissa, exponent)) return QuickNumber{negative ? -*scaled : *scaled, i};
  }
#endif
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(s + pos, s + i, value);
  if (ec != std::errc() || ptr != s + i) return std::nullopt;
  return QuickNumber{value, i};
}

}  // namespace velmor::json

namespace velmor::json {

QuickListStop read_quick_number_list(std::string_view text, std::size_t pos, std::vector<double>& out) {
  const char* s = text.data();
  const std::size_t n = text.size();
  const auto skip_ws = [&](std::size_t i) {
    while (i < n && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
    return i;
  };
  std::size_t i = pos;
  for (;;) {
    i = skip_ws(i);
    QuickNumber number;
#if defined(__SSE2__)
    if (!(i >= 24 && i <= n && n - i >= 48 && read_plain_decimal(s, i, number)))
#endif
    {
      const auto quick = read_quick_number(text, i);
      if (!quick) return QuickListStop{i, false};
      number = *quick;
    }
    out.push_back(number.value);
    i = skip_ws(number.end);
    if (i >= n || s[i] != ',') return QuickListStop{i, true};
    ++i;
  }
}

}  // namespace velmor::json
