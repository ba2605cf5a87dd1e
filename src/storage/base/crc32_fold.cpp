#include "storage/base/crc32_fold.h"

#include <array>

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmor::storage {

std::uint32_t crc32_portable(std::uint32_t crc, BytesView bytes) {
  uLong c = crc;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const uInt chunk = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
    c = ::crc32(c, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<std::uint32_t>(c);
}

namespace {

constexpr std::array<std::uint32_t, 256> kCrc32ByteTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

}  // namespace

std::uint32_t crc32_bytewise(std::uint32_t crc, BytesView bytes) {
  std::uint32_t c = ~crc;
  for (const std::uint8_t byte : bytes) c = kCrc32ByteTable[(c ^ byte) & 0xFFu] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)

namespace {

// Polynomial arithmetic over GF(2) for the folding constants, so every
// constant below is derived from the generator rather than written out.
// Here a polynomial is held in plain order: bit d is the coefficient of x^d.
constexpr std::uint64_t kGenerator = 0x104C11DB7ull;  // x^32 + x^26 + ... + 1

constexpr std::uint64_t x_pow_mod(unsigned n) {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= kGenerator;
  }
  return r;
}

// floor(x^64 / generator), of degree 32.
constexpr std::uint64_t barrett_quotient() {
  unsigned __int128 rem = static_cast<unsigned __int128>(1) << 64;
  std::uint64_t q = 0;
  for (int d = 64; d >= 32; --d) {
    if ((rem >> d) & 1) {
      q |= 1ull << (d - 32);
      rem ^= static_cast<unsigned __int128>(kGenerator) << (d - 32);
    }
  }
  return q;
}

// The data is bit-reflected (the first bit of a byte is its least
// significant), so a polynomial of degree <= 32 enters a multiply with the
// coefficient of x^d at bit 32 - d. A 64-bit lane of data holds x^(63 - i) at
// bit i; multiplying it by such a constant lands x^k of the product at bit
// 95 - k, which is the 128-bit lane's own layout scaled by x^32. Every
// constant below is therefore taken x^32 lower than the shift it stands for.
constexpr std::uint64_t reflected_constant(std::uint64_t poly) {
  std::uint64_t r = 0;
  for (int d = 0; d <= 32; ++d) {
    if ((poly >> d) & 1) r |= 1ull << (32 - d);
  }
  return r;
}

// Folding a 128-bit lane forward by D bits multiplies its leading 64 bits by
// x^(D+64) and its trailing 64 bits by x^D (less x^32 each, as above).
constexpr std::uint64_t kFold512Lead = reflected_constant(x_pow_mod(512 + 32));
constexpr std::uint64_t kFold512Trail = reflected_constant(x_pow_mod(512 - 32));
// The wide fold's lanes each move a whole 128-byte stride (1024 bits) on.
constexpr std::uint64_t kFold1024Lead = reflected_constant(x_pow_mod(1024 + 32));
constexpr std::uint64_t kFold1024Trail = reflected_constant(x_pow_mod(1024 - 32));
constexpr std::uint64_t kFold128Lead = reflected_constant(x_pow_mod(128 + 32));
constexpr std::uint64_t kFold128Trail = reflected_constant(x_pow_mod(128 - 32));
// Reduction of the last lane: 128 -> 96 bits (x^96), 96 -> 64 bits (x^64),
// then Barrett's quotient estimate and the generator itself.
constexpr std::uint64_t kReduce96 = reflected_constant(x_pow_mod(96));
constexpr std::uint64_t kReduce64 = reflected_constant(x_pow_mod(64));
constexpr std::uint64_t kBarrettMu = reflected_constant(barrett_quotient());
constexpr std::uint64_t kGeneratorReflected = reflected_constant(kGenerator);

static_assert(x_pow_mod(32) == (kGenerator & 0xFFFFFFFFull));
static_assert((barrett_quotient() >> 32) == 1);

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_lane(__m128i lane, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load_lane(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The raw register of a message congruent to the 128 bits of `x`.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t reduce_lane(__m128i x) {
  // Its CRC is x * x^32 mod generator. Leading 64 bits times x^96, trailing
  // ones times x^32 (a lane shift): 96 bits left, at bits 0..95.
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(x, _mm_set_epi64x(0, static_cast<long long>(kReduce96)), 0x00),
                            _mm_srli_si128(x, 8));
  // Leading 32 bits times x^64, the other 64 bits as they are: 64 bits left.
  __m128i u = _mm_xor_si128(
      _mm_clmulepi64_si128(_mm_and_si128(t, low32), _mm_set_epi64x(0, static_cast<long long>(kReduce64)), 0x00),
      _mm_srli_si128(t, 4));
  // Barrett: the quotient is the leading half of (leading 32 bits * mu); the
  // remainder is what is left once quotient * generator is taken away.
  const __m128i q = _mm_and_si128(
      _mm_clmulepi64_si128(_mm_and_si128(u, low32), _mm_set_epi64x(0, static_cast<long long>(kBarrettMu)), 0x00),
      low32);
  const __m128i r =
      _mm_xor_si128(u, _mm_clmulepi64_si128(q, _mm_set_epi64x(0, static_cast<long long>(kGeneratorReflected)), 0x00));
  return static_cast<std::uint32_t>(_mm_extract_epi32(r, 1));
}

// The raw register (not inverted) after `n` more bytes; n >= 64 and a
// multiple of 16. No alignment is needed.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_bytes(std::uint32_t state, const std::uint8_t* p,
                                                                 std::size_t n) {
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Trail), static_cast<long long>(kFold512Lead));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Trail), static_cast<long long>(kFold128Lead));
  // The running register is the first 32 bits of the message added in.
  __m128i x0 = _mm_xor_si128(load_lane(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x1 = load_lane(p + 16);
  __m128i x2 = load_lane(p + 32);
  __m128i x3 = load_lane(p + 48);
  p += 64;
  n -= 64;
  // Four independent chains keep the multiplier busy while each one waits on
  // its own latency.
  while (n >= 64) {
    x0 = _mm_xor_si128(fold_lane(x0, k512), load_lane(p));
    x1 = _mm_xor_si128(fold_lane(x1, k512), load_lane(p + 16));
    x2 = _mm_xor_si128(fold_lane(x2, k512), load_lane(p + 32));
    x3 = _mm_xor_si128(fold_lane(x3, k512), load_lane(p + 48));
    p += 64;
    n -= 64;
  }
  __m128i x = _mm_xor_si128(fold_lane(x0, k128), x1);
  x = _mm_xor_si128(fold_lane(x, k128), x2);
  x = _mm_xor_si128(fold_lane(x, k128), x3);
  while (n >= 16) {
    x = _mm_xor_si128(fold_lane(x, k128), load_lane(p));
    p += 16;
    n -= 16;
  }
  return reduce_lane(x);
}

__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) inline __m256i fold_lanes(__m256i lanes, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(lanes, k, 0x00), _mm256_clmulepi64_epi128(lanes, k, 0x11));
}

