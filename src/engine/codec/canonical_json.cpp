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
#include "engine/codec/stored_form_blocks.h"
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

// Integers read as U64 or I64 and are written back in the same digits
// when they fit (JSON allows no leading zeros); "-0" reads as a double.
bool integer_in_stored_form(bool negative, std::string_view magnitude) {
  if (negative) {
    if (magnitude == "0") return false;
    return magnitude.size() < 19 || (magnitude.size() == 19 && magnitude <= "9223372036854775808");
  }
  return magnitude.size() < 20 || (magnitude.size() == 20 && magnitude <= "18446744073709551615");
}

// Whether the double `token` reads as is written back as `token`.
bool double_in_stored_form(std::string_view token, std::string& scratch) {
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size()) return false;
  scratch.clear();
  json::write_f64(scratch, value);
  return scratch == token;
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

  // A number in stored form: an integer in the digits it is written back
  // in, or a double written back as the same text.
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
    if (integral) return integer_in_stored_form(negative, magnitude);
    if (!exponent_part) {
      const std::string_view fraction(integer_end + 1, static_cast<std::size_t>(p - integer_end - 1));
      if (auto plain = plain_decimal_in_stored_form(magnitude, fraction)) return *plain;
    }
    return double_in_stored_form(std::string_view(start, static_cast<std::size_t>(p - start)), scratch_);
  }

  const char* begin_;
  const char* end_;
  std::string& scratch_;
  // Left unset: only the entries below the current depth are ever read.
  std::array<Open, kMaxJsonDocumentDepth> open_;
};

// The first `common` bytes at `p` as a number whose order is their byte
// order (the first byte highest), `common` at most 8; the eight bytes at `p`
// must be readable.
std::uint64_t leading_bytes(const char* p, std::size_t common) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return common >= 8 ? word : word & ~(~std::uint64_t{0} >> (8 * common));
}

// name_before for names whose eight bytes from the start are readable: most
// names differ (or end) within their first eight bytes.
bool padded_name_before(const char* a, std::size_t a_size, const char* b, std::size_t b_size) {
  const std::size_t common = a_size < b_size ? a_size : b_size;
  const std::uint64_t x = leading_bytes(a, common), y = leading_bytes(b, common);
  if (x != y) return x < y;
  if (common > 8) {
    if (const int order = std::memcmp(a + 8, b + 8, common - 8); order != 0) return order < 0;
  }
  return a_size < b_size;
}

// Texts up to this size are checked through a copy on the stack with a
// block index of their quotes; longer ones byte by byte.
constexpr std::size_t kIndexedTextBytes = 4096;
constexpr std::size_t kBlocksMax = kIndexedTextBytes / stored_form::kBlockBytes + 2;

