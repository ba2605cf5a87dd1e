#include "core/json/float_digits.h"

#include <array>
#include <bit>
#include <cstddef>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

namespace {

void shortest_f32_each(const float* values, std::size_t count, ShortestDecimal* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const float magnitude = std::bit_cast<float>(std::bit_cast<std::uint32_t>(values[i]) & 0x7FFFFFFFu);
    out[i] = magnitude > 0.0f && magnitude <= 0x1.fffffep127f ? shortest_f32(magnitude) : ShortestDecimal{0, 0};
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The computation of shortest_f32 above for eight floats at once, lane by
// lane the same integer steps; only the loop that drops trailing zeros runs
// until no lane has one left. 64 x 32-bit products are taken as two 32 x
// 32-bit products per lane pair.

// Unsigned a <= b, lane by lane.
__attribute__((target("avx2"))) inline __m256i less_equal_u32(__m256i a, __m256i b) {
  return _mm256_cmpeq_epi32(_mm256_min_epu32(a, b), a);
}

// x / 10 for every 32-bit lane: x * 0xCCCCCCCD >> 35 with 64-bit products.
__attribute__((target("avx2"))) inline __m256i divide_by_ten(__m256i x) {
  const __m256i magic = _mm256_set1_epi32(static_cast<int>(0xCCCCCCCDu));
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, magic), 35);
  const __m256i odd = _mm256_slli_epi64(_mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), magic), 35), 32);
  return _mm256_blend_epi32(even, odd, 0xAA);
}

// round_to_odd(g, cp) for four lanes: g as four 64-bit values, cp in the
// low half of four 64-bit lanes; the 32-bit result in the low half.
__attribute__((target("avx2"))) inline __m256i round_to_odd4(__m256i g, __m256i cp) {
  const __m256i low = _mm256_mul_epu32(g, cp);
  const __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(g, 32), cp);
  const __m256i t = _mm256_add_epi64(high, _mm256_srli_epi64(low, 32));  // p >> 32
  const __m256i integer = _mm256_srli_epi64(t, 32);
  const __m256i fraction = _mm256_and_si256(t, _mm256_set1_epi64x(0xFFFFFFFF));
  const __m256i inexact = _mm256_andnot_si256(_mm256_cmpeq_epi64(fraction, _mm256_setzero_si256()), _mm256_set1_epi64x(1));
  return _mm256_or_si256(integer, inexact);
}

// round_to_odd for eight lanes, g split in its lanes 0-3 and 4-7.
__attribute__((target("avx2"))) inline __m256i round_to_odd8(__m256i g_low, __m256i g_high, __m256i cp) {
  const __m256i low = round_to_odd4(g_low, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(cp)));
  const __m256i high = round_to_odd4(g_high, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(cp, 1)));
  // The low halves of the eight 64-bit lanes, in order.
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i a = _mm256_permutevar8x32_epi32(low, pick);
  const __m256i b = _mm256_permutevar8x32_epi32(high, pick);
  return _mm256_permute2x128_si256(a, b, 0x20);
}

