#pragma once
// JsonPath: one location inside a JSON document, as a list of steps from the
// document down: object member keys and array indexes. No steps is the
// document itself (the root).
//
// Path text grammar (what parse accepts):
//   - "", "$" and "$." are the root; a leading "$" (and a "." right after it)
//     is dropped from any other text;
//   - a key in dot form is a run of key characters (Unicode alphanumerics,
//     "_" and "-"), after a ".", at the start, or right after a "]";
//   - [N] is an index: an optional "+", then decimal digits (leading zeros
//     allowed) fitting an unsigned 64-bit integer;
//   - ["..."] and ['...'] are quoted keys: a backslash before the quote
//     character or before another backslash escapes it; any other backslash
//     stays as it is;
//   - a "." before "[" means nothing; whitespace is only allowed inside
//     quoted keys.
// Then the limits: at most 256 steps, and every key passes the JSON path key
// rule (1 to 65535 bytes, no NUL, no LF).
//
// fmt() writes the canonical text, which parse reads back to the same path:
// "$" for the root; otherwise keys of key characters in dot form, other keys
// as ["..."] with backslashes doubled and quotes escaped, indexes as [N].

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error/engine_error.h"

namespace velmor::engine {

// "unsupported character in JSON path; use bracket notation ..." (151 bytes).
extern const std::string_view kJsonPathUnsupportedCharacter;

struct JsonPathSegment {
  enum class Kind : std::uint8_t { Key, Index };
  Kind kind = Kind::Key;
  std::string key;          // Key only
  std::uint64_t index = 0;  // Index only

  static JsonPathSegment make_key(std::string key) { return {Kind::Key, std::move(key), 0}; }
  static JsonPathSegment make_index(std::uint64_t index) { return {Kind::Index, {}, index}; }
  bool is_key() const { return kind == Kind::Key; }
  bool is_index() const { return kind == Kind::Index; }

  friend bool operator==(const JsonPathSegment&, const JsonPathSegment&) = default;
};

class JsonPath {
 public:
  // The root.
  JsonPath() = default;

  // Reads path text; "invalid_argument.engine.json_path" (grammar and key
  // rule) or "invalid_argument.engine.json_path_too_long" (over 256 steps).
  static std::expected<JsonPath, EngineError> parse(std::string_view text);

  // Builds a path from steps that already passed the limits (a parsed path's
  // own steps, or test fixtures); the limits are checked again here.
  static std::expected<JsonPath, EngineError> from_segments(std::vector<JsonPathSegment> segments);

  // The canonical text.
  std::string fmt() const;

  bool is_root() const { return segments_.empty(); }
  const std::vector<JsonPathSegment>& segments() const { return segments_; }

  friend bool operator==(const JsonPath&, const JsonPath&) = default;

 private:
  explicit JsonPath(std::vector<JsonPathSegment> segments) : segments_(std::move(segments)) {}

  std::vector<JsonPathSegment> segments_;
};

// Appends one key step to a path under construction (no checks; parse checks
// the finished list).
void push_json_path_key(std::vector<JsonPathSegment>& segments, std::string key);

// A character that may appear in a dot-form key: alphanumeric in Unicode
// (Alphabetic, or general category Nd, Nl or No), "_" or "-".
bool is_json_path_key_character(char32_t c);

}  // namespace velmor::engine
