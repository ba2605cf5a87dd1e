#include "engine/codec/canonical_json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "core/json/writer.h"
#include "core/same_bytes.h"
#include "core/text/utf8.h"
#include "engine/codec/stored_form_blocks.h"
#include "engine/validation/payload_limits.h"

namespace velmor::engine {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

// The walk's helpers are forced inline: the compiler's own choice, which
// shifts with whatever else the file holds, left some of them calls.
//
// The first `common` bytes at `p` as a number whose order is their byte
// order (the first byte highest), `common` at most 8; the eight bytes at `p`
// must be readable.
[[gnu::always_inline]] inline std::uint64_t leading_bytes(const char* p, std::size_t common) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return common >= 8 ? word : word & ~(~std::uint64_t{0} >> (8 * common));
}

// name_before for names whose eight bytes from the start are readable: most
// names differ (or end) within their first eight bytes.
[[gnu::always_inline]] inline bool padded_name_before(const char* a, std::size_t a_size, const char* b,
                                                      std::size_t b_size) {
  const std::size_t common = a_size < b_size ? a_size : b_size;
  const std::uint64_t x = leading_bytes(a, common), y = leading_bytes(b, common);
  if (x != y) return x < y;
  if (common > 8) {
    if (const int order = std::memcmp(a + 8, b + 8, common - 8); order != 0) return order < 0;
  }
  return a_size < b_size;
}

// The blocks a text of `size` bytes is classified in: the text and at least
// nine bytes of padding.
constexpr std::size_t indexed_blocks(std::size_t size) { return (size + 8) / stored_form::kBlockBytes + 1; }
// The bytes a text of `size` bytes is copied into: its blocks and the
// padding written past its end, which may reach into one block more.
constexpr std::size_t indexed_buffer_bytes(std::size_t size) {
  return (indexed_blocks(size) + 1) * stored_form::kBlockBytes;
}
// Texts up to this size are copied to the stack; longer ones to the heap.
constexpr std::size_t kStackTextBytes = 4096;

// The copy of a text of at most kStackTextBytes and its quote index, left
// unset: the scanner writes what it reads.
struct StackBuffer {
  explicit StackBuffer(std::size_t /*size*/) {}
  char* bytes() { return bytes_; }
  std::uint64_t* quotes() { return quotes_; }

  std::uint64_t quotes_[indexed_blocks(kStackTextBytes)];
  alignas(64) char bytes_[indexed_buffer_bytes(kStackTextBytes)];
};

// The same for a longer text, on the heap: the copy costs little beside the
// walk over that many bytes.
class HeapBuffer {
 public:
  explicit HeapBuffer(std::size_t size)
      : bytes_(static_cast<char*>(::operator new[](indexed_buffer_bytes(size), kAlignment))),
        quotes_(std::make_unique_for_overwrite<std::uint64_t[]>(indexed_blocks(size))) {}
  char* bytes() { return bytes_.get(); }
  std::uint64_t* quotes() { return quotes_.get(); }

 private:
  static constexpr std::align_val_t kAlignment{stored_form::kBlockBytes};
  struct AlignedDelete {
    void operator()(char* p) const { ::operator delete[](p, kAlignment); }
  };
  std::unique_ptr<char[], AlignedDelete> bytes_;
  std::unique_ptr<std::uint64_t[]> quotes_;
};

// The check of a text copied into blocks of 64 bytes and padded with
// spaces past its end. A space stands nowhere in stored form, so the
// padding ends every digit run and refuses every token that would run past
// the text: the walk reads ahead without a bound check. Stored form has no
// escape, no control byte and no byte of 0x80 or above outside strings, so
// a text whose bytes hold no backslash or control byte, that is well-formed
// UTF-8 as a whole and whose skeleton (strings stepped over from quote to
// quote) is in stored form, is in stored form: its strings are well-formed
// UTF-8 as well, no quote falling inside a multi-byte character.
//
// The copy and its index lie in a Buffer (StackBuffer or HeapBuffer) made
// for the text's size.
template <class Buffer>
class IndexedScanner {
 public:
  IndexedScanner(std::string_view text, std::string& scratch, stored_form::ClassifyBlocks classify)
      : size_(text.size()), blocks_(indexed_blocks(text.size())), buffer_(text.size()), scratch_(scratch),
        classify_(classify) {
    if (!text.empty()) std::memcpy(buffer_.bytes(), text.data(), text.size());  // an empty view may hold no address
    // At least nine spaces past the end: literals and names are read a word
    // at a time from a byte inside the text.
    std::memset(buffer_.bytes() + text.size(), ' ', stored_form::kBlockBytes + 8);
  }

