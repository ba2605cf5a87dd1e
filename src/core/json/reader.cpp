/*
 * Turns JSON text into a Value tree by recursive descent over one cursor, pos_, which only moves
 * forward. parse drives a Reader: parse_value picks a routine by the next byte, and the array and
 * object routines call parse_value again for their contents. Each routine expects the cursor at a
 * set place and, on success, leaves it just past what it read. Failures travel up through
 * std::expected. Their position is taken from pos_ when the error is built, so consuming a byte
 * before or after that step changes where the message points.
 */
#include "core/json/reader.h"

#include <array>
#include <bit>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "core/json/plain_run.h"
#include "core/panic.h"

namespace velmor::json {

namespace {

constexpr bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, which decode_hex_escape turns into an error.
constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must pass a code point up to 0x10FFFF that is no surrogate; parse_escape sees to
// that. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decimal exponent of the first significant digit of a number literal
// (mantissa text without sign, plus its explicit exponent), for telling an
// overflowing literal from an underflowing one. Only called for literals with
// a non-zero digit.
long long leading_exponent(std::string_view mantissa, long long exponent) {
  std::size_t i = 0;
  while (i < mantissa.size() && is_digit(mantissa[i])) ++i;
  const std::size_t int_len = i;
  for (std::size_t k = 0; k < int_len; ++k) {
    // In "123.4" the first digit stands for hundreds, so k = 0 gives 3 - 1 - 0 = 2, plus the
    // explicit exponent.
    if (mantissa[k] != '0') return static_cast<long long>(int_len - 1 - k) + exponent;
  }
  if (i < mantissa.size() && mantissa[i] == '.') {
    for (std::size_t k = i + 1; k < mantissa.size() && is_digit(mantissa[k]); ++k) {
      // Here i is the index of the point, so in "0.001" the 1 at k = 4 gives -(4 - 1) = -3.
      if (mantissa[k] != '0') return -static_cast<long long>(k - i) + exponent;
    }
  }
  return std::numeric_limits<long long>::min();
}

// The end of the run of ASCII digits starting at s[i], looked at eight bytes
// at a time: a fraction is most of a number's text.
std::size_t digit_run_end(const char* s, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0;
  constexpr std::uint64_t kZeros = 0x3030303030303030;
  constexpr std::uint64_t kSix = 0x0606060606060606;
  if constexpr (std::endian::native == std::endian::little) {
    // The subtraction is unsigned, so i must not be greater than n. The last bytes, fewer than
    // eight, are left to the plain loop below, which does all the work on a big-endian machine.
    while (n - i >= 8) {
      std::uint64_t bytes;
      std::memcpy(&bytes, s + i, sizeof bytes);
      // Non-zero in each byte outside '0'..'9': the high nibble is not 3, or
      // adding 6 carries into it (':' to '?'). A carry out of a byte at 0xFA
      // or above spoils only the bytes after it, past the first non-digit.
      const std::uint64_t outside = ((bytes & kHigh) ^ kZeros) | (((bytes + kSix) & kHigh) ^ kZeros);
      // The lowest set bit belongs to the earliest byte in the text. In "12,45678" the comma
      // (0x2C) leaves 0x10 in byte 2, which is bit 20, and 20 / 8 = 2.
      if (outside != 0) return i + static_cast<std::size_t>(std::countr_zero(outside)) / 8;
      i += 8;
    }
  }
  while (i < n && is_digit(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool has_nonzero_digit(std::string_view mantissa) {
  for (char c : mantissa) {
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

}  // namespace

std::string position_suffix(std::string_view text, std::size_t index) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* base = text.data();
  const char* p = base;
  const char* end = base + index;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - base);
  }
  std::string out = " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(index - line_start);
  return out;
}

std::expected<Value, ParseError> parse(std::string_view text, int depth_limit) {
  Reader reader(text, depth_limit);
  auto value = reader.parse_value(0);
  if (!value) return value;
  // parse_value stops right after its value, so leftover text is noticed only here.
  if (reader.peek_non_ws() >= 0) return std::unexpected(reader.error_here("trailing characters"));
  return value;
}

Reader::Reader(std::string_view text, int depth_limit) : text_(text), depth_limit_(depth_limit) {}

int Reader::peek_non_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  // The cast keeps bytes from 0x80 up positive, so that none of them can be mistaken for the -1
  // that marks the end.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

ParseError Reader::error_here(std::string_view message) const {
  return error_at(pos_, message);
}

ParseError Reader::error_at(std::size_t failing_byte_index, std::string_view message) const {
  // The + 1 counts the failing byte itself into the column. At the end of the text the minimum
  // takes it back, which makes the last byte the one pointed at.
  const std::size_t index = std::min(text_.size(), failing_byte_index + 1);
  std::string text(message);
  text += position_suffix(text_, index);
  return ParseError{std::move(text)};
}

// Nothing is added to pos_ here, because the cursor has already passed the failing byte.
ParseError Reader::error_after_consumed(std::string_view message) const {
  std::string text(message);
  text += position_suffix(text_, std::min(pos_, text_.size()));
  return ParseError{std::move(text)};
}

std::expected<Value, ParseError> Reader::parse_value(int depth) {
  const int c = peek_non_ws();
  switch (c) {
    case -1:
      return std::unexpected(error_here("EOF while parsing a value"));
    case 'n':
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
      return Value();
    case 't':
      ++pos_;
      if (auto r = parse_ident("rue"); !r) return std::unexpected(std::move(r.error()));
      return Value(true);
    case 'f':
      ++pos_;
      if (auto r = parse_ident("alse"); !r) return std::unexpected(std::move(r.error()));
      return Value(false);
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return parse_number();
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(std::move(*s));
    }
    case '[':
      // Checked before the bracket is consumed, so the error points at the bracket. With a limit
      // of 128 and a start at depth 0, 127 nested levels are read and the 128th is refused. This
      // also bounds the recursion of the parser itself.
      if (depth + 1 >= depth_limit_) return std::unexpected(error_here("recursion limit exceeded"));
      ++pos_;
      return parse_array_body(depth + 1);
    case '{':
      if (depth + 1 >= depth_limit_) return std::unexpected(error_here("recursion limit exceeded"));
      ++pos_;
      return parse_object_body(depth + 1);
    default:
      return std::unexpected(error_here("expected value"));
  }
}

// The caller has consumed the first letter. What follows the word is not looked at: "nullx" yields
// null here, and the x is refused by whoever reads on.
std::expected<void, ParseError> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error_after_consumed("EOF while parsing a value"));
    // Consumed before the comparison, so that the error points at the wrong letter.
    const char got = text_[pos_++];
    if (got != expected) return std::unexpected(error_after_consumed("expected ident"));
  }
  return {};
}

