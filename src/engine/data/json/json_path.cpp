/*
 * Turns path text into a checked list of key and index steps, and turns such a list back into
 * canonical text. JsonPath::parse strips the leading "$" form and lets a parser walk the rest left
 * to right, with one cursor that each successful step moves forward. The finished list then goes
 * through the same limit check that from_segments uses, so both ways of building a path from input
 * meet the same rules. Writing text reuses the parser's scan for key characters, which keeps the
 * choice between dot and bracket form in line with what parsing accepts.
 */
#include "engine/data/json/json_path.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/data/json/unicode_tables.h"
#include "engine/validation/payload_limits.h"
#include "engine/validation/utf8_text.h"

namespace velmor::engine {

const std::string_view kJsonPathUnsupportedCharacter =
    "unsupported character in JSON path; use bracket notation (e.g. [\"my.key\"]) to address keys with dots, "
    "spaces, or other characters outside [A-Za-z0-9_-]";

namespace {

constexpr std::string_view kPathCode = "invalid_argument.engine.json_path";

EngineError path_error(std::string_view message) { return EngineError::new_error(kPathCode, std::string(message)); }

// The end of the run of key characters that starts at `pos`.
std::size_t key_run_end(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    // pos still stands before the refused character, so the returned end never falls inside a
    // multi-byte one.
    if (!is_json_path_key_character(next_code_point(text, next))) break;
    pos = next;
  }
  return pos;
}

// True only if the run covers the whole key: "my-key" qualifies, while "a.b" stops at the dot and
// needs brackets.
bool is_dot_form_key(std::string_view key) { return !key.empty() && key_run_end(key, 0) == key.size(); }

// "+"? digits, fitting an unsigned 64-bit integer.
std::expected<std::uint64_t, EngineError> parse_index(std::string_view digits) {
  if (digits.empty()) return std::unexpected(path_error("empty array index in JSON path"));
  std::string_view rest = digits;
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::unexpected(path_error("invalid array index in JSON path"));
  std::uint64_t value = 0;
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return std::unexpected(path_error("invalid array index in JSON path"));
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 still fits and gives UINT64_MAX, but digit 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(path_error("invalid array index in JSON path"));
    value = value * 10 + digit;
  }
  return value;
}

// Good for one run: it views the caller's text without owning it, and run() moves the collected
// steps out.
class PathParser {
 public:
  explicit PathParser(std::string_view text) : text_(text) {}

  std::expected<std::vector<JsonPathSegment>, EngineError> run() {
    while (pos_ < text_.size()) {
      const char ch = text_[pos_];
      std::expected<void, EngineError> step;
      if (ch == '.') {
        step = after_dot();
      } else if (ch == '[') {
        step = bracket();
      } else {
        // Reached at the start of the text or right after a "]", so "[0]a" reads as index 0, then
        // key "a".
        step = dot_key(pos_);
      }
      if (!step) return std::unexpected(std::move(step.error()));
    }
    return std::move(segments_);
  }

 private:
  std::expected<void, EngineError> after_dot() {
    const std::size_t next = pos_ + 1;
    // Refuses a trailing dot ("a.") and a doubled one ("a..b").
    if (next >= text_.size() || text_[next] == '.') return std::unexpected(path_error("empty key in JSON path"));
    if (text_[next] == '[') {
      pos_ = next;  // a dot before a bracket means nothing
      return {};
    }
    return dot_key(next);
  }

  std::expected<void, EngineError> dot_key(std::size_t start) {
    const std::size_t end = key_run_end(text_, start);
    // An empty run means the first character can't be in a dot key. In "a b" the key "a" is stored
    // first, and the space then fails here on the next step.
    if (end == start) return std::unexpected(path_error(kJsonPathUnsupportedCharacter));
    segments_.push_back(JsonPathSegment::make_key(std::string(text_.substr(start, end - start))));
    pos_ = end;
    return {};
  }