  bool whole() { return classified() && skeleton(); }

  // Fills the quote index; false when the text holds a byte stored form
  // never holds (a backslash, a control byte) or is not well-formed UTF-8.
  bool classified() {
    const stored_form::BlockClasses classes = classify_(buffer_.bytes(), blocks_, buffer_.quotes());
    if (classes.escape_or_control) return false;
    if (classes.first_wide_block != blocks_) {
      const std::size_t from = classes.first_wide_block * stored_form::kBlockBytes;
      if (!is_valid_utf8(std::string_view(buffer_.bytes() + from, size_ - from))) return false;
    }
    return true;
  }

  // After classified(): whether the text walks as the one `pieces` were
  // taken from did (StoredFormCheck), each hole holding a value of its
  // kind in stored form.
  bool fits(const StoredFormCheck::Piece* pieces, std::size_t count, const char* literals) {
    const char* at = buffer_.bytes();
    const char* const end = buffer_.bytes() + size_;
    for (std::size_t i = 0; i < count; ++i) {
      const StoredFormCheck::Piece& piece = pieces[i];
      if (piece.size > static_cast<std::size_t>(end - at)) return false;
      // The text's padding holds the sixteen bytes read even at its end.
      if (((word_at(at) ^ piece.words[0]) & piece.masks[0]) != 0 ||
          ((word_at(at + 8) ^ piece.words[1]) & piece.masks[1]) != 0) {
        return false;
      }
      if (piece.size > 16 && !same_bytes(at + 16, literals + piece.offset + 16, piece.size - 16u)) return false;
      at += piece.size;
      switch (piece.hole) {
        case kEndHole: return at == end;
        case kStringHole: {
          if (*at != '"') return false;
          const char* close = string_end(at);
          if (close == nullptr) return false;
          at = close + 1;
          break;
        }
        default:
          if (!quick_number(at)) return false;
          break;
      }
    }
    return false;
  }

  // Once the text is accepted: its layout as `count` pieces, their literal
  // bytes in `literals`, or a count of 0 when it holds more pieces or
  // literal bytes than a StoredFormCheck keeps. A string followed by a
  // colon is a member name and stays in the literal bytes; every other
  // string, and every number, is a hole.
  void keep_layout(StoredFormCheck::Piece* pieces, std::size_t& count, char* literals) {
    count = 0;
    std::size_t used = 0;
    const char* const end = buffer_.bytes() + size_;
    const char* at = buffer_.bytes();
    const char* literal = at;
    const auto add = [&](const char* until, std::uint8_t hole) {
      const auto size = static_cast<std::size_t>(until - literal);
      if (count == StoredFormCheck::kMaxPieces || size > 255 || used + size > StoredFormCheck::kMaxLiteralBytes) {
        return false;
      }
      std::memcpy(literals + used, literal, size);
      StoredFormCheck::Piece& piece = pieces[count++];
      piece.offset = static_cast<std::uint16_t>(used);
      piece.size = static_cast<std::uint8_t>(size);
      piece.hole = hole;
      for (std::size_t w = 0; w < 2; ++w) {
        // A word of the literal's bytes, read from the text that holds them
        // (its padding past the end), masked to those within the literal.
        const std::size_t from = 8 * w;
        const std::size_t bytes = size > from ? std::min<std::size_t>(size - from, 8) : 0;
        piece.masks[w] = low_bytes_mask(bytes);
        piece.words[w] = word_at(literal + from) & piece.masks[w];
      }
      used += size;
      return true;
    };
    while (at < end) {
      const char c = *at;
      const char* value_end;
      std::uint8_t hole;
      if (c == '"') {
        const char* close = string_end(at);
        if (close[1] == ':') {
          at = close + 2;
          continue;
        }
        value_end = close + 1;
        hole = kStringHole;
      } else if (c == '-' || is_digit(c)) {
        // The text is in stored form: a number ends at the first byte that
        // is no part of one.
        value_end = at + 1;
        while (is_digit(*value_end) || *value_end == '.' || *value_end == 'e' || *value_end == 'E' ||
               *value_end == '+' || *value_end == '-') {
          ++value_end;
        }
        hole = kNumberHole;
      } else {
        ++at;
        continue;
      }
      if (!add(at, hole)) {
        count = 0;
        return;
      }
      at = literal = value_end;
    }
    if (!add(end, kEndHole)) count = 0;
  }

 private:
  // accepts() runs the classification, the fit and the walk one by one.
  friend class velmor::engine::StoredFormCheck;

  static constexpr std::uint8_t kEndHole = 0;
  static constexpr std::uint8_t kStringHole = 1;
  static constexpr std::uint8_t kNumberHole = 2;

