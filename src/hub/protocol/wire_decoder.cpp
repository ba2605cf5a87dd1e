/*
 * Reads hub JSON straight from the body through a streaming reader, turning each syntax, type or
 * shape problem into a WireError message. The typed readers look at the next character first and
 * consume a value only once its kind fits; list, map and record handle brackets and separators and
 * call back for the contents. They share the reader's position and depth_, which rises with
 * open_level and drops when the closing bracket is consumed. Nothing rewinds, so an error leaves
 * the input part-way through and is passed up at once. A caller ends with finish, which refuses
 * leftover text.
 */
#include "hub/protocol/wire_decoder.h"

#include <vector>

#include "core/json/expected_names.h"
#include "core/json/normalize.h"
#include "core/text/utf8.h"

namespace velmor::hub::protocol {

namespace {

WireError lift(json::ParseError error) { return WireError{std::move(error.message)}; }

// Converts a reader result to a WireResult, moving the value or the message out, so the argument
// is spent afterwards.
template <class T>
WireResult<T> lifted(std::expected<T, json::ParseError>&& r) {
  if (!r) return std::unexpected(lift(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

WireDecoder::WireDecoder(std::string_view body) : reader_(body, json::kDefaultDepthLimit) {}

// Moves past whitespace but leaves the character itself unread, which is why a following advance
// consumes exactly that character. A negative result means the end of input.
int WireDecoder::peek() { return reader_.peek_non_ws(); }

WireError WireDecoder::error_after(std::string_view message) const {
  return lift(reader_.error_after_consumed(message));
}

// Whitespace after the value is fine, anything else is not: `{} x` fails at the x.
WireResult<void> WireDecoder::finish() {
  if (reader_.peek_non_ws() >= 0) return std::unexpected(lift(reader_.error_here("trailing characters")));
  return {};
}

// Expects the reader to stand on an opening bracket, and tests the limit before consuming it. With
// a limit of 4, depth_ can rise to 3 and the next bracket is refused. Whoever calls this must
// lower depth_ after consuming the closing bracket.
WireResult<void> WireDecoder::open_level() {
  if (depth_ + 1 >= reader_.depth_limit()) return std::unexpected(lift(reader_.error_here("recursion limit exceeded")));
  reader_.advance();
  ++depth_;
  return {};
}

// Builds the error for a value of the wrong kind. A container is only named, but a scalar is
// parsed so that the message can describe it. Broken syntax therefore wins over the type error:
// `tru` where a string is expected reports the malformed literal.
WireError WireDecoder::invalid_type(std::string_view expectation) {
  const int c = peek();
  std::string found;
  if (c < 0) return lift(reader_.error_here("EOF while parsing a value"));
  if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    auto scalar = reader_.parse_value(depth_);
    if (!scalar) return lift(std::move(scalar.error()));
    if (scalar->is_string() && !is_valid_utf8(scalar->as_string())) return error_after("invalid unicode code point");
    found = json::describe_unexpected(*scalar);
  }
  return error_after("invalid type: " + found + ", expected " + std::string(expectation));
}

// False means that another value is next and is still unread. A leading n commits to null, so
// `nul` is an error and not false.
WireResult<bool> WireDecoder::take_null() {
  if (peek() != 'n') return false;
  auto v = reader_.parse_value(depth_);
  if (!v) return std::unexpected(lift(std::move(v.error())));
  return true;
}

WireResult<std::string> WireDecoder::text() {
  if (peek() != '"') return std::unexpected(invalid_type(kExpectText));
  auto s = lifted(reader_.parse_string());
  // Checked separately because the JSON syntax alone does not ensure that the bytes of a string
  // are valid UTF-8.
  if (s && !is_valid_utf8(*s)) return std::unexpected(error_after("invalid unicode code point"));
  return s;
}

// The limit is inclusive. With max 65535, 404 is returned, 70000 and -1 are an "invalid value"
// because they are integers out of range, and 1.5 is an "invalid type".
WireResult<std::uint64_t> WireDecoder::unsigned_integer(std::uint64_t max, std::string_view expectation) {
  const int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(invalid_type(expectation));
  auto v = reader_.parse_value(depth_);
  if (!v) return std::unexpected(lift(std::move(v.error())));
  if (v->is_u64() && v->as_u64() <= max) return v->as_u64();
  if (v->is_u64() || v->is_i64()) {
    return std::unexpected(
        error_after("invalid value: " + json::describe_unexpected(*v) + ", expected " + std::string(expectation)));
  }
  return std::unexpected(
      error_after("invalid type: " + json::describe_unexpected(*v) + ", expected " + std::string(expectation)));
}

// Integers are accepted too. Beyond 2^53 the conversion may round: 9007199254740993 becomes
// 9007199254740992.
WireResult<double> WireDecoder::f64() {
  const int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(invalid_type(kExpectF64));
  auto v = reader_.parse_value(depth_);
  if (!v) return std::unexpected(lift(std::move(v.error())));
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  return v->as_f64();
}

WireResult<bool> WireDecoder::boolean() {
  const int c = peek();
  if (c != 't' && c != 'f') return std::unexpected(invalid_type(kExpectBool));
  auto v = reader_.parse_value(depth_);
  if (!v) return std::unexpected(lift(std::move(v.error())));
  return v->as_bool();
}

WireResult<time::DateTime> WireDecoder::date_time() {
  // text() would also refuse a non-string, but its message would ask for text; testing here lets
  // the message ask for a date-time.
  if (peek() != '"') return std::unexpected(invalid_type(kExpectDateTime));
  auto s = text();
  if (!s) return std::unexpected(std::move(s.error()));
  auto parsed = time::parse_rfc3339(*s);
  if (!parsed) return std::unexpected(error_after(parsed.error()));
  return *parsed;
}

WireResult<json::Value> WireDecoder::buffered_value() {
  auto v = reader_.parse_value(depth_);
  if (!v) return std::unexpected(lift(std::move(v.error())));
  // Strings anywhere inside must be UTF-8.
  std::vector<const json::Value*> stack{&*v};
  // An explicit stack replaces recursion. The pointers stay valid because v is not changed or
  // moved until the walk is over.
  while (!stack.empty()) {
    const json::Value* cur = stack.back();
    stack.pop_back();
    if (cur->is_string()) {
      if (!is_valid_utf8(cur->as_string())) return std::unexpected(error_after("invalid unicode code point"));
    } else if (cur->is_array()) {
      for (const auto& e : cur->as_array()) stack.push_back(&e);
    } else if (cur->is_object()) {
      // Keys are not values and never reach the stack, so they are checked here.
      for (const auto& [k, e] : cur->as_object()) {
        if (!is_valid_utf8(k)) return std::unexpected(error_after("invalid unicode code point"));
        stack.push_back(&e);
      }
    }
  }
  return std::move(*v);
}

// Differs from buffered_value by normalizing the result; use that one when the value is wanted as
// parsed.
WireResult<json::Value> WireDecoder::any_value() {
  auto v = buffered_value();
  if (v) json::normalize_dynamic(*v);
  return v;
}

// Scans one well-formed value without building it and without a depth limit
// (a hub may add members of any shape that this client does not read).
WireResult<void> WireDecoder::skip_value() {
  // Holds the containers still open, innermost last. For `[1,{"a":2}]` it grows to `[`, then to
  // `[{` after the comma, shrinks at each closing bracket, and the scan ends once it is empty.
  std::vector<char> open;  // '[' or '{'
  for (;;) {
    int c = peek();
    if (c < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing a value")));
    if (c == '[' || c == '{') {
      reader_.advance();
      const int next = peek();
      if (c == '[') {
        if (next < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing a list")));
        // An empty container is complete at once, so it is never pushed and goes straight to the
        // handling of a finished value.
        if (next == ']') {
          reader_.advance();
          goto closed;
        }
        open.push_back('[');
        continue;
      }
      if (next < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing an object")));
      if (next == '}') {
        reader_.advance();
        goto closed;
      }
      if (next != '"') return std::unexpected(lift(reader_.error_here("key must be a string")));
      open.push_back('{');
      if (auto k = key(); !k) return std::unexpected(std::move(k.error()));
      continue;
    }
    if (c == '"') {
      auto s = reader_.parse_string();
      if (!s) return std::unexpected(lift(std::move(s.error())));
      if (!is_valid_utf8(*s)) return std::unexpected(error_after("invalid unicode code point"));
    } else {
      auto v = reader_.parse_value(0);  // a scalar: opens no level
      if (!v) return std::unexpected(lift(std::move(v.error())));
    }
  closed:
    // After a complete value: close containers or move to the next element.
    for (;;) {
      // With nothing left open, the value that just ended is the one to be skipped.
      if (open.empty()) return {};
      const char container = open.back();
      c = peek();
      const char close = container == '[' ? ']' : '}';
      if (c < 0) {
        return std::unexpected(
            lift(reader_.error_here(container == '[' ? "EOF while parsing a list" : "EOF while parsing an object")));
      }
      if (c == close) {
        reader_.advance();
        open.pop_back();
        continue;
      }
      if (c != ',') {
        return std::unexpected(
            lift(reader_.error_here(container == '[' ? "expected `,` or `]`" : "expected `,` or `}`")));
      }
      reader_.advance();
      c = peek();
      if (c == close) return std::unexpected(lift(reader_.error_here("trailing comma")));
      // The next key and its colon are read here so that the outer loop begins at a value in both
      // kinds of container. Input that ends after a comma in an array is caught at the top of that
      // loop.
      if (container == '{') {
        if (c < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing a value")));
        if (c != '"') return std::unexpected(lift(reader_.error_here("key must be a string")));
        if (auto k = key(); !k) return std::unexpected(std::move(k.error()));
      }
      break;
    }
  }
}

// A key string and its colon.
WireResult<std::string> WireDecoder::key() {
  auto k = lifted(reader_.parse_string());
  if (!k) return k;
  if (!is_valid_utf8(*k)) return std::unexpected(error_after("invalid unicode code point"));
  if (auto colon = reader_.parse_colon(); !colon) return std::unexpected(lift(std::move(colon.error())));
  return k;
}

// Returns the position of the name in members. Two spellings are accepted: with members a and b,
// both `"b"` and `{"b":null}` give 1.
WireResult<std::size_t> WireDecoder::enumeration(std::span<const std::string_view> members) {
  auto match = [&](const std::string& name) -> WireResult<std::size_t> {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i] == name) return i;
    }
    return std::unexpected(error_after("unknown variant `" + name + "`, expected " + json::expected_names(members)));
  };
  const int c = peek();
  if (c == '"') {
    auto s = text();
    if (!s) return std::unexpected(std::move(s.error()));
    return match(*s);
  }
  if (c != '{') return std::unexpected(lift(reader_.error_here("expected value")));
  if (auto opened = open_level(); !opened) return std::unexpected(std::move(opened.error()));
  if (peek() != '"') return std::unexpected(lift(reader_.error_here("expected value")));
  auto name = reader_.parse_string();
  if (!name) return std::unexpected(lift(std::move(name.error())));
  auto index = match(*name);
  if (!index) return index;
  if (auto colon = reader_.parse_colon(); !colon) return std::unexpected(lift(std::move(colon.error())));
  // take_null reports any other value as false and not as an error, so the kind has to be tested
  // before the call.
  if (peek() != 'n') return std::unexpected(invalid_type("unit"));
  if (auto null = take_null(); !null) return std::unexpected(std::move(null.error()));
  // Only one key is allowed; a comma and a second key end up here as an error.
  if (peek() != '}') return std::unexpected(lift(reader_.error_here("expected value")));
  reader_.advance();
  --depth_;
  return index;
}

// The callback must consume exactly one value, since the loop looks for a comma or the closing
// bracket right after it. Its first error ends the list. For `[]` it is never called.
WireResult<void> WireDecoder::list(FunctionRef<WireResult<void>()> element) {
  if (peek() != '[') return std::unexpected(invalid_type(kExpectList));
  if (auto opened = open_level(); !opened) return opened;
  int c = peek();
  if (c < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing a list")));
  if (c != ']') {
    for (;;) {
      if (auto e = element(); !e) return e;
      c = peek();
      if (c < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing a list")));
      if (c == ']') break;
      if (c != ',') return std::unexpected(lift(reader_.error_here("expected `,` or `]`")));
      reader_.advance();
      c = peek();
      if (c == ']') return std::unexpected(lift(reader_.error_here("trailing comma")));
    }
  }
  reader_.advance();
  --depth_;
  return {};
}

// On success the reader stands either on the quote of the next key, with more true, or on the
// closing brace, with more false. The brace is left unread for the caller, which also lowers
// depth_.
WireResult<void> WireDecoder::object_separator(bool& more) {
  int c = peek();
  if (c < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing an object")));
  if (c == '}') {
    more = false;
    return {};
  }
  if (c != ',') return std::unexpected(lift(reader_.error_here("expected `,` or `}`")));
  reader_.advance();
  c = peek();
  if (c == '"') {
    more = true;
    return {};
  }
  if (c == '}') return std::unexpected(lift(reader_.error_here("trailing comma")));
  if (c < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing a value")));
  return std::unexpected(lift(reader_.error_here("key must be a string")));
}

// Hands over the keys in document order, and the callback must consume the value of each. Repeated
// keys are passed on as they come, so a caller that cares has to detect them.
WireResult<void> WireDecoder::map(FunctionRef<WireResult<void>(std::string key)> entry) {
  if (peek() != '{') return std::unexpected(invalid_type(kExpectMap));
  if (auto opened = open_level(); !opened) return opened;
  int c = peek();
  if (c < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing an object")));
  if (c != '}' && c != '"') return std::unexpected(lift(reader_.error_here("key must be a string")));
  bool more = c == '"';
  while (more) {
    auto k = key();
    if (!k) return std::unexpected(std::move(k.error()));
    if (auto e = entry(std::move(*k)); !e) return e;
    if (auto sep = object_separator(more); !sep) return sep;
  }
  reader_.advance();
  --depth_;
  return {};
}

// Reads a record either as an object, with keys in any order, or as an array, with values in the
// order of shape.fields. In both forms read_field gets the field's index and must consume its
// value. A handler for unknown keys takes precedence over refuse_unknown_keys, and object_only
// turns the array form into a type error.
WireResult<void> WireDecoder::record(const RecordShape& shape, FunctionRef<WireResult<void>(std::size_t)> read_field,
                                     FunctionRef<WireResult<void>(std::string key)>* unknown, bool object_only) {
  const int c = peek();
  const auto& fields = shape.fields;
  if (c == '{') {
    if (auto opened = open_level(); !opened) return opened;
    std::vector<bool> seen(fields.size(), false);
    int next = peek();
    if (next < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing an object")));
    if (next != '}' && next != '"') return std::unexpected(lift(reader_.error_here("key must be a string")));
    bool more = next == '"';
    while (more) {
      // Does not use key(), because that would consume the colon, while a refused or duplicate key
      // has to be reported before the colon is read.
      auto k = lifted(reader_.parse_string());
      if (!k) return std::unexpected(std::move(k.error()));
      if (!is_valid_utf8(*k)) return std::unexpected(error_after("invalid unicode code point"));
      // The size serves as "no such field", as no valid index can equal it.
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == *k) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) {
        if (unknown == nullptr && shape.refuse_unknown_keys) {
          std::vector<std::string_view> names;
          for (const auto& f : fields) names.push_back(f.key);
          return std::unexpected(error_after("unknown field `" + *k + "`, expected " + json::expected_names(names)));
        }
        if (auto colon = reader_.parse_colon(); !colon) return std::unexpected(lift(std::move(colon.error())));
        if (unknown != nullptr) {
          // The handler takes over the key and must consume the value, just as skip_value would.
          if (auto u = (*unknown)(std::move(*k)); !u) return u;
        } else if (auto skipped = skip_value(); !skipped) {
          return skipped;
        }
      } else {
        if (seen[index]) {
          // Passes any whitespace after the key, so the error is raised with the reader at the
          // next token.
          peek();
          return std::unexpected(error_after("duplicate field `" + *k + "`"));
        }
        seen[index] = true;
        if (auto colon = reader_.parse_colon(); !colon) return std::unexpected(lift(std::move(colon.error())));
        if (auto r = read_field(index); !r) return r;
      }
      if (auto sep = object_separator(more); !sep) return sep;
    }
    reader_.advance();
    --depth_;
    // Runs only after the closing brace, so an error inside the object is reported before a
    // missing key. The first missing field in shape order is the one named. A key that was present
    // with null counts as seen.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].may_be_absent) {
        return std::unexpected(error_after("missing field `" + std::string(fields[i].key) + "`"));
      }
    }
    return {};
  }
  if (c == '[' && !object_only) {
    if (auto opened = open_level(); !opened) return opened;
    bool ended = false;
    // Once the array has ended, the remaining positions are only checked for may_end_array and
    // read_field is not called for them. The number in the error is the first position that may
    // not be left off, which can exceed the element count: if only the second of three fields may
    // be left off, `["x"]` gives "invalid length 2".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!ended) {
        int next = peek();
        if (next < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing a list")));
        if (next == ']') {
          ended = true;
        } else if (i > 0) {
          if (next != ',') return std::unexpected(lift(reader_.error_here("expected `,` or `]`")));
          reader_.advance();
          next = peek();
          if (next == ']') return std::unexpected(lift(reader_.error_here("trailing comma")));
          if (next < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing a value")));
        }
      }
      if (ended) {
        if (fields[i].may_end_array) continue;
        // The record ends at its closing bracket; report after it.
        reader_.advance();
        --depth_;
        return std::unexpected(error_after("invalid length " + std::to_string(i) + ", expected " +
                                           std::string(shape.array_expectation)));
      }
      if (auto r = read_field(i); !r) return r;
    }
    // If the array ended early, the reader already stands on the closing bracket. Otherwise every
    // field has been read and one more element is refused: `[1,2,3]` for two fields fails with
    // "trailing characters".
    int next = peek();
    if (!ended) {
      if (next == ',') {
        reader_.advance();
        next = peek();
        if (next == ']') return std::unexpected(lift(reader_.error_here("trailing comma")));
        return std::unexpected(lift(reader_.error_here("trailing characters")));
      }
      if (next < 0) return std::unexpected(lift(reader_.error_here("EOF while parsing a list")));
      if (next != ']') return std::unexpected(lift(reader_.error_here("expected `,` or `]`")));
    }
    reader_.advance();
    --depth_;
    return {};
  }
  return std::unexpected(invalid_type(shape.expectation));
}

}  // namespace velmor::hub::protocol
