/*
 * Decodes UTF-8 one sequence at a time to measure, check or repair text. Everything rests on
 * utf8_sequence_at, whose signed result tells valid (positive) from invalid (negative) and in both
 * cases how many bytes to step over. Since that is never zero, the loops here always move forward.
 * The two repair functions share one walk and differ only in what they append for an invalid run.
 */
#include "core/text/utf8.h"

#include <cstdint>

namespace velmor {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or the length of its
// maximal invalid subpart (at least 1) negated.
long utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  // Reads s[i] unchecked, so callers pass only i < s.size().
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // Narrowing only the second byte is enough to shut out overlong forms (E0, F0), surrogates (ED)
  // and values above U+10FFFF (F4); later bytes may be any of 80..BF.
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, hi = 0x9F;
  } else if (lead == 0xF0) {
    need = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return -1;
  }
  std::size_t k = i + 1;
  for (std::size_t n = 0; n < need; ++n, ++k) {
    if (k >= s.size()) return -static_cast<long>(k - i);
    const std::uint8_t b = byte(k);
    const std::uint8_t min = n == 0 ? lo : 0x80;
    const std::uint8_t max = n == 0 ? hi : 0xBF;
    // The offending byte is not counted, as it may start a sequence of its own: E2 82 41 yields
    // -2, and the next step reads 41 as `A`.
    if (b < min || b > max) return -static_cast<long>(k - i);
  }
  return static_cast<long>(need + 1);
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const long n = utf8_sequence_at(bytes, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const long n = utf8_sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// The text with each maximal invalid subsequence handed to `replace`, which
// appends its stand-in; valid text comes back unchanged.
template <class Replace>
std::string repaired_utf8(std::string_view bytes, Replace replace) {
  std::size_t i = 0;
  // Fast path: most texts are plain valid text.
  while (i < bytes.size()) {
    const long n = utf8_sequence_at(bytes, i);
    if (n < 0) break;
    i += static_cast<std::size_t>(n);
  }
  if (i == bytes.size()) return std::string(bytes);
  // The valid prefix already scanned is copied whole, and the loop resumes at the first invalid
  // byte.
  std::string out(bytes.substr(0, i));
  while (i < bytes.size()) {
    const long n = utf8_sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      replace(out, bytes.substr(i, static_cast<std::size_t>(-n)));
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  return repaired_utf8(bytes, [](std::string& out, std::string_view) { out += "\xEF\xBF\xBD"; });
}

std::string escaped_utf8(std::string_view bytes) {
  return repaired_utf8(bytes, [](std::string& out, std::string_view invalid) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : invalid) {
      const auto b = static_cast<std::uint8_t>(c);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  });
}

}  // namespace velmor
