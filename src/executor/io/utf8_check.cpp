#include "executor/io/utf8_check.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::executor::io {

namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Where the run of ASCII bytes from `i` ends, or some place before that:
// the run is skipped sixty-four bytes at a time (a whole file of JSON Lines
// is checked before it is read). Only called with that many bytes left, so
// short texts (keys, ids) keep to the word loop alone.
std::size_t skip_ascii_blocks(const std::uint8_t* bytes, std::size_t size, std::size_t i) {
#if defined(__SSE2__)
  while (size - i >= 64) {
    const auto* at = reinterpret_cast<const __m128i*>(bytes + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                     _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
#else
  (void)bytes;
  (void)size;
#endif
  return i;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // ASCII runs, the common case, are skipped many bytes at a time.
    if (size - i >= 64) i = skip_ascii_blocks(bytes.data(), size, i);
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The ASCII bytes the word loop left: up to the first byte beyond
    // ASCII, or the end.
    while (i < size && bytes[i] < 0x80) ++i;
    if (i >= size) break;
    const std::uint8_t first = bytes[i];
    const std::size_t start = i;
    auto fault = [start](std::optional<std::size_t> length) { return Utf8Fault{start, length}; };
    // The width the first byte announces; the second byte's allowed range
    // excludes overlong forms, surrogates and code points past U+10FFFF.
    std::size_t width = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      if (first == 0xE0) low = 0xA0;
      if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) low = 0x90;
      if (first == 0xF4) high = 0x8F;
    } else {
      return fault(1);
    }
    if (start + 1 >= size) return fault(std::nullopt);
    const std::uint8_t second = bytes[start + 1];
    if (width == 2) {
      if (!is_continuation(second)) return fault(1);
    } else if (second < low || second > high) {
      return fault(1);
    }
    for (std::size_t k = 2; k < width; ++k) {
      if (start + k >= size) return fault(std::nullopt);
      if (!is_continuation(bytes[start + k])) return fault(k);
    }
    i = start + width;
  }
  return std::nullopt;
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
  if (fault.error_length) {
    return "invalid utf-8 sequence of " + std::to_string(*fault.error_length) + " bytes from index " +
           std::to_string(fault.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
}

}  // namespace velmor::executor::io
