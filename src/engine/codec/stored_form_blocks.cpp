#include "engine/codec/stored_form_blocks.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::engine::stored_form {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `x` that is zero, and of no other byte: the
// low seven bits are added without a carry leaving the byte.
constexpr std::uint64_t zero_bytes(std::uint64_t x) { return ~(((x & kLows) + kLows) | x) & kHighs; }

// The high bit of each byte below 0x20: its high bit is clear and adding
// 0x60 to its low seven bits stays below 0x80.
constexpr std::uint64_t control_bytes(std::uint64_t x) { return ~(((x & kLows) + kOnes * 0x60) | x) & kHighs; }

// The high bits of the eight bytes, gathered as bits 0..7 in byte order.
constexpr unsigned gather_high_bits(std::uint64_t highs) {
  // Each bit moves to its own place among the top eight by a multiply
  // whose partial products never overlap there.
  return static_cast<unsigned>(((highs >> 7) * 0x0102040810204080ULL) >> 56);
}

static_assert(gather_high_bits(0x0000000000000080ULL) == 0x01);
static_assert(gather_high_bits(0x8000000000000000ULL) == 0x80);
static_assert(gather_high_bits(kHighs) == 0xFF);
static_assert(gather_high_bits(0x0080008000800080ULL) == 0x55);
static_assert(zero_bytes(0x0100000000000001ULL) == 0x0080808080808000ULL);
static_assert(control_bytes(0x201F7F80FF000120ULL) == 0x0080000000808000ULL);

}  // namespace

BlockClasses classify_blocks_portable(const char* bytes, std::size_t blocks, std::uint64_t* quotes) {
  BlockClasses classes{false, blocks};
  for (std::size_t block = 0; block < blocks; ++block) {
    const char* at = bytes + block * kBlockBytes;
    std::uint64_t quote_bits = 0, stops = 0, wide = 0;
    for (unsigned word = 0; word < kBlockBytes / 8; ++word) {
      std::uint64_t x;
      std::memcpy(&x, at + word * 8, sizeof x);
      if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
      quote_bits |= static_cast<std::uint64_t>(gather_high_bits(zero_bytes(x ^ (kOnes * '"')))) << (word * 8);
      stops |= zero_bytes(x ^ (kOnes * '\\')) | control_bytes(x);
      wide |= x & kHighs;
    }
    if (stops != 0) return BlockClasses{true, 0};
    quotes[block] = quote_bits;
    if (wide != 0 && classes.first_wide_block == blocks) classes.first_wide_block = block;
  }
  return classes;
}

#if defined(__x86_64__)
BlockClasses classify_blocks_sse2(const char* bytes, std::size_t blocks, std::uint64_t* quotes) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  BlockClasses classes{false, blocks};
  for (std::size_t block = 0; block < blocks; ++block) {
    const char* at = bytes + block * kBlockBytes;
    std::uint64_t quote_bits = 0;
    __m128i stops = _mm_setzero_si128(), wide = _mm_setzero_si128();
    for (unsigned part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + part * 16));
      quote_bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))))
                    << (part * 16);
      // A byte at most 0x1F, unsigned: max(b, 0x1F) == 0x1F.
      stops = _mm_or_si128(stops, _mm_or_si128(_mm_cmpeq_epi8(v, backslash),
                                               _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max)));
      wide = _mm_or_si128(wide, v);
    }
    if (_mm_movemask_epi8(stops) != 0) return BlockClasses{true, 0};
    quotes[block] = quote_bits;
    if (_mm_movemask_epi8(wide) != 0 && classes.first_wide_block == blocks) classes.first_wide_block = block;
  }
  return classes;
}
#endif

}  // namespace velmor::engine::stored_form