__attribute__((target("avx2"))) void shortest_f32_avx2(const float* values, std::size_t count, ShortestDecimal* out) {
  const __m256i one = _mm256_set1_epi32(1);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i bits = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)),
                                          _mm256_set1_epi32(0x7FFFFFFF));
    const __m256i mantissa = _mm256_and_si256(bits, _mm256_set1_epi32((1 << kMantissaBits) - 1));
    const __m256i exponent = _mm256_srli_epi32(bits, kMantissaBits);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i subnormal = _mm256_cmpeq_epi32(exponent, zero);
    const __m256i c = _mm256_or_si256(mantissa, _mm256_andnot_si256(subnormal, _mm256_set1_epi32(1 << kMantissaBits)));
    const __m256i odd = _mm256_and_si256(c, one);
    const __m256i lower_closer =
        _mm256_and_si256(_mm256_cmpeq_epi32(mantissa, zero), _mm256_cmpgt_epi32(exponent, one));  // all ones
    const __m256i closer_bit = _mm256_and_si256(lower_closer, one);
    const __m256i index = _mm256_or_si256(exponent, _mm256_slli_epi32(closer_bit, 8));
    // The Scaling entries: g at word 0 (of two), k and h at int 2 and 3 (of four).
    const int* base = reinterpret_cast<const int*>(kScaling.data());
    const __m256i slot = _mm256_slli_epi32(index, 2);
    const __m256i k = _mm256_i32gather_epi32(base + 2, slot, 4);
    const __m256i h = _mm256_i32gather_epi32(base + 3, slot, 4);
    const auto* g_base = reinterpret_cast<const long long*>(kScaling.data());
    const __m256i g_slot = _mm256_slli_epi32(index, 1);
    const __m256i g_low = _mm256_i32gather_epi64(g_base, _mm256_castsi256_si128(g_slot), 8);
    const __m256i g_high = _mm256_i32gather_epi64(g_base, _mm256_extracti128_si256(g_slot, 1), 8);

    const __m256i cb = _mm256_slli_epi32(c, 2);
    const __m256i cbl = _mm256_add_epi32(_mm256_sub_epi32(cb, _mm256_set1_epi32(2)), closer_bit);
    const __m256i cbr = _mm256_add_epi32(cb, _mm256_set1_epi32(2));
    const __m256i vb = round_to_odd8(g_low, g_high, _mm256_sllv_epi32(cb, h));
    const __m256i lower = _mm256_add_epi32(round_to_odd8(g_low, g_high, _mm256_sllv_epi32(cbl, h)), odd);
    const __m256i upper = _mm256_sub_epi32(round_to_odd8(g_low, g_high, _mm256_sllv_epi32(cbr, h)), odd);

    const __m256i sv = _mm256_srli_epi32(vb, 2);
    const __m256i sp = divide_by_ten(sv);
    const __m256i sp40 = _mm256_mullo_epi32(sp, _mm256_set1_epi32(40));
    const __m256i up_inside = less_equal_u32(lower, sp40);
    const __m256i wp_inside = less_equal_u32(_mm256_add_epi32(sp40, _mm256_set1_epi32(40)), upper);
    const __m256i at_least_ten = _mm256_xor_si256(less_equal_u32(sv, _mm256_set1_epi32(9)), _mm256_set1_epi32(-1));
    const __m256i shorter = _mm256_and_si256(at_least_ten, _mm256_xor_si256(up_inside, wp_inside));
    const __m256i s4 = _mm256_slli_epi32(sv, 2);
    const __m256i u_inside = less_equal_u32(lower, s4);
    const __m256i w_inside = less_equal_u32(_mm256_add_epi32(s4, _mm256_set1_epi32(4)), upper);
    const __m256i mid = _mm256_add_epi32(s4, _mm256_set1_epi32(2));
    const __m256i above_mid = _mm256_xor_si256(less_equal_u32(vb, mid), _mm256_set1_epi32(-1));
    const __m256i at_mid = _mm256_cmpeq_epi32(vb, mid);
    const __m256i s_odd = _mm256_cmpeq_epi32(_mm256_and_si256(sv, one), one);
    const __m256i round_up = _mm256_or_si256(above_mid, _mm256_and_si256(at_mid, s_odd));
    const __m256i one_inside = _mm256_xor_si256(u_inside, w_inside);
    const __m256i take_w =
        _mm256_or_si256(_mm256_and_si256(one_inside, w_inside), _mm256_andnot_si256(one_inside, round_up));
    const __m256i short_digits = _mm256_sub_epi32(sp, wp_inside);  // wp_inside is 0 or -1
    const __m256i long_digits = _mm256_sub_epi32(sv, take_w);
    __m256i digits = _mm256_blendv_epi8(long_digits, short_digits, shorter);
    __m256i exp10 = _mm256_sub_epi32(k, shorter);
    // Trailing zeros: x is a multiple of ten exactly when x * (1/5 mod 2^32)
    // rotated right by one is at most (2^32 - 1) / 10; zero lanes (values
    // that are not positive finite numbers) are left alone.
    for (;;) {
      const __m256i product = _mm256_mullo_epi32(digits, _mm256_set1_epi32(static_cast<int>(0xCCCCCCCDu)));
      const __m256i rotated = _mm256_or_si256(_mm256_srli_epi32(product, 1), _mm256_slli_epi32(product, 31));
      const __m256i multiple = _mm256_andnot_si256(_mm256_cmpeq_epi32(digits, zero),
                                                   less_equal_u32(rotated, _mm256_set1_epi32(0x19999999)));
      if (_mm256_testz_si256(multiple, multiple)) break;
      digits = _mm256_blendv_epi8(digits, divide_by_ten(digits), multiple);
      exp10 = _mm256_sub_epi32(exp10, multiple);
    }
    // Lanes of zero, infinities and NaN answer {0, 0}, as shortest_f32_each.
    const __m256i finite_positive = _mm256_andnot_si256(
        _mm256_or_si256(_mm256_cmpeq_epi32(bits, zero), _mm256_cmpeq_epi32(exponent, _mm256_set1_epi32(0xFF))),
        _mm256_set1_epi32(-1));
    digits = _mm256_and_si256(digits, finite_positive);
    exp10 = _mm256_and_si256(exp10, finite_positive);
    const __m256i first = _mm256_unpacklo_epi32(digits, exp10);   // pairs 0, 1 | 4, 5
    const __m256i second = _mm256_unpackhi_epi32(digits, exp10);  // pairs 2, 3 | 6, 7
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute2x128_si256(first, second, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 4), _mm256_permute2x128_si256(first, second, 0x31));
  }
  shortest_f32_each(values + i, count - i, out + i);
}
#endif

using ManyFn = void (*)(const float*, std::size_t, ShortestDecimal*);

ManyFn pick_many() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return shortest_f32_avx2;
#endif
  return shortest_f32_each;
}

}  // namespace

void shortest_f32_many(const float* values, std::size_t count, ShortestDecimal* out) {
  static const ManyFn many = pick_many();
  many(values, count, out);
}

void shortest_f32_many_portable(const float* values, std::size_t count, ShortestDecimal* out) {
  shortest_f32_each(values, count, out);
}

}  // namespace velmor::json
