#include "core/json/float_digits.h"

#include <array>
#include <bit>

namespace velmor::json {

namespace {

// The float is c * 2^q. Its rounding interval (the reals that read back to
// it) is scaled by 10^-k, with k chosen so that the interval is at least one
// and less than ten units wide: then it holds one or two integers, and at
// most one multiple of ten, so the shortest decimal is either that multiple
// of ten or the integer nearest the scaled value. The scaled value and the
// interval's bounds are computed with one 64 x 32-bit product each, rounded
// to odd: an exact product keeps its integer, an inexact one has its lowest
// bit set, which keeps every comparison with an even integer exact.
constexpr int kMantissaBits = 23;
constexpr int kBias = 127;
constexpr int kMinPow10 = -31;  // 10^-k for the largest float exponent
constexpr int kMaxPow10 = 45;   // and for the smallest subnormal exponent

// floor(log10(2^e)), floor(log10(3/4 * 2^e)) and floor(log2(10^e)) for
// |e| well beyond the float range.
constexpr int floor_log10_pow2(int e) { return (e * 1262611) >> 22; }
constexpr int floor_log10_three_quarters_pow2(int e) { return (e * 1262611 - 524031) >> 22; }
constexpr int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }

constexpr unsigned __int128 pow5(int e) {
  unsigned __int128 p = 1;
  for (int i = 0; i < e; ++i) p *= 5;
  return p;
}

constexpr int bit_width128(unsigned __int128 v) {
  int bits = 0;
  while (v != 0) {
    v >>= 1;
    ++bits;
  }
  return bits;
}

// 10^e scaled into [2^63, 2^64) and rounded down, plus one: always a little
// more than the exact value, never equal to it, so a product with it is
// exact in its integer part and has a non-zero fraction.
constexpr unsigned __int128 scaled_pow10_wide(int e) {
  if (e >= 0) {
    const unsigned __int128 p = pow5(e);
    const int bits = bit_width128(p);
    return (bits <= 64 ? p << (64 - bits) : p >> (bits - 64)) + 1;
  }
  // 2^(63 + bits(5^n)) / 5^n by long division; the quotient lies in
  // (2^63, 2^64).
  const unsigned __int128 divisor = pow5(-e);
  const int shifts = 63 + bit_width128(divisor);
  unsigned __int128 remainder = 1;
  unsigned __int128 quotient = 0;
  for (int b = 0; b < shifts; ++b) {
    remainder <<= 1;
    quotient <<= 1;
    if (remainder >= divisor) {
      remainder -= divisor;
      quotient |= 1;
    }
  }
  return quotient + 1;
}

constexpr bool table_fits() {
  for (int e = kMinPow10; e <= kMaxPow10; ++e) {
    const unsigned __int128 g = scaled_pow10_wide(e);
    if (g >> 64 != 0 || g >> 63 == 0) return false;
  }
  return true;
}
static_assert(table_fits());

constexpr std::array<std::uint64_t, kMaxPow10 - kMinPow10 + 1> kPow10 = [] {
  std::array<std::uint64_t, kMaxPow10 - kMinPow10 + 1> t{};
  for (int e = kMinPow10; e <= kMaxPow10; ++e) {
    t[static_cast<std::size_t>(e - kMinPow10)] = static_cast<std::uint64_t>(scaled_pow10_wide(e));
  }
  return t;
}();

// What the scaling needs for one binary exponent, looked up in one load
// rather than computed through a chain of multiplications: k, the shift h
// that puts the scaled value in the integer part of the product, and g for
// 10^-k.
struct Scaling {
  std::uint64_t g;
  int k;
  int h;
};

// Indexed by the float's biased exponent, plus 256 at a power of two whose
// float below is half as far as the one above.
constexpr std::array<Scaling, 512> kScaling = [] {
  std::array<Scaling, 512> t{};
  for (int index = 0; index < 512; ++index) {
    const int biased = index & 0xFF;
    const bool lower_closer = index >= 256;
    const int q = (biased == 0 ? 1 : biased) - kBias - kMantissaBits;
    const int k = lower_closer ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
    const std::size_t slot = static_cast<std::size_t>(index);
    t[slot].k = k;
    t[slot].h = q + floor_log2_pow10(-k) + 1;
    t[slot].g = kPow10[static_cast<std::size_t>(-k - kMinPow10)];
  }
  return t;
}();

// The integer part of g * cp / 2^64, with its lowest bit set when the
// fraction is not zero. The overestimate in g adds less than 2^32 to the
// low 64 bits, so a fraction below 2^-32 counts as none.
inline std::uint32_t round_to_odd(std::uint64_t g, std::uint32_t cp) {
  const unsigned __int128 p = static_cast<unsigned __int128>(g) * cp;
  const auto integer = static_cast<std::uint32_t>(p >> 64);
  const auto fraction_high = static_cast<std::uint32_t>(p >> 32);
  return integer | static_cast<std::uint32_t>(fraction_high != 0);
}

}  // namespace