// The check of a text copied into blocks of 64 bytes and padded with
// spaces past its end. A space stands nowhere in stored form, so the
// padding ends every digit run and refuses every token that would run past
// the text: the walk reads ahead without a bound check. Stored form has no
// escape, no control byte and no byte of 0x80 or above outside strings, so
// a text whose bytes hold no backslash or control byte, that is well-formed
// UTF-8 as a whole and whose skeleton (strings stepped over from quote to
// quote) is in stored form, is in stored form: its strings are well-formed
// UTF-8 as well, no quote falling inside a multi-byte character.
class IndexedScanner {
 public:
  IndexedScanner(std::string_view text, std::string& scratch, stored_form::ClassifyBlocks classify)
      : size_(text.size()), blocks_((text.size() + 8) / stored_form::kBlockBytes + 1), scratch_(scratch),
        classify_(classify) {
    if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());  // an empty view may hold no address
    // At least nine spaces past the end: literals and names are read a word
    // at a time from a byte inside the text.
    std::memset(bytes_ + text.size(), ' ', stored_form::kBlockBytes + 8);
  }

  bool whole() {
    const stored_form::BlockClasses classes = classify_(bytes_, blocks_, quotes_);
    if (classes.escape_or_control) return false;
    if (classes.first_wide_block != blocks_) {
      const std::size_t from = classes.first_wide_block * stored_form::kBlockBytes;
      if (!is_valid_utf8(std::string_view(bytes_ + from, size_ - from))) return false;
    }
    return skeleton();
  }

 private:
  struct Open {
    const char* name;  // the last member name read, none before the first
    std::size_t name_size;
    std::size_t count;  // elements of an array so far
    char close;         // '}' or ']'
  };

  // The closing quote of the string whose opening quote is at `quote`, or
  // none: the padding holds no quote.
  const char* string_end(const char* quote) const {
    const auto from = static_cast<std::size_t>(quote - bytes_) + 1;
    std::size_t block = from / stored_form::kBlockBytes;
    const std::uint64_t rest = quotes_[block] >> (from % stored_form::kBlockBytes);
    if (rest != 0) return quote + 1 + std::countr_zero(rest);
    while (++block < blocks_) {
      if (quotes_[block] != 0) return bytes_ + block * stored_form::kBlockBytes + std::countr_zero(quotes_[block]);
    }
    return nullptr;
  }

  bool skeleton() {
    const char* at = bytes_;
    const char* const end = bytes_ + size_;
    std::size_t depth = 0;
    // The same walk as StoredFormScanner's: a value, a member name (and its
    // colon), or what follows a value.
    enum class Next { Value, Member, AfterValue } next = Next::Value;
    while (true) {
      switch (next) {
        case Next::Value: {
          const char c = *at;
          if (c == '"') {
            const char* close = string_end(at);
            if (close == nullptr) return false;
            at = close + 1;
          } else if (c == '{' || c == '[') {
            if (depth >= kMaxJsonDocumentDepth) return false;
            const char close = c == '{' ? '}' : ']';
            if (at[1] == close) {
              at += 2;
            } else {
              ++at;
              open_[depth++] = Open{nullptr, 0, 1, close};
              if (c == '{') next = Next::Member;
              break;
            }
          } else if (c == 't') {
            if (std::memcmp(at, "true", 4) != 0) return false;
            at += 4;
          } else if (c == 'f') {
            if (std::memcmp(at, "false", 5) != 0) return false;
            at += 5;
          } else if (c == 'n') {
            if (std::memcmp(at, "null", 4) != 0) return false;
            at += 4;
          } else if (!number(at)) {
            return false;
          }
          next = Next::AfterValue;
          break;
        }
        case Next::Member: {
          if (*at != '"') return false;
          const char* name = at + 1;
          const char* close = string_end(at);
          if (close == nullptr) return false;
          const auto name_size = static_cast<std::size_t>(close - name);
          Open& object = open_[depth - 1];
          if (object.name != nullptr && !padded_name_before(object.name, object.name_size, name, name_size)) {
            return false;
          }
          object.name = name;
          object.name_size = name_size;
          if (close[1] != ':') return false;
          at = close + 2;
          next = Next::Value;
          break;
        }
        case Next::AfterValue: {
          if (depth == 0) return at == end;
          Open& container = open_[depth - 1];
          if (*at == ',') {
            ++at;
            if (container.close == '}') {
              next = Next::Member;
            } else {
              if (++container.count > kMaxJsonArrayLength) return false;
              next = Next::Value;
            }
            break;
          }
          if (*at != container.close) return false;
          ++at;
          --depth;
          break;
        }
      }
    }
  }

  // The first byte at or after `p` that is not a digit, eight bytes at a
  // time: a byte b is a digit when its high bit is clear and its low seven
  // bits reach 0x30 but not 0x3A (each sum stays inside its byte). The
  // padding ends every run inside its first word past the text.
  static const char* digits_end(const char* p) {
    constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (true) {
      std::uint64_t x;
      std::memcpy(&x, p, sizeof x);
      if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
      const std::uint64_t low = x & kLows;
      const std::uint64_t digit = (low + 0x5050505050505050ULL) & ~(low + 0x4646464646464646ULL) & ~x & kHighs;
      const std::uint64_t stops = ~digit & kHighs;
      if (stops != 0) return p + std::countr_zero(stops) / 8;
      p += 8;
    }
  }

  // StoredFormScanner::number, the padding ending every digit run.
  bool number(const char*& at) const {
    const char* start = at;
    const bool negative = *at == '-';
    const char* integer = negative ? at + 1 : at;
    const char* p = integer;
    if (*p == '0') {
      ++p;
    } else if (is_digit(*p)) {
      p = digits_end(p + 1);
    } else {
      return false;
    }
    const char* integer_end = p;
    bool integral = true;
    if (*p == '.') {
      if (!is_digit(*++p)) return false;
      p = digits_end(p + 1);
      integral = false;
    }
    bool exponent_part = false;
    if (*p == 'e' || *p == 'E') {
      exponent_part = true;
      ++p;
      if (*p == '+' || *p == '-') ++p;
      if (!is_digit(*p)) return false;
      p = digits_end(p + 1);
      integral = false;
    }
    at = p;
    const std::string_view magnitude(integer, static_cast<std::size_t>(integer_end - integer));
    if (integral) {
      // Up to 18 digits fit either way; of those only "-0" is no integer.
      if (magnitude.size() < 19) return !negative || *integer != '0';
      return integer_in_stored_form(negative, magnitude);
    }
    if (!exponent_part) {
      // The common decimal, decided here as plain_decimal_in_stored_form
      // decides it: not below 1, at most 15 digits, no trailing zero.
      if (*integer != '0' && p[-1] != '0' && p - integer - 1 <= 15) return true;
      const std::string_view fraction(integer_end + 1, static_cast<std::size_t>(p - integer_end - 1));
      if (auto plain = plain_decimal_in_stored_form(magnitude, fraction)) return *plain;
    }
    return double_in_stored_form(std::string_view(start, static_cast<std::size_t>(p - start)), scratch_);
  }

  std::size_t size_;
  std::size_t blocks_;
  std::string& scratch_;
  stored_form::ClassifyBlocks classify_;
  // Left unset: only the entries below the current depth are ever read.
  std::array<Open, kMaxJsonDocumentDepth> open_;
  std::uint64_t quotes_[kBlocksMax];
  alignas(64) char bytes_[kBlocksMax * stored_form::kBlockBytes];
};

