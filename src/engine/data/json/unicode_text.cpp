/*
 * Lowercases UTF-8 text by Unicode rules and answers three character-class questions that the
 * lowering itself depends on. The class tests and the case mapping are binary searches over static
 * tables, with ASCII shortcuts where these are cheap. Text with a non-ASCII byte is first decoded
 * into a list of code points, because the form of a sigma depends on its neighbours on both sides.
 * Each code point is then mapped and encoded straight onto the output.
 */
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/json/unicode_tables.h"
#include "engine/validation/utf8_text.h"

namespace velmor::engine {
namespace {

// Needs ranges sorted ascending and not overlapping, since the search lands on a single candidate.
// With ranges 10-20 and 30-40, 25 lands on 30-40 and fails the `first` test, while 41 lands on the
// end.
bool in_ranges(const unicode_data::CodePointRange* ranges, std::size_t count, char32_t c) {
  const auto* end = ranges + count;
  // The first range whose last character is not below c.
  const auto* it = std::lower_bound(ranges, end, c,
                                    [](const unicode_data::CodePointRange& r, char32_t v) { return r.last < v; });
  return it != end && it->first <= c;
}

// Picks one to four bytes by the size of `c`: U+03C3 takes the two-byte branch and gives CF 83.
// Surrogates and values above U+10FFFF are not filtered here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Maps one code point to exactly one other; a character without a table entry comes back
// unchanged. The table must be sorted by `upper`.
char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const auto* begin = unicode_data::kLowercase;
  const auto* end = begin + unicode_data::kLowercaseCount;
  const auto* it = std::lower_bound(begin, end, c,
                                    [](const unicode_data::LowercasePair& p, char32_t v) { return p.upper < v; });
  return (it != end && it->upper == c) ? it->lower : c;
}

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;

// Skips case-ignorable characters from `from` in the direction `step` and
// tells whether the first other character is cased.
bool case_ignorable_then_cased(const std::vector<char32_t>& chars, std::ptrdiff_t from, std::ptrdiff_t step) {
  // The signed index lets a backward walk end at -1, so starting before the first character simply
  // yields false.
  for (std::ptrdiff_t i = from; i >= 0 && i < static_cast<std::ptrdiff_t>(chars.size()); i += step) {
    if (is_unicode_case_ignorable(chars[static_cast<std::size_t>(i)])) continue;
    return is_unicode_cased(chars[static_cast<std::size_t>(i)]);
  }
  return false;
}

}  // namespace

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return in_ranges(unicode_data::kAlphanumeric, unicode_data::kAlphanumericCount, c);
}

bool is_unicode_cased(char32_t c) { return in_ranges(unicode_data::kCased, unicode_data::kCasedCount, c); }

bool is_unicode_case_ignorable(char32_t c) {
  return in_ranges(unicode_data::kCaseIgnorable, unicode_data::kCaseIgnorableCount, c);
}

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Pure ASCII needs no context.
  if (std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    for (char ch : text) out.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch);
    return out;
  }
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  // There is no increment because `next_code_point` moves `pos` forward itself.
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(next_code_point(text, pos));
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == kCapitalSigma) {
      const auto at = static_cast<std::ptrdiff_t>(i);
      // Looks at the decoded input, not the output: the sigma ending "ΑΣ" becomes ς, but a lone
      // "Σ" has no cased letter before it and becomes σ.
      const bool word_final =
          case_ignorable_then_cased(chars, at - 1, -1) && !case_ignorable_then_cased(chars, at + 1, 1);
      append_utf8(out, word_final ? kFinalSigma : kSmallSigma);
    } else if (c == kCapitalIWithDot) {
      out.push_back('i');
      // The lowercase form is two code points, i plus a combining dot above, which the one-to-one
      // table cannot express.
      append_utf8(out, 0x0307);
    } else {
      append_utf8(out, simple_lower(c));
    }
  }
  return out;
}

}  // namespace velmor::engine
