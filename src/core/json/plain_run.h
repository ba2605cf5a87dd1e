#pragma once
// The run of "plain" bytes at the start of a text: bytes a JSON string holds
// as they are, both when read and when written. The run ends at the first
// `"`, `\` or control byte (U+0000..U+001F); every other byte, UTF-8
// sequences included, is plain.
//
// Readers and writers copy such a run in one piece instead of byte by byte;
// this is the one place that finds where it ends.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::json {

#if defined(__SSE2__)
// One bit per byte of the sixteen in `v` that stops a run: a byte equal to
// `"` or `\`, or at most 0x1F (unsigned: max(b, 0x1F) == 0x1F). For code
// that has the bytes in a register already (a copy that stores them as it
// looks).
inline unsigned plain_stops16(__m128i v) {
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i stop = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

namespace detail {

// The run of `text` from offset `from`, the bytes before it known plain.
std::size_t plain_run_from(std::string_view text, std::size_t from);

// Whether runs are judged eight bytes at a time in a word (the byte order
// puts the first byte lowest).
inline constexpr bool kWordSteps = std::endian::native == std::endian::little;

// The eight bytes at `p` as a word: a non-zero result has its lowest set bit
// in the first byte that stops the run. Borrows only run upward, so no bit
// below the first true stop is ever set.
inline std::uint64_t stop_bits(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t control = (x - kOnes * 0x20) & ~x & kHighs;
  return control | zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\'));
}

#if defined(__SSE2__)
// plain_stops16 of the sixteen bytes at `p`.
inline unsigned stop_mask16(const char* p) {
  return plain_stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

}  // namespace detail

// The number of plain bytes at the start of `text` (text.size() when all are).
// Most runs asked for are short (member names, tags, keys) and end within
// the first sixteen bytes, which are looked at here without a call.
inline std::size_t plain_run(std::string_view text) {
#if defined(__SSE2__)
  if (text.size() >= 16) {
    if (const unsigned mask = detail::stop_mask16(text.data()); mask != 0) {
      return static_cast<std::size_t>(std::countr_zero(mask));
    }
    return detail::plain_run_from(text, 16);
  }
#endif
  if constexpr (detail::kWordSteps) {
    // Eight to fifteen bytes (most ids and keys): two overlapping words, the
    // bytes the second shares with the first already known plain.
    if (text.size() >= 8) {
      if (const std::uint64_t head = detail::stop_bits(text.data()); head != 0) {
        return static_cast<std::size_t>(std::countr_zero(head) / 8);
      }
      const std::size_t last = text.size() - 8;
      const std::uint64_t tail = detail::stop_bits(text.data() + last);
      return tail == 0 ? text.size() : last + static_cast<std::size_t>(std::countr_zero(tail) / 8);
    }
  }
  return detail::plain_run_from(text, 0);
}

}  // namespace velmor::json
