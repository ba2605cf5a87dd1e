#include "core/json/plain_run.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmor::json {

namespace {

constexpr std::array<bool, 256> kStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

#if defined(__x86_64__)
// Sixty-four bytes per step while that many remain (values of several KiB,
// base64 text in bulk loads, are most of what is scanned). Advances `at` to
// the first stop (true) or to the first offset it did not look at (false).
__attribute__((target("avx2"))) bool wide_plain_run(const char* s, std::size_t n, std::size_t& at) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  std::size_t i = at;
  for (; i + 64 <= n; i += 64) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
    const __m256i a = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, quote), _mm256_cmpeq_epi8(x, backslash)),
                                      _mm256_cmpeq_epi8(_mm256_max_epu8(x, control_max), control_max));
    const __m256i b = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(y, quote), _mm256_cmpeq_epi8(y, backslash)),
                                      _mm256_cmpeq_epi8(_mm256_max_epu8(y, control_max), control_max));
    if (_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) continue;
    const std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(a)) |
                               (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32);
    at = i + static_cast<std::size_t>(std::countr_zero(mask));
    return true;
  }
  at = i;
  return false;
}

const bool kWidePlainRuns = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

namespace detail {

std::size_t plain_run_from(std::string_view text, std::size_t from) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
#if defined(__x86_64__)
  if (kWidePlainRuns && n - i >= 64 && wide_plain_run(s, n, i)) return i;
#endif
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (const unsigned mask = stop_mask16(s + i); mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  if constexpr (kWordSteps) {
    for (; i + 8 <= n; i += 8) {
      if (const std::uint64_t stop = stop_bits(s + i); stop != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(stop) / 8);
      }
    }
    // The last few bytes as the word ending the text, which overlaps bytes
    // already found plain.
    if (i < n && n >= 8) {
      const std::size_t last = n - 8;
      const std::uint64_t stop = stop_bits(s + last);
      return stop == 0 ? n : last + static_cast<std::size_t>(std::countr_zero(stop) / 8);
    }
  }
  while (i < n && !kStop[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace detail

}  // namespace velmor::json