__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) inline __m256i load_lanes(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// fold_bytes with two 128-bit lanes to a register: eight chains over a
// 128-byte stride, twice the bytes per multiply. n >= 128 and a multiple of 16.
__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) std::uint32_t fold_bytes_wide(std::uint32_t state,
                                                                                      const std::uint8_t* p,
                                                                                      std::size_t n) {
  const auto lead = static_cast<long long>(kFold1024Lead);
  const auto trail = static_cast<long long>(kFold1024Trail);
  const __m256i k1024 = _mm256_set_epi64x(trail, lead, trail, lead);
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Trail), static_cast<long long>(kFold128Lead));
  __m256i y0 = _mm256_xor_si256(load_lanes(p), _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(state)));
  __m256i y1 = load_lanes(p + 32);
  __m256i y2 = load_lanes(p + 64);
  __m256i y3 = load_lanes(p + 96);
  p += 128;
  n -= 128;
  while (n >= 128) {
    y0 = _mm256_xor_si256(fold_lanes(y0, k1024), load_lanes(p));
    y1 = _mm256_xor_si256(fold_lanes(y1, k1024), load_lanes(p + 32));
    y2 = _mm256_xor_si256(fold_lanes(y2, k1024), load_lanes(p + 64));
    y3 = _mm256_xor_si256(fold_lanes(y3, k1024), load_lanes(p + 96));
    p += 128;
    n -= 128;
  }
  // The eight lanes in message order, folded into one.
  __m128i x = _mm256_castsi256_si128(y0);
  x = _mm_xor_si128(fold_lane(x, k128), _mm256_extracti128_si256(y0, 1));
  for (const __m256i y : {y1, y2, y3}) {
    x = _mm_xor_si128(fold_lane(x, k128), _mm256_castsi256_si128(y));
    x = _mm_xor_si128(fold_lane(x, k128), _mm256_extracti128_si256(y, 1));
  }
  while (n >= 16) {
    x = _mm_xor_si128(fold_lane(x, k128), load_lane(p));
    p += 16;
    n -= 16;
  }
  return reduce_lane(x);
}

// Below this the wide fold's setup and final folds are not paid back.
constexpr std::size_t kWideFoldMinBytes = 256;

// Below this the table code is as fast and the setup is not paid back.
constexpr std::size_t kFoldMinBytes = 64;

}  // namespace

bool crc32_folding_supported() {
  static const bool supported = [] {
    // The CPU model may not be filled in yet when this runs from another
    // library's static initializer.
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return supported;
}

bool crc32_wide_folding_supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return crc32_folding_supported() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  }();
  return supported;
}

std::uint32_t crc32_folded_wide(std::uint32_t crc, BytesView bytes) {
  if (bytes.size() < kWideFoldMinBytes) return crc32_folded(crc, bytes);
  const std::size_t folded = bytes.size() & ~std::size_t{15};
  const std::uint32_t state = fold_bytes_wide(~crc, bytes.data(), folded);
  return crc32_bytewise(~state, bytes.subspan(folded));
}

std::uint32_t crc32_folded(std::uint32_t crc, BytesView bytes) {
  if (bytes.size() < kFoldMinBytes) return crc32_portable(crc, bytes);
  const std::size_t folded = bytes.size() & ~std::size_t{15};
  const std::uint32_t state = fold_bytes(~crc, bytes.data(), folded);
  // zlib inverts on the way in and out, so handing it ~state continues the
  // same register over the last few bytes.
  return crc32_bytewise(~state, bytes.subspan(folded));
}

#else

bool crc32_folding_supported() { return false; }
bool crc32_wide_folding_supported() { return false; }

std::uint32_t crc32_folded(std::uint32_t crc, BytesView bytes) { return crc32_portable(crc, bytes); }
std::uint32_t crc32_folded_wide(std::uint32_t crc, BytesView bytes) { return crc32_portable(crc, bytes); }

#endif

}  // namespace velmor::storage
