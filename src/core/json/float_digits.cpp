#include "core/json/float_digits.h"

#include <array>
#include <bit>

namespace velmor::json {

namespace {

// The interval of decimals that read back to the float is scaled by a power
// of ten and its bounds are computed with 64-bit fixed-point multipliers of
// 5^q and 5^-q; digits are then removed while both bounds still differ.
constexpr int kMantissaBits = 23;
constexpr int kBias = 127;
constexpr int kPow5InvBits = 59;
constexpr int kPow5Bits = 61;

// Bits of 5^e (e >= 0), as ceil(log2(5^e)), and 1 for e == 0.
constexpr int pow5_bits(int e) { return static_cast<int>((static_cast<std::uint32_t>(e) * 1217359u) >> 19) + 1; }
// floor(log10(2^e)) and floor(log10(5^e)) for e >= 0.
constexpr std::uint32_t log10_pow2(int e) { return (static_cast<std::uint32_t>(e) * 78913u) >> 18; }
constexpr std::uint32_t log10_pow5(int e) { return (static_cast<std::uint32_t>(e) * 732923u) >> 20; }

constexpr unsigned __int128 pow5(int e) {
  unsigned __int128 p = 1;
  for (int i = 0; i < e; ++i) p *= 5;
  return p;
}

// floor(5^i / 2^(bits(5^i) - kPow5Bits)): the top kPow5Bits bits of 5^i.
constexpr std::array<std::uint64_t, 48> kPow5Split = [] {
  std::array<std::uint64_t, 48> t{};
  for (int i = 0; i < 48; ++i) {
    const int shift = pow5_bits(i) - kPow5Bits;
    const unsigned __int128 p = pow5(i);
    t[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(shift >= 0 ? p >> shift : p << -shift);
  }
  return t;
}();

// floor(2^(bits(5^q) - 1 + kPow5InvBits) / 5^q) + 1, by long division.
constexpr std::array<std::uint64_t, 32> kPow5InvSplit = [] {
  std::array<std::uint64_t, 32> t{};
  for (int q = 0; q < 32; ++q) {
    const unsigned __int128 divisor = pow5(q);
    const int bits = pow5_bits(q) - 1 + kPow5InvBits;
    unsigned __int128 remainder = 1;
    std::uint64_t quotient = 0;
    for (int b = 0; b < bits; ++b) {
      remainder <<= 1;
      quotient <<= 1;
      if (remainder >= divisor) {
        remainder -= divisor;
        quotient |= 1;
      }
    }
    t[static_cast<std::size_t>(q)] = quotient + 1;
  }
  return t;
}();

// (m * factor) >> shift, for shift > 32.
std::uint32_t mul_shift(std::uint32_t m, std::uint64_t factor, int shift) {
  const std::uint64_t low = static_cast<std::uint64_t>(m) * static_cast<std::uint32_t>(factor);
  const std::uint64_t high = static_cast<std::uint64_t>(m) * static_cast<std::uint32_t>(factor >> 32);
  return static_cast<std::uint32_t>(((low >> 32) + high) >> (shift - 32));
}

std::uint32_t mul_pow5_inv_div_pow2(std::uint32_t m, std::uint32_t q, int j) {
  return mul_shift(m, kPow5InvSplit[q], j);
}

std::uint32_t mul_pow5_div_pow2(std::uint32_t m, std::uint32_t i, int j) { return mul_shift(m, kPow5Split[i], j); }

bool multiple_of_pow5(std::uint32_t value, std::uint32_t p) {
  std::uint32_t count = 0;
  while (value % 5 == 0) {
    value /= 5;
    ++count;
  }
  return count >= p;
}

bool multiple_of_pow2(std::uint32_t value, std::uint32_t p) { return (value & ((1u << p) - 1)) == 0; }

}  // namespace

ShortestDecimal shortest_f32(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t ieee_mantissa = bits & ((1u << kMantissaBits) - 1);
  const std::uint32_t ieee_exponent = (bits >> kMantissaBits) & 0xFFu;

  int e2;
  std::uint32_t m2;
  if (ieee_exponent == 0) {
    e2 = 1 - kBias - kMantissaBits - 2;
    m2 = ieee_mantissa;
  } else {
    e2 = static_cast<int>(ieee_exponent) - kBias - kMantissaBits - 2;
    m2 = (1u << kMantissaBits) | ieee_mantissa;
  }
  // Reading rounds half to even: an even mantissa owns its interval's bounds.
  const bool accept_bounds = (m2 & 1) == 0;

  // The value and its interval's bounds, times 4.
  const std::uint32_t mv = 4 * m2;
  const std::uint32_t mp = 4 * m2 + 2;
  const std::uint32_t mm_shift = ieee_mantissa != 0 || ieee_exponent <= 1;
  const std::uint32_t mm = 4 * m2 - 1 - mm_shift;

  std::uint32_t vr, vp, vm;
  int e10;
  bool vm_trailing_zeros = false;
  bool vr_trailing_zeros = false;
  std::uint32_t last_removed = 0;
  if (e2 >= 0) {
    const std::uint32_t q = log10_pow2(e2);
    e10 = static_cast<int>(q);
    const int k = kPow5InvBits + pow5_bits(static_cast<int>(q)) - 1;
    const int i = -e2 + static_cast<int>(q) + k;
    vr = mul_pow5_inv_div_pow2(mv, q, i);
    vp = mul_pow5_inv_div_pow2(mp, q, i);
    vm = mul_pow5_inv_div_pow2(mm, q, i);
    if (q != 0 && (vp - 1) / 10 <= vm / 10) {
      const int l = kPow5InvBits + pow5_bits(static_cast<int>(q - 1)) - 1;
      last_removed = mul_pow5_inv_div_pow2(mv, q - 1, -e2 + static_cast<int>(q) - 1 + l) % 10;
    }
    if (q <= 9) {
      // At most one of mp, mv and mm is a multiple of 5.
      if (mv % 5 == 0) {
        vr_trailing_zeros = multiple_of_pow5(mv, q);
      } else if (accept_bounds) {
        vm_trailing_zeros = multiple_of_pow5(mm, q);
      } else {
        vp -= multiple_of_pow5(mp, q);
      }
    }
  } else {
    const std::uint32_t q = log10_pow5(-e2);
    e10 = static_cast<int>(q) + e2;
    const int i = -e2 - static_cast<int>(q);
    const int k = pow5_bits(i) - kPow5Bits;
    int j = static_cast<int>(q) - k;
    vr = mul_pow5_div_pow2(mv, static_cast<std::uint32_t>(i), j);
    vp = mul_pow5_div_pow2(mp, static_cast<std::uint32_t>(i), j);
    vm = mul_pow5_div_pow2(mm, static_cast<std::uint32_t>(i), j);
    if (q != 0 && (vp - 1) / 10 <= vm / 10) {
      j = static_cast<int>(q) - 1 - (pow5_bits(i + 1) - kPow5Bits);
      last_removed = mul_pow5_div_pow2(mv, static_cast<std::uint32_t>(i + 1), j) % 10;
    }
    if (q <= 1) {
      vr_trailing_zeros = true;
      if (accept_bounds) {
        vm_trailing_zeros = mm_shift == 1;
      } else {
        --vp;
      }
    } else if (q < 31) {
      vr_trailing_zeros = multiple_of_pow2(mv, q - 1);
    }
  }

  int removed = 0;
  // Drops the last digit of the value and of both bounds.
  const auto drop_digit = [&] {
    last_removed = vr % 10;
    vr /= 10;
    vp /= 10;
    vm /= 10;
    ++removed;
  };
  std::uint32_t output;
  if (vm_trailing_zeros || vr_trailing_zeros) {
    // Rare: a bound or the value itself is an exact decimal at this scale.
    while (vp / 10 > vm / 10) {
      vm_trailing_zeros &= vm % 10 == 0;
      vr_trailing_zeros &= last_removed == 0;
      drop_digit();
    }
    if (vm_trailing_zeros) {
      while (vm % 10 == 0) {
        vr_trailing_zeros &= last_removed == 0;
        drop_digit();
      }
    }
    // Exactly half way: round to an even last digit.
    if (vr_trailing_zeros && last_removed == 5 && vr % 2 == 0) last_removed = 4;
    output = vr + ((vr == vm && (!accept_bounds || !vm_trailing_zeros)) || last_removed >= 5);
  } else {
    while (vp / 10 > vm / 10) drop_digit();
    output = vr + (vr == vm || last_removed >= 5);
  }
  int exponent = e10 + removed;
  while (output % 10 == 0) {
    output /= 10;
    ++exponent;
  }
  return ShortestDecimal{output, exponent};
}

}  // namespace velmor::json
