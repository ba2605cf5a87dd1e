#pragma once
// The JSON reader: one forward pass that builds a Value tree in text order.
// Error messages are the system's exact texts; syntax failures end with
// " at line L column C" (L from 1; C counts the bytes of the line up to and
// including the failing byte, 0 when there is none).

#include <cstddef>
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

  // Parses one value at the current position. `depth` is the number of levels
  // already open around it.
  std::expected<Value, ParseError> parse_value(int depth);
  // Parses a string token (the cursor must be at the opening quote).
  std::expected<std::string, ParseError> parse_string();

  // An error at the current position (the byte at pos, when inside the text,
  // is the failing byte) or at the position just consumed.
  ParseError error_here(std::string_view message) const;
  ParseError error_at(std::size_t failing_byte_index, std::string_view message) const;
  // An error after the last consumed byte (as for EOF and missing-field errors).
  ParseError error_after_consumed(std::string_view message) const;

  int depth_limit() const { return depth_limit_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_limit_;
};

}  // namespace velmor::json
