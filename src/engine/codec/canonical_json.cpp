#include "engine/codec/canonical_json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/json/writer.h"
#include "core/text/utf8.h"
#include "engine/validation/payload_limits.h"

namespace velmor::engine {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes the writer copies into a string as they stand, without ending it:
// not the quote, not a backslash, not a control byte, ASCII.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The high bit of each byte of `word` that is not plain. Bytes above the
// lowest flagged one may be flagged wrongly (borrows), but the lowest flagged
// byte is always the first byte that is not plain.
std::uint64_t not_plain_bits(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  return (zero_quote | zero_backslash | control | word) & kHighs;
}

// The first byte at or after `pos` that is not plain, or `size`. Most
// strings (member names, tags) end within a few bytes; longer runs are
// passed over eight bytes at a time.
std::size_t skip_plain(const unsigned char* bytes, std::size_t pos, std::size_t size) {
  constexpr std::size_t kShort = 16;
  const std::size_t head = size - pos < kShort ? size : pos + kShort;
  while (pos < head && kPlainByte[bytes[pos]]) ++pos;
  if (pos < head || pos == size) return pos;
  if constexpr (std::endian::native == std::endian::little) {
    while (pos + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes + pos, 8);
      if (const std::uint64_t ends = not_plain_bits(word)) return pos + static_cast<std::size_t>(std::countr_zero(ends)) / 8;
      pos += 8;
    }
  }
  while (pos < size && kPlainByte[bytes[pos]]) ++pos;
  return pos;
}

// The length of the well-formed UTF-8 character at the start of `bytes`
// (whose first byte is not ASCII), or 0.
std::size_t multibyte_width(const unsigned char* bytes, std::size_t left) {
  return utf8_sequence_length(std::string_view(reinterpret_cast<const char*>(bytes), left));
}

