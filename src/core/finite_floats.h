#pragma once
// Whether a run of 32-bit floats holds no NaN and no infinity: the check
// every embedding value passes on its way in (import cells, batch writes,
// stored records). It looks at the exponent bits only, four values a step
// where the CPU has the vector registers for it, with no branch per value:
// a loop that stops at the first bad value keeps the compiler from taking
// several at once, and nearly every list holds none.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor {

inline bool all_finite_f32(std::span<const float> values) {
  constexpr std::uint32_t kExponent = 0x7F800000u;
  std::size_t i = 0;
  std::uint32_t special = 0;
#if defined(__SSE2__)
  const __m128i exponent = _mm_set1_epi32(static_cast<int>(kExponent));
  __m128i any = _mm_setzero_si128();
  for (; i + 4 <= values.size(); i += 4) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values.data() + i));
    any = _mm_or_si128(any, _mm_cmpeq_epi32(_mm_and_si128(bits, exponent), exponent));
  }
  special = static_cast<std::uint32_t>(_mm_movemask_epi8(any));
#endif
  for (; i < values.size(); ++i) {
    special |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(values[i]) & kExponent) == kExponent);
  }
  return special == 0;
}

}  // namespace velmor
