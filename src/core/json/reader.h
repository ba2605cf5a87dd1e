#pragma once
// The JSON reader: one forward pass that builds a Value tree in text order.
// Error messages are the system's exact texts; syntax failures end with
// " at line L column C" (L from 1; C counts the bytes of the line up to and
// including the failing byte, 0 when there is none).
//
// Where a failure points:
//   - an unexpected byte points at itself ("expected value", "trailing comma");
//   - running out of text points at the last byte ("EOF while parsing ...");
//   - a failure found after a token was consumed points at the token's last
//     byte ("expected ident", "invalid escape", "number out of range").
//
// Numbers: a literal without minus sign, fraction or exponent is U64; a
// negative literal without fraction or exponent is I64 ("-0" is F64 -0.0); a
// literal with a fraction or an exponent is F64, correctly rounded. An integer
// literal beyond both 64-bit ranges reads as F64 (callers that must refuse it
// run the integer range scan of number_scan.h first). A finite literal whose
// value overflows a double fails with "number out of range"; one that
// underflows reads as a signed zero.
//
// The text must be UTF-8; it is not re-validated.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace velmor::json {

struct ParseError {
  std::string message;  // complete text, position suffix included
};

// Each array or object uses one level of this budget; opening a level beyond
// it fails with "recursion limit exceeded".
inline constexpr int kDefaultDepthLimit = 128;

// Reads exactly one value; only whitespace (space, tab, LF, CR) may follow.
std::expected<Value, ParseError> parse(std::string_view text, int depth_limit = kDefaultDepthLimit);

// " at line L column C" for the position just before byte `index` of `text`
// (C counts the bytes of that line before `index`).
std::string position_suffix(std::string_view text, std::size_t index);

// Low-level cursor over the text, for readers that need to treat the outer
// layer specially (the command envelope) while using the shared value parser
// and its error texts for everything inside.
class Reader {
 public:
  explicit Reader(std::string_view text, int depth_limit = kDefaultDepthLimit);

  // Skips whitespace and returns the next byte without consuming it, or -1 at the end.
  int peek_non_ws();
  void advance(std::size_t n = 1) { pos_ += n; }
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  std::string_view text() const { return text_; }

  // Parses one value at the current position (leading whitespace allowed).
  // `depth` is the number of levels already open around it: the value may
  // open a level only while depth + 1 < depth_limit().
  std::expected<Value, ParseError> parse_value(int depth);
  // Parses a string token (the cursor must be at the opening quote).
  std::expected<std::string, ParseError> parse_string();
  // Expects `:` after an object key (whitespace allowed before it).
  std::expected<void, ParseError> parse_colon();

  // An error whose failing byte is the one at pos (the next, unconsumed byte);
  // at the end of the text it points at the last byte.
  ParseError error_here(std::string_view message) const;
  // An error whose failing byte is text[failing_byte_index].
  ParseError error_at(std::size_t failing_byte_index, std::string_view message) const;
  // An error after the last consumed byte (as for EOF and missing-field errors).
  ParseError error_after_consumed(std::string_view message) const;

  int depth_limit() const { return depth_limit_; }

  // Whether an integer literal read so far fits neither a signed nor an
  // unsigned 64-bit integer (and was read as a double). A text read whole
  // with this false passes the integer range scan of number_scan.h.
  bool saw_wide_integer() const { return saw_wide_integer_; }

 private:
  std::expected<Value, ParseError> parse_array_body(int depth);
  std::expected<Value, ParseError> parse_object_body(int depth);
  std::expected<Value, ParseError> parse_number();
  std::expected<void, ParseError> parse_ident(std::string_view rest);
  std::expected<void, ParseError> parse_escape(std::string& out);
  std::expected<std::uint16_t, ParseError> decode_hex_escape();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_limit_;
  bool saw_wide_integer_ = false;
};

}  // namespace velmor::json
