#pragma once
// Compact JSON writing straight into a growable text buffer. No whitespace is
// ever written. Callers manage commas through ObjectWriter / ArrayWriter or by
// hand.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace velmor::json {

// Output escaping: `"` and `\` escaped, \b \t \n \f \r as short escapes, other
// U+0000..U+001F as \u00XX (lower-case hex); everything else copied as UTF-8.
void write_string(std::string& out, std::string_view text);

// How write_string writes each byte: 0 when it is copied as it is, otherwise
// the letter of its short escape, or 'u' for the \u00XX form, whose two hex
// digits come from kEscapeHexDigits. Writers of their own that must give the
// same text (the JSON Lines export) take both from here.
inline constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();
inline constexpr char kEscapeHexDigits[] = "0123456789abcdef";

// An object member's key, knowing whether it holds a byte write_string would
// escape. A key written as a literal is checked while compiling, so record
// writers pay nothing for the check; any other text is checked when made.
class MemberKey {
 public:
  template <std::size_t N>
  consteval MemberKey(const char (&text)[N]) : text_(text, N - 1), plain_(all_plain(text_)) {}
  MemberKey(std::string_view text);
  MemberKey(const std::string& text) : MemberKey(std::string_view(text)) {}

  std::string_view text() const { return text_; }
  bool plain() const { return plain_; }

 private:
  static constexpr bool all_plain(std::string_view text) {
    for (const char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
  }

  std::string_view text_;
  bool plain_;
};

// An object member's key as write_string writes it, followed by `:`, with a
// `,` before it unless it is the first member.
void write_member_key(std::string& out, MemberKey key, bool first);

// The same for a key known to hold nothing to escape. Inline, so that a
// literal key is copied with its length known while compiling.
inline void write_plain_member_key(std::string& out, std::string_view key, bool first) {
  const std::size_t at = out.size();
  const std::size_t total = at + key.size() + (first ? 3 : 4);
  // The length comes from `total`, not from the size handed to the callback:
  // libstdc++ 12 hands over the grown capacity there when it reallocates.
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    char* w = p + at;
    if (!first) *w++ = ',';
    *w++ = '"';
    std::memcpy(w, key.data(), key.size());
    w += key.size();
    w[0] = '"';
    w[1] = ':';
    return total;
  });
}

void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
void write_bool(std::string& out, bool v);
void write_null(std::string& out);

// Shortest round-trip text at the value's own width. NaN and infinities are
// written as null. Plain notation when the decimal exponent of the first digit
// lies in [-5, 15] (f64) or [-6, 12] (f32), integral values ending in ".0";
// otherwise d[.ddd]e(+|-)X.
void write_f64(std::string& out, double v);
void write_f32(std::string& out, float v);

// Standard base64 with "=" padding, as a JSON string.
void write_base64_string(std::string& out, std::span<const std::uint8_t> bytes);

// A dynamic value. With sort_keys, object members come out in ascending byte
// order of their keys at every depth (stable for duplicates).
void write_value(std::string& out, const Value& v, bool sort_keys = true);

// Writes `{`, then members with commas, then `}` on finish().
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Writes the key (and the comma before it); the caller then writes the value.
  std::string& key(MemberKey k) {
    if (k.plain()) {
      write_plain_member_key(out_, k.text(), first_);
    } else {
      write_member_key(out_, k, first_);
    }
    first_ = false;
    return out_;
  }
  void finish() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out) : out_(out) { out_.push_back('['); }
  // Writes the comma before an element; the caller then writes the element.
  std::string& element() {
    if (!first_) out_.push_back(',');
    first_ = false;
    return out_;
  }
  void finish() { out_.push_back(']'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace velmor::json