  // The eight bytes at `p` as a word in memory order, and the mask of a
  // word's first `bytes` bytes in that order (bytes at most 8).
  [[gnu::always_inline]] static std::uint64_t word_at(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  static std::uint64_t low_bytes_mask(std::size_t bytes) {
    if (bytes == 0) return 0;
    const std::uint64_t ones = ~std::uint64_t{0};
    if constexpr (std::endian::native == std::endian::little) return ones >> (64 - 8 * bytes);
    return ones << (64 - 8 * bytes);
  }

  // number() for the common forms decided from the digits alone, as number()
  // decides them: an integer of at most 18 digits not written with a leading
  // zero, and a decimal from 1 up of at most 15 digits ending in a nonzero
  // digit, neither with an exponent. Any other number goes to number().
  [[gnu::always_inline]] bool quick_number(const char*& at) const {
    const char* integer = *at == '-' ? at + 1 : at;
    if (*integer < '1' || *integer > '9') return number(at);
    const char* p = digits_end(integer + 1);
    if (*p == 'e' || *p == 'E') return number(at);
    if (*p != '.') {
      if (p - integer >= 19) return number(at);
      at = p;
      return true;
    }
    if (!is_digit(p[1])) return false;
    const char* fraction_end = digits_end(p + 2);
    if (*fraction_end == 'e' || *fraction_end == 'E' || fraction_end[-1] == '0' || fraction_end - integer - 1 > 15) {
      return number(at);
    }
    at = fraction_end;
    return true;
  }

  struct Open {
    const char* name;  // the last member name read, none before the first
    std::size_t name_size;
    std::size_t count;  // elements of an array so far
    char close;         // '}' or ']'
  };

  // The closing quote of the string whose opening quote is at `quote`, or
  // none: the padding holds no quote.
  [[gnu::always_inline]] const char* string_end(const char* quote) {
    const auto from = static_cast<std::size_t>(quote - buffer_.bytes()) + 1;
    std::size_t block = from / stored_form::kBlockBytes;
    const std::uint64_t rest = buffer_.quotes()[block] >> (from % stored_form::kBlockBytes);
    if (rest != 0) return quote + 1 + std::countr_zero(rest);
    while (++block < blocks_) {
      const std::uint64_t quotes = buffer_.quotes()[block];
      if (quotes != 0) return buffer_.bytes() + block * stored_form::kBlockBytes + std::countr_zero(quotes);
    }
    return nullptr;
  }

  [[gnu::always_inline]] bool skeleton() {
    const char* at = buffer_.bytes();
    const char* const end = buffer_.bytes() + size_;
    std::size_t depth = 0;
    // What comes next: a value, a member name (and its colon), or what
    // follows a value (a comma, a closing bracket or the end).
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
  [[gnu::always_inline]] static const char* digits_end(const char* p) {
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

  // A number in stored form: an integer in the digits it is written back
  // in, or a double written back as the same text. The padding ends every
  // digit run.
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
  // The copy and the index: inside the scanner for a StackBuffer, where
  // the walk finds them at fixed offsets.
  Buffer buffer_;
  std::string& scratch_;
  stored_form::ClassifyBlocks classify_;
  // Left unset: only the entries below the current depth are ever read.
  std::array<Open, kMaxJsonDocumentDepth> open_;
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
  if (text.size() <= kStackTextBytes) return IndexedScanner<StackBuffer>(text, scratch, classify).whole();
  if (text.size() > kMaxPayloadEncodedBytes) return false;
  return IndexedScanner<HeapBuffer>(text, scratch, classify).whole();
}

}  // namespace

bool is_stored_form_json(std::string_view text, std::string& scratch) {
  return stored_form_with(kClassifier, text, scratch);
}

bool StoredFormCheck::accepts(std::string_view text) {
  // Layouts in a row that did not fit before the check stops keeping them:
  // texts of no common layout then pay the full walk alone.
  constexpr std::uint32_t kMaxMisses = 32;
  if (text.size() > kMaxTextBytes) return is_stored_form_json(text, scratch_);
  IndexedScanner<StackBuffer> scanner(text, scratch_, kClassifier);
  if (!scanner.classified()) return false;
  const bool kept = piece_count_ != 0;
  if (kept) {
    if (scanner.fits(pieces_.data(), piece_count_, bytes_.data())) {
      misses_ = 0;
      return true;
    }
    if (++misses_ == kMaxMisses) piece_count_ = 0;
  }
  if (!scanner.skeleton()) return false;
  if (misses_ < kMaxMisses) scanner.keep_layout(pieces_.data(), piece_count_, bytes_.data());
  return true;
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

}  // namespace velmor::engine