ShortestDecimal shortest_f32(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t ieee_mantissa = bits & ((1u << kMantissaBits) - 1);
  const std::uint32_t ieee_exponent = (bits >> kMantissaBits) & 0xFFu;

  // The significand c of value = c * 2^q (the exponent is in the table).
  const std::uint32_t c = ieee_exponent == 0 ? ieee_mantissa : (1u << kMantissaBits) | ieee_mantissa;
  // Reading rounds half to even: an even significand owns its interval's
  // bounds, an odd one does not.
  const std::uint32_t odd = c & 1;
  // At a power of two the float below is half as far as the one above.
  const bool lower_closer = ieee_mantissa == 0 && ieee_exponent > 1;
  const Scaling& scaling = kScaling[ieee_exponent | (static_cast<std::uint32_t>(lower_closer) << 8)];
  const int k = scaling.k;
  const int h = scaling.h;  // 1 to 5: cb << h fits 32 bits
  const std::uint64_t g = scaling.g;

  // The value and its interval's bounds, times 4.
  const std::uint32_t cb = 4 * c;
  const std::uint32_t cbl = cb - 2 + static_cast<std::uint32_t>(lower_closer);
  const std::uint32_t cbr = cb + 2;
  const std::uint32_t vb = round_to_odd(g, cb << h);
  const std::uint32_t lower = round_to_odd(g, cbl << h) + odd;
  const std::uint32_t upper = round_to_odd(g, cbr << h) - odd;

  // Both candidates are computed and one is picked without a branch: which
  // one wins is a coin toss for embedding values, and a mispredicted branch
  // costs more than the whole computation.
  const std::uint32_t s = vb / 4;  // the scaled value rounded down
  const std::uint32_t sp = vb / 40;
  // One digit shorter: the two multiples of ten around the value; the
  // interval is too narrow to hold both.
  const bool up_inside = lower <= 40 * sp;
  const bool wp_inside = 40 * sp + 40 <= upper;
  const bool shorter = (s >= 10) & (up_inside != wp_inside);
  // Otherwise the integers around the value: the one inside, and with both
  // inside the nearer, at exactly half way the even one.
  const bool u_inside = lower <= 4 * s;
  const bool w_inside = 4 * s + 4 <= upper;
  const std::uint32_t mid = 4 * s + 2;
  const bool round_up = (vb > mid) | ((vb == mid) & ((s & 1) != 0));
  const std::uint32_t one_inside = u_inside != w_inside;
  const std::uint32_t take_w = (one_inside & w_inside) | (~one_inside & 1u & round_up);
  // All ones when the shorter decimal is taken (selected with masks, as
  // compilers turn the plain selections back into branches).
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(shorter);
  std::uint32_t digits = ((sp + wp_inside) & mask) | ((s + take_w) & ~mask);
  int exponent = k + static_cast<int>(shorter);
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  return ShortestDecimal{digits, exponent};
}

}  // namespace velmor::json
