// The AVX2 classifier: two 32-byte halves per block. Built with the AVX2
// target attribute and called only on CPUs that have it.

#include "engine/codec/stored_form_blocks.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace velmor::engine::stored_form {

// Both halves of a block are tested together for stop bytes, then their quote masks are joined
// into one 64-bit word. The loads are unaligned, so bytes needs no alignment, but all 64 bytes of
// each block must be readable.
__attribute__((target("avx2"))) BlockClasses classify_blocks_avx2(const char* bytes, std::size_t blocks,
                                                                    std::uint64_t* quotes) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  BlockClasses classes{false, blocks};
  for (std::size_t block = 0; block < blocks; ++block) {
    const char* at = bytes + block * kBlockBytes;
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
    // A byte at most 0x1F, unsigned: max(b, 0x1F) == 0x1F.
    const __m256i stops = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(low, backslash), _mm256_cmpeq_epi8(high, backslash)),
        _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(low, control_max), control_max),
                        _mm256_cmpeq_epi8(_mm256_max_epu8(high, control_max), control_max)));
    // Returning before the store leaves quotes unwritten from this block on.
    if (!_mm256_testz_si256(stops, stops)) return BlockClasses{true, 0};
    // The mask comes back as a signed int. Without the 32-bit unsigned cast, a quote at byte 31
    // would sign-extend and set bits 32 to 63 too. A quote at byte 33 is bit 1 of the high half
    // and lands on bit 33.
    quotes[block] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, quote))) |
                    static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, quote))))
                        << 32;
    // The block count stands for "none yet", so later wide blocks do not replace the first.
    if (_mm256_movemask_epi8(_mm256_or_si256(low, high)) != 0 && classes.first_wide_block == blocks) {
      classes.first_wide_block = block;
    }
  }
  return classes;
}

}  // namespace velmor::engine::stored_form

#endif