// Called with the cursor past the `[`; depth already counts this array, so it goes to the items
// unchanged.
std::expected<Value, ParseError> Reader::parse_array_body(int depth) {
  Array items;
  int c = peek_non_ws();
  if (c < 0) return std::unexpected(error_here("EOF while parsing a list"));
  if (c == ']') {
    ++pos_;
    return Value(std::move(items));
  }
  for (;;) {
    auto item = parse_value(depth);
    if (!item) return item;
    items.push_back(std::move(*item));
    c = peek_non_ws();
    if (c < 0) return std::unexpected(error_here("EOF while parsing a list"));
    if (c == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    if (c != ',') return std::unexpected(error_here("expected `,` or `]`"));
    ++pos_;
    c = peek_non_ws();
    // Without this test parse_value would meet the `]` and report "expected value" instead.
    if (c == ']') return std::unexpected(error_here("trailing comma"));
    if (c < 0) return std::unexpected(error_here("EOF while parsing a value"));
  }
}

std::expected<void, ParseError> Reader::parse_colon() {
  const int c = peek_non_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return std::unexpected(error_here("EOF while parsing an object"));
  return std::unexpected(error_here("expected `:`"));
}

// Called with the cursor past the `{`; depth already counts this object.
std::expected<Value, ParseError> Reader::parse_object_body(int depth) {
  Object members;
  int c = peek_non_ws();
  if (c < 0) return std::unexpected(error_here("EOF while parsing an object"));
  if (c == '}') {
    ++pos_;
    return Value(std::move(members));
  }
  if (c != '"') return std::unexpected(error_here("key must be a string"));
  for (;;) {
    // parse_string skips one byte without looking at it, so each way into this loop must first
    // have seen a quote at the cursor.
    auto key = parse_string();
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto colon = parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    auto value = parse_value(depth);
    if (!value) return value;
    // Appended without a search for the key, which keeps duplicates and text order.
    members.emplace_back(std::move(*key), std::move(*value));
    c = peek_non_ws();
    if (c < 0) return std::unexpected(error_here("EOF while parsing an object"));
    if (c == '}') {
      ++pos_;
      return Value(std::move(members));
    }
    if (c != ',') return std::unexpected(error_here("expected `,` or `}`"));
    ++pos_;
    c = peek_non_ws();
    if (c == '"') continue;
    if (c == '}') return std::unexpected(error_here("trailing comma"));
    if (c < 0) return std::unexpected(error_here("EOF while parsing a value"));
    return std::unexpected(error_here("key must be a string"));
  }
}

std::expected<std::string, ParseError> Reader::parse_string() {
  ++pos_;  // the opening quote
  const char* s = text_.data();
  const std::size_t n = text_.size();
  std::string out;
  for (;;) {
    // A run of plain bytes is copied in one piece; the byte after it decides.
    const std::size_t start = pos_;
    // The run has to stop at a quote, a backslash or a control character, because the code below
    // takes any other stopping byte for a control character.
    pos_ += plain_run(text_.substr(pos_));
    if (pos_ >= n) return std::unexpected(error_after_consumed("EOF while parsing a string"));
    const char c = s[pos_];
    if (c == '"') {
      out.append(s + start, pos_ - start);
      ++pos_;
      return out;
    }
    if (c == '\\') {
      // The run is flushed before the escape is decoded, since parse_escape appends straight to
      // out.
      out.append(s + start, pos_ - start);
      ++pos_;
      if (auto r = parse_escape(out); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    // Steps over the byte so that the error counts it. A raw LF therefore reports the next line
    // with column 0.
    ++pos_;
    return std::unexpected(
        error_after_consumed("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Called with the cursor past the backslash. It appends the decoded character to out, and nothing
// when it fails.
std::expected<void, ParseError> Reader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return std::unexpected(error_after_consumed("EOF while parsing a string"));
  const char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error_after_consumed("invalid escape"));
  }
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint32_t n1 = *first;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
    return std::unexpected(error_after_consumed("lone leading surrogate in hex escape"));
  }
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return std::unexpected(error_after_consumed("EOF while parsing a string"));
    if (text_[pos_++] != expected) {
      return std::unexpected(error_after_consumed("unexpected end of hex escape"));
    }
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(std::move(second.error()));
  const std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    return std::unexpected(error_after_consumed("lone leading surrogate in hex escape"));
  }
  const std::uint32_t cp = (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  if (cp > 0x10FFFF) return std::unexpected(error_after_consumed("invalid unicode code point"));
  append_utf8(out, cp);
  return {};
}

std::expected<std::uint16_t, ParseError> Reader::decode_hex_escape() {
  // With fewer than four bytes left the cursor jumps to the end, so this reads as running out of
  // text even if one of those bytes is no hex digit.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error_after_consumed("EOF while parsing a string"));
  }
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (v < 0) return std::unexpected(error_after_consumed("invalid escape"));
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  return static_cast<std::uint16_t>(n);
}

// Called with the cursor on a minus sign or a digit. It checks the grammar and gathers the integer
// value in one pass; the token's text is converted again only when a double is needed.
std::expected<Value, ParseError> Reader::parse_number() {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  const bool negative = s[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) return std::unexpected(error_after_consumed("EOF while parsing a value"));

  std::uint64_t magnitude = 0;
  bool magnitude_overflow = false;
  const unsigned char lead = static_cast<unsigned char>(s[pos_]);
  if (lead == '0') {
    ++pos_;
    // A leading zero must stand alone: "01" fails at the 1.
    if (pos_ < n && is_digit(s[pos_])) return std::unexpected(error_here("invalid number"));
  } else if (is_digit(lead)) {
    while (pos_ < n && is_digit(s[pos_])) {
      const unsigned d = static_cast<unsigned>(s[pos_] - '0');
      if (!magnitude_overflow) {
        // Tests magnitude * 10 + d against the maximum without overflowing. After
        // 1844674407370955161 a 5 still fits, giving 2^64 - 1, while a 6 does not. Once the flag
        // is set, digits are still consumed so that pos_ reaches the end of the token.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          magnitude_overflow = true;
        } else {
          magnitude = magnitude * 10 + d;
        }
      }
      ++pos_;
    }
  } else {
    ++pos_;
    return std::unexpected(error_after_consumed("invalid number"));
  }

  bool is_float = false;
  if (pos_ < n && s[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) return std::unexpected(error_here("EOF while parsing a value"));
    if (!is_digit(s[pos_])) return std::unexpected(error_here("invalid number"));
    pos_ = digit_run_end(s, pos_, n);
    is_float = true;
  }
  // Marks where the digits end, so that the range checks below can look at them without the
  // exponent's own digits.
  const std::size_t mantissa_end = pos_;
  long long exponent = 0;
  if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
    ++pos_;
    bool negative_exponent = false;
    if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) {
      negative_exponent = s[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= n) return std::unexpected(error_after_consumed("EOF while parsing a value"));
    const unsigned char first = static_cast<unsigned char>(s[pos_++]);
    if (!is_digit(first)) return std::unexpected(error_after_consumed("invalid number"));
    std::int32_t e = first - '0';
    while (pos_ < n && is_digit(s[pos_])) {
      const int d = s[pos_++] - '0';
      // The same test for 32 bits: after 214748364 a 7 fits and an 8 does not.
      if (e > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
        // An exponent beyond 32 bits: a huge value is out of range, a tiny
        // one (or zero) is zero.
        const std::string_view mantissa(s + start + (negative ? 1 : 0),
                                        mantissa_end - start - (negative ? 1 : 0));
        // A zero mantissa stays zero whatever the exponent, so "0e99999999999" is read and
        // "1e99999999999" is refused.
        if (!negative_exponent && has_nonzero_digit(mantissa)) {
          return std::unexpected(error_after_consumed("number out of range"));
        }
        while (pos_ < n && is_digit(s[pos_])) ++pos_;
        return Value(negative ? -0.0 : 0.0);
      }
      e = e * 10 + d;
    }
    exponent = negative_exponent ? -static_cast<long long>(e) : e;
    is_float = true;
  }

  if (!is_float && !magnitude_overflow) {
    if (!negative) return Value(magnitude);
    // "-0" has no integer form: it is the floating-point minus zero.
    if (magnitude == 0) return Value(-0.0);
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // 2^63 cannot be negated as a signed 64-bit integer, so it has its own line below. Larger
    // negative magnitudes fall through to the double.
    if (magnitude < kMinMagnitude) return Value(-static_cast<std::int64_t>(magnitude));
    if (magnitude == kMinMagnitude) return Value(std::numeric_limits<std::int64_t>::min());
  }
  // An integer literal that reaches this point fits neither 64-bit form: it
  // reads as a double, and the reader notes that it met one.
  if (!is_float) saw_wide_integer_ = true;

  double value = 0.0;
  // from_chars accepts the leading minus, so the whole token is passed and must be used up to its
  // last byte.
  const auto [ptr, ec] = std::from_chars(s + start, s + pos_, value);
  if (ec == std::errc::result_out_of_range) {
    const std::string_view mantissa(s + start + (negative ? 1 : 0),
                                    mantissa_end - start - (negative ? 1 : 0));
    // from_chars reports overflow and underflow with the same code. 1e400 has leading exponent 400
    // and is refused; 1e-400 has -400 and becomes a signed zero.
    if (leading_exponent(mantissa, exponent) > 0) {
      return std::unexpected(error_after_consumed("number out of range"));
    }
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != s + pos_) {
    panic("number literal accepted by the JSON grammar was refused by from_chars");
  }
  return Value(value);
}

}  // namespace velmor::json