  std::expected<void, EngineError> bracket() {
    const std::size_t open = pos_;
    if (open + 1 >= text_.size()) return std::unexpected(path_error("unclosed bracket in JSON path"));
    const char next = text_[open + 1];
    // Quoted keys branch off before the search for "]", since they may contain that character
    // themselves, as in ["a]b"].
    if (next == '"' || next == '\'') return quoted_key(next, open + 2);
    const std::size_t close = text_.find(']', open + 1);
    if (close == std::string_view::npos) return std::unexpected(path_error("unclosed bracket in JSON path"));
    auto index = parse_index(text_.substr(open + 1, close - open - 1));
    if (!index) return std::unexpected(std::move(index.error()));
    segments_.push_back(JsonPathSegment::make_index(*index));
    pos_ = close + 1;
    return {};
  }

  std::expected<void, EngineError> quoted_key(char quote, std::size_t pos) {
    std::string key;
    while (pos < text_.size()) {
      const char ch = text_[pos];
      if (ch == quote) {
        // An unescaped quote must end the key with "]" directly behind it; ["a"b"] fails at its
        // second quote.
        if (pos + 1 >= text_.size() || text_[pos + 1] != ']') {
          return std::unexpected(path_error("unclosed bracket in JSON path"));
        }
        if (key.empty()) return std::unexpected(path_error("empty key in JSON path"));
        segments_.push_back(JsonPathSegment::make_key(std::move(key)));
        pos_ = pos + 2;
        return {};
      }
      // Only the quote character in use can be escaped: inside double quotes, \' keeps its
      // backslash and adds both characters.
      if (ch == '\\' && pos + 1 < text_.size() && (text_[pos + 1] == quote || text_[pos + 1] == '\\')) {
        key.push_back(text_[pos + 1]);
        pos += 2;
        continue;
      }
      // Any other byte, a lone backslash included, is part of the key.
      key.push_back(ch);
      ++pos;
    }
    return std::unexpected(path_error("unclosed quoted key in JSON path"));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<JsonPathSegment> segments_;
};

std::expected<std::vector<JsonPathSegment>, EngineError> check_limits(std::vector<JsonPathSegment> segments) {
  // Hands out a pointer to the key, or null for an index step, which has no key to check.
  return validate_json_path_limits(std::move(segments), [](const JsonPathSegment& segment) -> const std::string* {
    return segment.is_key() ? &segment.key : nullptr;
  });
}

}  // namespace

bool is_json_path_key_character(char32_t c) { return c == '_' || c == '-' || is_unicode_alphanumeric(c); }

void push_json_path_key(std::vector<JsonPathSegment>& segments, std::string key) {
  segments.push_back(JsonPathSegment::make_key(std::move(key)));
}

std::expected<JsonPath, EngineError> JsonPath::parse(std::string_view text) {
  if (text.empty() || text == "$" || text == "$.") return JsonPath{};
  // "$." has to be tried before "$": stripping only the "$" from "$.a" would leave ".a", which the
  // dot check below refuses.
  if (text.starts_with("$.")) {
    text.remove_prefix(2);
  } else if (text.starts_with('$')) {
    text.remove_prefix(1);
  }
  // Catches "$..a", now ".a", and also text that began with a dot. Later double dots get the empty
  // key error from the parser.
  if (text.starts_with('.')) return std::unexpected(path_error("recursive descent is not supported in JSON path"));
  auto segments = PathParser(text).run();
  if (!segments) return std::unexpected(std::move(segments.error()));
  auto checked = check_limits(std::move(*segments));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return JsonPath(std::move(*checked));
}

std::expected<JsonPath, EngineError> JsonPath::from_segments(std::vector<JsonPathSegment> segments) {
  auto checked = check_limits(std::move(segments));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return JsonPath(std::move(*checked));
}

std::string JsonPath::fmt() const {
  if (segments_.empty()) return "$";
  std::string out;
  for (const JsonPathSegment& segment : segments_) {
    if (segment.is_index()) {
      out.push_back('[');
      out += std::to_string(segment.index);
      out.push_back(']');
    } else if (is_dot_form_key(segment.key)) {
      // No dot goes before the first step, so key "a", index 0 and key "b" give "a[0].b".
      if (!out.empty()) out.push_back('.');
      out += segment.key;
    } else {
      out += "[\"";
      for (char ch : segment.key) {
        // Mirrors the escapes quoted_key undoes. Single quotes need none, because the key is
        // always written in double quotes.
        if (ch == '\\' || ch == '"') out.push_back('\\');
        out.push_back(ch);
      }
      out += "\"]";
    }
  }
  return out;
}

}  // namespace velmor::engine
