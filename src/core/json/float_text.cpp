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

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

namespace {

// The text of one list value whatever it is (kRoom bytes at `w`).
inline char* write_f32_list_value(char* w, float v, ShortestDecimal decimal) {
  if (!std::isfinite(v)) {
    std::memcpy(w, "null", 4);
    return w + 4;
  }
  if (v == 0) {
    const bool negative = std::signbit(v);
    std::memcpy(w, negative ? "-0.0" : "0.0", negative ? 4 : 3);
    return w + (negative ? 4 : 3);
  }
  return write_f32_decimal(w, v, decimal);
}

// The texts of a list: the shortest digits of 64 values at a time (several
// per step where the CPU allows), then each value's text.
char* write_f32_list(char* w, std::span<const float> values) {
  constexpr std::size_t kRun = 64;
  ShortestDecimal decimals[kRun];
  for (std::size_t from = 0; from < values.size(); from += kRun) {
    const std::size_t run = std::min(kRun, values.size() - from);
    shortest_f32_many(values.data() + from, run, decimals);
    for (std::size_t j = 0; j < run; ++j) {
      if (from + j != 0) *w++ = ',';
      w = write_f32_list_value(w, values[from + j], decimals[j]);
    }
  }
  return w;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The plain texts of up to eight significant digits whose first digit has a
// decimal exponent in [kShapeLow, kShapeHigh] ("0.000001" to "12345678.0"),
// each laid out by one byte shuffle from a table instead of a few stores
// whose places depend on the digits. The shuffle's source holds the eight
// digits of eight_digits (leading zeros first, so the first significant
// digit is at byte `zeros`), then '0', '.' and '-'.
constexpr int kShapeLow = -6;
constexpr int kShapeHigh = 7;
constexpr int kShapeExponents = kShapeHigh - kShapeLow + 1;
constexpr int kShapeCount = 2 * 8 * kShapeExponents;  // sign, leading zeros, exponent
constexpr int kSourceZero = 8;
constexpr int kSourcePoint = 9;
constexpr int kSourceMinus = 10;

struct TextShapes {
  alignas(16) unsigned char shuffle[kShapeCount][16];
  unsigned char length[kShapeCount];
};

constexpr int shape_index(bool negative, int zeros, int exponent) {
  return ((negative ? 8 : 0) + zeros) * kShapeExponents + (exponent - kShapeLow);
}

constexpr TextShapes make_text_shapes() {
  TextShapes shapes{};
  for (int negative = 0; negative < 2; ++negative) {
    for (int zeros = 0; zeros < 8; ++zeros) {
      for (int exponent = kShapeLow; exponent <= kShapeHigh; ++exponent) {
        const int index = shape_index(negative != 0, zeros, exponent);
        unsigned char* out = shapes.shuffle[index];
        int n = 0;
        auto put = [&](int source) { out[n++] = static_cast<unsigned char>(source); };
        const int count = 8 - zeros;
        if (negative != 0) put(kSourceMinus);
        if (exponent < 0) {
          put(kSourceZero);
          put(kSourcePoint);
          for (int z = 0; z < -exponent - 1; ++z) put(kSourceZero);
          for (int k = 0; k < count; ++k) put(zeros + k);
        } else {
          const int whole = exponent + 1;
          for (int k = 0; k < whole; ++k) put(k < count ? zeros + k : kSourceZero);
          put(kSourcePoint);
          if (count <= whole) put(kSourceZero);
          for (int k = whole; k < count; ++k) put(zeros + k);
        }
        shapes.length[index] = static_cast<unsigned char>(n);
        for (int k = n; k < 16; ++k) out[k] = 0x80;  // a zero byte, overwritten by what follows
      }
    }
  }
  return shapes;
}

constexpr TextShapes kTextShapes = make_text_shapes();
// The longest shape ("-0.00000dddddddd") fills the sixteen bytes.
static_assert(kTextShapes.length[0] <= 16 && kTextShapes.length[kShapeCount - 1] <= 16);

// eight_digits of four values at once (each below 10^8), by the same
// splits in the lanes: into halves of four digits (64-bit lanes), pairs
// (32-bit lanes) and digits (16-bit lanes), then each word's bytes reversed.
__attribute__((target("avx2"))) inline __m256i eight_digits4(__m128i v) {
  const __m256i wide = _mm256_cvtepu32_epi64(v);
  const __m256i high = _mm256_srli_epi64(_mm256_mul_epu32(wide, _mm256_set1_epi64x(0x68DB8BB)), 40);
  const __m256i low = _mm256_sub_epi64(wide, _mm256_mul_epu32(high, _mm256_set1_epi64x(10000)));
  const __m256i halves = _mm256_or_si256(low, _mm256_slli_epi64(high, 32));
  const __m256i hundreds = _mm256_srli_epi32(_mm256_mullo_epi32(halves, _mm256_set1_epi32(0x147B)), 19);
  const __m256i pairs = _mm256_add_epi32(halves, _mm256_mullo_epi32(hundreds, _mm256_set1_epi32(0x10000 - 100)));
  const __m256i tens = _mm256_srli_epi16(_mm256_mullo_epi16(pairs, _mm256_set1_epi16(0x67)), 10);
  const __m256i digits = _mm256_add_epi16(pairs, _mm256_mullo_epi16(tens, _mm256_set1_epi16(0x100 - 10)));
  const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                           7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  return _mm256_shuffle_epi8(digits, reverse);
}

// The text of one value, its eight digits given (eight_digits of its
// shortest digits when they are fewer than nine).
__attribute__((target("avx2"))) inline char* write_f32_shaped(char* w, float v, ShortestDecimal decimal,
                                                              std::uint64_t digits) {
  // Zero, NaN and the infinities come with no digits; nine digits or an
  // exponent outside the shapes take the general writer.
  if (decimal.digits - 1u < 99999999u) {
    const int zeros = std::countr_zero(digits) / 8;
    const int exponent = decimal.exponent + 7 - zeros;  // of the first digit
    if (static_cast<unsigned>(exponent - kShapeLow) < static_cast<unsigned>(kShapeExponents)) {
      const int index = shape_index(std::signbit(v), zeros, exponent);
      const __m128i source =
          _mm_set_epi64x(std::int64_t{'0'} | std::int64_t{'.'} << 8 | std::int64_t{'-'} << 16,
                         static_cast<std::int64_t>(digits + 0x3030303030303030ULL));
      const __m128i text =
          _mm_shuffle_epi8(source, _mm_load_si128(reinterpret_cast<const __m128i*>(kTextShapes.shuffle[index])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), text);
      return w + kTextShapes.length[index];
    }
  }
  return write_f32_list_value(w, v, decimal);
}

// write_f32_list with each text shaped, the eight digits of a run's values
// computed four at a time first.
__attribute__((target("avx2"))) char* write_f32_list_avx2(char* w, std::span<const float> values) {
  constexpr std::size_t kRun = 64;
  ShortestDecimal decimals[kRun];
  alignas(32) std::uint64_t digits[kRun];
  static_assert(sizeof(ShortestDecimal) == 8);
  for (std::size_t from = 0; from < values.size(); from += kRun) {
    const std::size_t run = std::min(kRun, values.size() - from);
    shortest_f32_many(values.data() + from, run, decimals);
    for (std::size_t j = run; j % 4 != 0; ++j) decimals[j] = ShortestDecimal{0, 0};
    for (std::size_t j = 0; j < run; j += 4) {
      // The digits fields of four decimals (their even 32-bit words).
      const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(decimals + j));
      const __m256i picked = _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
      _mm256_store_si256(reinterpret_cast<__m256i*>(digits + j), eight_digits4(_mm256_castsi256_si128(picked)));
    }
    for (std::size_t j = 0; j < run; ++j) {
      if (from + j != 0) *w++ = ',';
      w = write_f32_shaped(w, values[from + j], decimals[j], digits[j]);
    }
  }
  return w;
}

bool shapes_usable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

void append_float_output_list(std::string& out, std::span<const float> values) {
  // The longest 32-bit output text is 17 bytes ("-0.00000123456789"), and
  // the comma before it makes 18; kRoom past the last covers its copies.
  constexpr std::size_t kLongestF32 = 17;
  if (values.empty()) return;
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + values.size() * (kLongestF32 + 1) + kRoom, [&](char* p, std::size_t) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool shaped = shapes_usable();
    if (shaped) return static_cast<std::size_t>(write_f32_list_avx2(p + at, values) - p);
#endif
    return static_cast<std::size_t>(write_f32_list(p + at, values) - p);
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
