/*
 * Walks JSON text once without building values and answers false at the first integer token that
 * fits neither a signed nor an unsigned 64-bit integer; string contents are skipped, and numbers
 * with a fraction or exponent pass unchecked.
 */
#include "core/json/number_scan.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace velmor::json {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_token_byte(char c) { return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'; }

// The token must not be empty, as front() is read first; a lone "-" or an inner sign, as in "1-2",
// fails.
bool integer_token_in_range(std::string_view token) {
  const std::size_t digits_from = token.front() == '-' ? 1 : 0;
  if (digits_from == token.size()) return false;
  for (std::size_t i = digits_from; i < token.size(); ++i) {
    if (!is_digit(token[i])) return false;
  }
  const char* first = token.data();
  const char* last = first + token.size();
  std::int64_t as_signed = 0;
  if (auto r = std::from_chars(first, last, as_signed); r.ec == std::errc() && r.ptr == last) return true;
  // 9223372036854775808 overflows the signed read but fits the unsigned one; -9223372036854775809
  // has no second chance.
  if (digits_from == 1) return false;
  std::uint64_t as_unsigned = 0;
  const auto r = std::from_chars(first, last, as_unsigned);
  return r.ec == std::errc() && r.ptr == last;
}

}  // namespace

bool json_integers_in_range(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < n) {
        const char s = text[i];
        if (s == '\\') {
          // Steps over the escaped byte too, so \" does not end the string; i may pass n, which
          // ends both loops.
          i += 2;
        } else {
          ++i;
          if (s == '"') break;
        }
      }
      continue;
    }
    if (c == '-' || is_digit(c)) {
      const std::size_t start = i;
      bool integer = true;
      while (i < n && is_token_byte(text[i])) {
        if (text[i] == '.' || text[i] == 'e' || text[i] == 'E') integer = false;
        ++i;
      }
      if (integer && !integer_token_in_range(text.substr(start, i - start))) return false;
      continue;
    }
    ++i;
  }
  return true;
}

}  // namespace velmor::json