// Byte order of member names, as the writer sorts them.
bool name_before(std::string_view a, std::string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Decides without a conversion most numbers written as digits, a point and
// digits: the writer lays out a double whose first digit stands at a decimal
// exponent from -5 to 15 that way, with its shortest digits and no trailing
// zero after the point (or ".0" after an integral value). A decimal of at
// most 15 significant digits converts to a double whose shortest digits are
// exactly those digits: two such decimals never convert to one double. None
// when the text needs the conversion to decide (more digits, or 0.0 forms).
std::optional<bool> plain_decimal_in_stored_form(std::string_view integer, std::string_view fraction) {
  constexpr std::size_t kExactDigits = 15;
  if (integer == "0") {
    // 0.000ddd: the first significant digit at exponent -1 .. -5.
    const std::size_t zeros = fraction.find_first_not_of('0');
    if (zeros == std::string_view::npos) return std::nullopt;  // zero itself: "0.0" and "-0.0"
    if (zeros > 4) return false;
    if (fraction.back() == '0') return false;
    if (fraction.size() - zeros > kExactDigits) return std::nullopt;
    return true;
  }
  // The first digit at exponent integer.size() - 1; digits past the window
  // are written with an exponent.
  if (integer.size() > 16) return false;
  if (fraction == "0") {
    const std::size_t significant = integer.find_last_not_of('0') + 1;
    if (significant > kExactDigits) return std::nullopt;
    return true;
  }
  if (fraction.back() == '0') return false;
  if (integer.size() + fraction.size() > kExactDigits) return std::nullopt;
  return true;
}

class StoredFormScanner {
 public:
  StoredFormScanner(std::string_view text, std::string& scratch) : text_(text), scratch_(scratch) {}

  bool whole() { return value(0) && pos_ == text_.size(); }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // text_.substr without its bounds check: every caller's range lies inside.
  std::string_view piece(std::size_t from, std::size_t count) const { return std::string_view(text_.data() + from, count); }

  // Containers open at depths 0..kMaxJsonDocumentDepth-1, as the limit check counts them.
  bool value(std::size_t depth) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (text_.size() - pos_ < word.size() || std::memcmp(text_.data() + pos_, word.data(), word.size()) != 0) return false;
    pos_ += word.size();
    return true;
  }

  // A string of well-formed UTF-8 without escapes or control bytes: the
  // writer copies such text as it stands, and writes an escape for nothing
  // else. Plain ASCII is passed over eight bytes at a time.
  bool string(std::string_view& content) {
    ++pos_;
    const std::size_t start = pos_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    // Most strings are short and plain: they end here, inline.
    constexpr std::size_t kShort = 16;
    const std::size_t head = size - pos_ < kShort ? size : pos_ + kShort;
    std::size_t at = pos_;
    while (at < head && kPlainByte[bytes[at]]) ++at;
    if (at < size && bytes[at] == '"') {
      content = piece(start, at - start);
      pos_ = at + 1;
      return true;
    }
    pos_ = at;
    return string_rest(start, content);
  }

  // A string past its first plain run: longer runs, multi-byte characters.
  [[gnu::noinline]] bool string_rest(std::size_t start, std::string_view& content) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    while (true) {
      pos_ = skip_plain(bytes, pos_, size);
      if (pos_ >= size) return false;
      const unsigned char c = bytes[pos_];
      if (c == '"') {
        content = piece(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x80) return false;  // a backslash or a control byte
      const std::size_t width = multibyte_width(bytes + pos_, size - pos_);
      if (width == 0) return false;
      pos_ += width;
    }
  }

  bool object(std::size_t depth) {
    if (depth >= kMaxJsonDocumentDepth) return false;
    ++pos_;
    if (at('}')) {
      ++pos_;
      return true;
    }
    std::string_view previous;
    bool first = true;
    while (true) {
      if (!at('"')) return false;
      std::string_view key;
      if (!string(key)) return false;
      // Members in strictly ascending key bytes: a stored record is read
      // with the last of a repeated name kept, so text that repeats one does
      // not read back as itself.
      if (!first && !name_before(previous, key)) return false;
      previous = key;
      first = false;
      if (!at(':')) return false;
      ++pos_;
      if (!value(depth + 1)) return false;
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (!at('}')) return false;
      ++pos_;
      return true;
    }
  }

  bool array(std::size_t depth) {
    if (depth >= kMaxJsonDocumentDepth) return false;
    ++pos_;
    if (at(']')) {
      ++pos_;
      return true;
    }
    std::size_t count = 0;
    while (true) {
      if (++count > kMaxJsonArrayLength) return false;
      if (!value(depth + 1)) return false;
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (!at(']')) return false;
      ++pos_;
      return true;
    }
  }

  void digits() {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }

  // Integers read as U64 or I64 and are written back in the same digits
  // when they fit (JSON allows no leading zeros); "-0" reads as a double.
  // Any other number is in stored form when the double it reads as is
  // written back as the same text.
  bool number() {
    const std::size_t start = pos_;
    const bool negative = at('-');
    if (negative) ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (pos_ < text_.size() && is_digit(text_[pos_])) {
      digits();
    } else {
      return false;
    }
    const std::size_t integer_end = pos_;
    bool integral = true;
    if (at('.')) {
      ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) return false;
      digits();
      integral = false;
    }
    bool exponent_part = false;
    if (at('e') || at('E')) {
      exponent_part = true;
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) return false;
      digits();
      integral = false;
    }
    const std::string_view token = piece(start, pos_ - start);
    if (integral) {
      const std::string_view magnitude = piece(start + (negative ? 1 : 0), integer_end - start - (negative ? 1 : 0));
      if (negative) {
        if (magnitude == "0") return false;
        return magnitude.size() < 19 || (magnitude.size() == 19 && magnitude <= "9223372036854775808");
      }
      return magnitude.size() < 20 || (magnitude.size() == 20 && magnitude <= "18446744073709551615");
    }
    if (!exponent_part) {
      if (auto plain = plain_decimal_in_stored_form(piece(start + (negative ? 1 : 0), integer_end - start - (negative ? 1 : 0)),
                                                    piece(integer_end + 1, pos_ - integer_end - 1))) {
        return *plain;
      }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) return false;
    scratch_.clear();
    json::write_f64(scratch_, value);
    return scratch_ == token;
  }

  std::string_view text_;
  std::string& scratch_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_stored_form_json(std::string_view text, std::string& scratch) {
  if (text.size() > kMaxPayloadEncodedBytes) return false;
  return StoredFormScanner(text, scratch).whole();
}

}  // namespace velmor::engine
