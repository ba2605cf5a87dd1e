/*
 * Puts a text in double quotes for a message, so that quotes, backslashes and code points that
 * would not show are escaped and malformed UTF-8 cannot reach the output. One loop walks the text:
 * printable ASCII is handled at once, while other bytes are decoded to a code point, which is then
 * given a short escape, a hex escape or a plain copy. The decoder reports a length of at least 1
 * even for a bad byte, so the loop moves forward on each pass.
 */
#include "core/json/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace velmor::json {

namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// Sorted, disjoint ranges of non-printable code points at U+00A0 and above
// (the controls below are handled directly).
constexpr Range kNonPrintable[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
};

bool is_printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp < 0xA0) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // the noncharacters at the end of every plane
  // Finds the first range starting above cp, so only the range before it can hold cp. For U+0301
  // the search stops at 0x0600 and the range before ends at 0x036F, so the answer is false. This
  // relies on the table staying sorted and disjoint.
  const auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                                   [](std::uint32_t c, const Range& r) { return c < r.first; });
  if (it == std::begin(kNonPrintable)) return true;
  return cp > std::prev(it)->last;
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and its length,
// or U+FFFD and 1 for a byte that does not start a well-formed sequence.
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  std::uint32_t cp;
  std::uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + len > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values past
  // U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
  constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int count = 0;
  do {
    digits[count++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out.append("\\u{");
  while (count > 0) out.push_back(digits[--count]);
  out.push_back('}');
}

}  // namespace

void append_quoted_for_message(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      if (b == '"' || b == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const auto [cp, len] = decode_utf8(text, i);
    switch (cp) {
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (!is_printable(cp)) {
          append_hex_escape(out, cp);
        } else if (cp == 0xFFFD && len == 1) {
          out.append("\xEF\xBF\xBD");
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string quote_for_message(std::string_view text) {
  std::string out;
  append_quoted_for_message(out, text);
  return out;
}

}  // namespace velmor::json