stored_form::ClassifyBlocks classifier(StoredFormBytes kind) {
  switch (kind) {
#if defined(__x86_64__)
    case StoredFormBytes::Avx2: return stored_form::classify_blocks_avx2;
    case StoredFormBytes::Sse2: return stored_form::classify_blocks_sse2;
#else
    case StoredFormBytes::Avx2:
    case StoredFormBytes::Sse2: break;
#endif
    case StoredFormBytes::Portable: break;
  }
  return stored_form::classify_blocks_portable;
}

// The fastest classifier this CPU runs, picked once per process.
const stored_form::ClassifyBlocks kClassifier = [] {
  for (const StoredFormBytes kind : {StoredFormBytes::Avx2, StoredFormBytes::Sse2}) {
    if (stored_form_bytes_supported(kind)) return classifier(kind);
  }
  return classifier(StoredFormBytes::Portable);
}();

bool stored_form_with(stored_form::ClassifyBlocks classify, std::string_view text, std::string& scratch) {
  if (text.size() > kIndexedTextBytes) {
    return text.size() <= kMaxPayloadEncodedBytes && StoredFormScanner(text, scratch).whole();
  }
  return IndexedScanner(text, scratch, classify).whole();
}

}  // namespace

bool is_stored_form_json(std::string_view text, std::string& scratch) {
  return stored_form_with(kClassifier, text, scratch);
}

bool stored_form_bytes_supported(StoredFormBytes kind) {
  switch (kind) {
    case StoredFormBytes::Portable: return true;
#if defined(__x86_64__)
    case StoredFormBytes::Sse2: return true;
    case StoredFormBytes::Avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
#else
    case StoredFormBytes::Sse2:
    case StoredFormBytes::Avx2: return false;
#endif
  }
  return false;
}

bool is_stored_form_json_with(StoredFormBytes kind, std::string_view text, std::string& scratch) {
  return stored_form_with(classifier(kind), text, scratch);
}

bool is_stored_form_json_bytewise(std::string_view text, std::string& scratch) {
  return text.size() <= kMaxPayloadEncodedBytes && StoredFormScanner(text, scratch).whole();
}

}  // namespace velmor::engine
