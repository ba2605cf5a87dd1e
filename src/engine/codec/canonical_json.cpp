#include "engine/codec/canonical_json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/plain_run.h"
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

// The bytes of a string that stop the scan of its plain run: a quote, a
// backslash, a control byte or the first byte of a multi-byte character.
#if defined(__SSE2__)
// One bit per byte of the sixteen at `at`.
unsigned string_stops16(const char* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return json::plain_stops16(v) | static_cast<unsigned>(_mm_movemask_epi8(v));
}
#endif

// The first byte at or after `at` that is not plain, or `end`.
const char* next_string_stop(const char* at, const char* begin, const char* end) {
#if defined(__SSE2__)
  while (end - at >= 16) {
    if (const unsigned stops = string_stops16(at)) return at + std::countr_zero(stops);
    at += 16;
  }
  if (end - begin >= 16) {
    // The last sixteen bytes of the text, the ones before `at` shifted out:
    // no read past the text's end.
    const auto left = static_cast<unsigned>(end - at);
    const unsigned stops = string_stops16(end - 16) >> (16 - left);
    return stops == 0 ? end : at + std::countr_zero(stops);
  }
#else
  (void)begin;
#endif
  while (at < end && kPlainByte[static_cast<unsigned char>(*at)]) ++at;
  return at;
}

// One pass over the text, front to back, without recursion: the containers
// open around the current value are a stack of their kind, their element
// count (arrays) and their last member name (objects).
class StoredFormScanner {
 public:
  StoredFormScanner(std::string_view text, std::string& scratch)
      : begin_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {}

  bool whole() {
    const char* at = begin_;
    std::size_t depth = 0;
    // What comes next: a value, a member name (and its colon), or what
    // follows a value (a comma, a closing bracket or the end).
    enum class Next { Value, Member, AfterValue } next = Next::Value;
    while (true) {
      switch (next) {
        case Next::Value: {
          if (at == end_) return false;
          const char c = *at;
          if (c == '{' || c == '[') {
            // Containers open at depths 0..kMaxJsonDocumentDepth-1, as the limit check counts them.
            if (depth >= kMaxJsonDocumentDepth) return false;
            ++at;
            const char close = c == '{' ? '}' : ']';
            if (at < end_ && *at == close) {
              ++at;
              next = Next::AfterValue;
              break;
            }
            open_[depth++] = Open{nullptr, 0, 1, c == '{'};
            next = c == '{' ? Next::Member : Next::Value;
            break;
          }
          if (c == '"') {
            if (!string(at)) return false;
          } else if (c == 't') {
            if (!literal(at, "true")) return false;
          } else if (c == 'f') {
            if (!literal(at, "false")) return false;
          } else if (c == 'n') {
            if (!literal(at, "null")) return false;
          } else if (!number(at)) {
            return false;
          }
          next = Next::AfterValue;
          break;
        }
        case Next::Member: {
          if (at == end_ || *at != '"') return false;
          const char* name = at + 1;
          if (!string(at)) return false;
          const std::string_view key(name, static_cast<std::size_t>(at - 1 - name));
          // Members in strictly ascending key bytes: a stored record is read
          // with the last of a repeated name kept, so text that repeats one
          // does not read back as itself.
          Open& object = open_[depth - 1];
          if (object.name != nullptr && !name_before(std::string_view(object.name, object.name_size), key)) return false;
          object.name = key.data();
          object.name_size = key.size();
          if (at == end_ || *at != ':') return false;
          ++at;
          next = Next::Value;
          break;
        }
        case Next::AfterValue: {
          if (depth == 0) return at == end_;
          if (at == end_) return false;
          Open& container = open_[depth - 1];
          if (*at == ',') {
            ++at;
            if (container.object) {
              next = Next::Member;
            } else {
              if (++container.count > kMaxJsonArrayLength) return false;
              next = Next::Value;
            }
            break;
          }
          if (*at != (container.object ? '}' : ']')) return false;
          ++at;
          --depth;
          break;
        }
      }
    }
  }

 private:
  struct Open {
    const char* name;  // the last member name read, none before the first
    std::size_t name_size;
    std::size_t count;  // elements of an array so far
    bool object;
  };

  bool literal(const char*& at, std::string_view word) const {
    if (static_cast<std::size_t>(end_ - at) < word.size() || std::memcmp(at, word.data(), word.size()) != 0) return false;
    at += word.size();
    return true;
  }

  // A string of well-formed UTF-8 without escapes or control bytes: the
  // writer copies such text as it stands, and writes an escape for nothing
  // else. `at` is at its opening quote, and is left past its closing one.
  bool string(const char*& at) const {
    const char* run = at + 1;
    while (true) {
      run = next_string_stop(run, begin_, end_);
      if (run == end_) return false;
      const auto c = static_cast<unsigned char>(*run);
      if (c == '"') {
        at = run + 1;
        return true;
      }
      if (c < 0x80) return false;  // a backslash or a control byte
      const std::size_t width = multibyte_width(reinterpret_cast<const unsigned char*>(run),
                                                static_cast<std::size_t>(end_ - run));
      if (width == 0) return false;
      run += width;
    }
  }

  const char* digits(const char* at) const {
    while (at < end_ && is_digit(*at)) ++at;
    return at;
  }

  // Integers read as U64 or I64 and are written back in the same digits
  // when they fit (JSON allows no leading zeros); "-0" reads as a double.
  // Any other number is in stored form when the double it reads as is
  // written back as the same text.
  bool number(const char*& at) const {
    const char* start = at;
    const bool negative = *at == '-';
    const char* integer = negative ? at + 1 : at;
    const char* p = integer;
    if (p < end_ && *p == '0') {
      ++p;
    } else if (p < end_ && is_digit(*p)) {
      p = digits(p + 1);
    } else {
      return false;
    }
    const char* integer_end = p;
    bool integral = true;
    if (p < end_ && *p == '.') {
      ++p;
      if (p >= end_ || !is_digit(*p)) return false;
      p = digits(p + 1);
      integral = false;
    }
    bool exponent_part = false;
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      exponent_part = true;
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p >= end_ || !is_digit(*p)) return false;
      p = digits(p + 1);
      integral = false;
    }
    at = p;
    const std::string_view magnitude(integer, static_cast<std::size_t>(integer_end - integer));
    if (integral) {
      if (negative) {
        if (magnitude == "0") return false;
        return magnitude.size() < 19 || (magnitude.size() == 19 && magnitude <= "9223372036854775808");
      }
      return magnitude.size() < 20 || (magnitude.size() == 20 && magnitude <= "18446744073709551615");
    }
    if (!exponent_part) {
      const std::string_view fraction(integer_end + 1, static_cast<std::size_t>(p - integer_end - 1));
      if (auto plain = plain_decimal_in_stored_form(magnitude, fraction)) return *plain;
    }
    const std::string_view token(start, static_cast<std::size_t>(p - start));
    double value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) return false;
    scratch_.clear();
    json::write_f64(scratch_, value);
    return scratch_ == token;
  }

  const char* begin_;
  const char* end_;
  std::string& scratch_;
  // Left unset: only the entries below the current depth are ever read.
  std::array<Open, kMaxJsonDocumentDepth> open_;
};

}  // namespace

bool is_stored_form_json(std::string_view text, std::string& scratch) {
  if (text.size() > kMaxPayloadEncodedBytes) return false;
  return StoredFormScanner(text, scratch).whole();
}

}  // namespace velmor::engine
