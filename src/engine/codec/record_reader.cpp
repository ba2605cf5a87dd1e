/*
 * Reads one JSON record in a single forward pass, storing each member directly in a variable the
 * caller named in a RecordField table. The field helpers at the end pair a member name with a
 * typed target and a matching read function; read_record walks the object or array form and calls
 * that function for each value. All methods share the one position in reader_, so each must
 * consume exactly its own value before the next runs. Depth is passed down by hand and checked
 * wherever a container is opened. The first error ends the read, and targets filled before it keep
 * their new values.
 */
#include "engine/codec/record_reader.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/json/normalize.h"
#include "core/json/quick_number.h"

namespace velmor::engine {
namespace {

using json::ParseError;

std::string quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return quoted_name(names[0]);
  if (names.size() == 2) return quoted_name(names[0]) + " or " + quoted_name(names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted_name(names[i]);
  }
  return out;
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

// For a number of an acceptable kind that lies outside the target's range, such as -1 for a u64. A
// value of the wrong kind goes through invalid_type_text instead.
std::string invalid_value_text(const json::Value& found, std::string_view expected) {
  return "invalid value: " + json::describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string struct_expectation(std::string_view type_name) { return "struct " + std::string(type_name); }

std::string invalid_length_text(std::size_t length, std::string_view type_name, std::size_t fields) {
  return "invalid length " + std::to_string(length) + ", expected struct " + std::string(type_name) + " with " +
         std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

}  // namespace

RecordReader::RecordReader(std::string_view body) : reader_(body) {}

// Takes an opening bracket the caller has already peeked. `depth` is the number of containers
// around it, and the test comes before the bracket is consumed so that the error points at it.
// With a limit of 4, a container at depth 2 opens and one at depth 3 is refused.
ReadResult RecordReader::open_level(int depth) {
  if (depth + 1 >= reader_.depth_limit()) return std::unexpected(reader_.error_here("recursion limit exceeded"));
  reader_.advance();
  return {};
}

// Consumes the literal only on a full match, so after false the value is still there for the
// field's own reader to read or refuse. Just four characters are compared: for "nullx" this
// returns true, and the "x" then fails the caller's check for a separator or closing bracket.
bool RecordReader::take_null() {
  if (reader_.peek_non_ws() != 'n') return false;
  if (reader_.text().substr(reader_.pos(), 4) != "null") return false;
  reader_.advance(4);
  return true;
}

json::ParseError RecordReader::error_after_value(std::string_view message) const {
  return reader_.error_after_consumed(message);
}

ReadResult RecordReader::finish() {
  // A negative peek means the end of the text, so any byte other than whitespace is an error here.
  if (reader_.peek_non_ws() >= 0) return std::unexpected(reader_.error_here("trailing characters"));
  return {};
}

// Builds the error for a value of the wrong kind. A list or object is reported at its opening
// bracket without being read.
json::ParseError RecordReader::invalid_type_here(std::string_view expected) {
  const int c = reader_.peek_non_ws();
  if (c == '[') return reader_.error_here(invalid_type_text("sequence", expected));
  if (c == '{') return reader_.error_here(invalid_type_text("map", expected));
  // A scalar is parsed first: if it is malformed its own syntax error is returned, otherwise the
  // message can describe the value and the position falls after it.
  auto scalar = reader_.parse_value(0);
  if (!scalar) return std::move(scalar.error());
  return reader_.error_after_consumed(invalid_type_text(json::describe_unexpected(*scalar), expected));
}

std::expected<json::Value, ParseError> RecordReader::read_scalar(std::string_view expected) {
  const int c = reader_.peek_non_ws();
  if (c == '[' || c == '{') return std::unexpected(invalid_type_here(expected));
  // Depth 0 is enough because lists and objects were refused above, so nothing can nest.
  auto value = reader_.parse_value(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::move(*value);
}

// The record may be an object, matched by name, or an array, matched by the order of `fields`.
// `depth` is that of the record itself; its values are read one level deeper. Reordering a field
// table therefore changes what the array form means.
ReadResult RecordReader::read_record(std::string_view type_name, std::span<const RecordField> fields, int depth) {
  const int c = reader_.peek_non_ws();
  if (c == '{') {
    if (auto opened = open_level(depth); !opened) return opened;
    return read_object_fields(type_name, fields, depth + 1);
  }
  if (c == '[') {
    if (auto opened = open_level(depth); !opened) return opened;
    return read_array_fields(type_name, fields, depth + 1);
  }
  if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing a value"));
  return std::unexpected(invalid_type_here(struct_expectation(type_name)));
}

ReadResult RecordReader::read_field_value(const RecordField& field, int depth) {
  // A null leaves an optional target untouched, just as an absent member does, so the caller must
  // set its starting value beforehand. For a required field null goes to the field's reader:
  // read_text refuses it, while read_dynamic takes it as a value.
  if (field.optional && take_null()) return {};
  return field.read(*this, depth, field.target);
}

ReadResult RecordReader::read_object_fields(std::string_view /*type_name*/, std::span<const RecordField> fields,
                                            int depth) {
  // One flag per entry of `fields`, used twice: to refuse a repeated member and, after the closing
  // brace, to find the missing ones.
  std::vector<bool> seen(fields.size(), false);
  int c = reader_.peek_non_ws();
  if (c == '}') {
    reader_.advance();
  } else {
    if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing an object"));
    if (c != '"') return std::unexpected(reader_.error_here("key must be a string"));
    for (;;) {
      auto key = reader_.parse_string();
      if (!key) return std::unexpected(std::move(key.error()));
      // fields.size() stands for "no such field". It must be ruled out before `seen` or `fields`
      // is indexed.
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == *key) {
          index = i;
          break;
        }
      }
      // Only known names are tracked, so an unknown member may repeat. An optional member given as
      // null counts as seen too: with a field a, {"a":null,"a":1} is refused at the second key,
      // before its value is read.
      if (index < fields.size() && seen[index]) {
        return std::unexpected(reader_.error_after_consumed("duplicate field " + quoted_name(*key)));
      }
      if (auto colon = reader_.parse_colon(); !colon) return colon;
      if (index < fields.size()) {
        seen[index] = true;
        if (auto read = read_field_value(fields[index], depth); !read) return read;
      } else {
        // Unknown members are read over and dropped; they must still be well-formed.
        auto skipped = reader_.parse_value(depth);
        if (!skipped) return std::unexpected(std::move(skipped.error()));
      }
      c = reader_.peek_non_ws();
      if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing an object"));
      if (c == '}') {
        reader_.advance();
        break;
      }
      if (c != ',') return std::unexpected(reader_.error_here("expected `,` or `}`"));
      reader_.advance();
      c = reader_.peek_non_ws();
      // The loop starts with parse_string, so it may go round only with the reader standing on a
      // quote.
      if (c == '"') continue;
      if (c == '}') return std::unexpected(reader_.error_here("trailing comma"));
      if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing a value"));
      return std::unexpected(reader_.error_here("key must be a string"));
    }
  }
  // Missing fields are looked for only after the whole object was read, so a syntax error inside
  // it is reported first. When several are missing, the first in table order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional) {
      return std::unexpected(reader_.error_after_consumed("missing field " + quoted_name(fields[i].name)));
    }
  }
  return {};
}

// Reads values by position. An optional field has no name to leave out here, so its place must be
// held by null; a shorter list is refused even when only optional fields are left.
ReadResult RecordReader::read_array_fields(std::string_view type_name, std::span<const RecordField> fields,
                                           int depth) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    int c = reader_.peek_non_ws();
    if (c == ']') {
      reader_.advance();
      // `i` is the number of elements read so far. With three fields, [1,2] reaches i = 2 and
      // gives "invalid length 2, expected struct ... with 3 elements".
      return std::unexpected(reader_.error_after_consumed(invalid_length_text(i, type_name, fields.size())));
    }
    // From the second element on a comma must come first. With two fields, [1,] is therefore a
    // trailing comma and not a wrong length.
    if (i > 0) {
      if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing a list"));
      if (c != ',') return std::unexpected(reader_.error_here("expected `,` or `]`"));
      reader_.advance();
      c = reader_.peek_non_ws();
      if (c == ']') return std::unexpected(reader_.error_here("trailing comma"));
    }
    if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing a list"));
    if (auto read = read_field_value(fields[i], depth); !read) return read;
  }
  int c = reader_.peek_non_ws();
  if (c == ']') {
    reader_.advance();
    return {};
  }
  if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing a list"));
  // The comma is consumed to tell [1,2,] from [1,2,3] when there are two fields: the first is a
  // trailing comma, the second has trailing characters, reported at the extra element.
  if (c == ',') {
    reader_.advance();
    if (reader_.peek_non_ws() == ']') return std::unexpected(reader_.error_here("trailing comma"));
  }
  return std::unexpected(reader_.error_here("trailing characters"));
}

std::expected<std::uint64_t, ParseError> RecordReader::read_u64() {
  auto v = read_scalar("u64");
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_u64()) return v->as_u64();
  // An integer that is not a u64 is a negative one, so -1 is an invalid value; 1.5 or a string is
  // an invalid type.
  if (v->is_i64()) return std::unexpected(reader_.error_after_consumed(invalid_value_text(*v, "u64")));
  return std::unexpected(reader_.error_after_consumed(invalid_type_text(json::describe_unexpected(*v), "u64")));
}

std::expected<std::int64_t, ParseError> RecordReader::read_i64() {
  auto v = read_scalar("i64");
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64()) {
    // An integer held as u64 is accepted up to 9223372036854775807, which keeps the cast exact;
    // 9223372036854775808 is refused as an invalid value.
    if (v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v->as_u64());
    }
    return std::unexpected(reader_.error_after_consumed(invalid_value_text(*v, "i64")));
  }
  return std::unexpected(reader_.error_after_consumed(invalid_type_text(json::describe_unexpected(*v), "i64")));
}

// Integers are accepted as well, so 1 and 1.0 read alike. Above 2^53 the conversion may round:
// 9007199254740993 becomes 9007199254740992.
std::expected<double, ParseError> RecordReader::read_f64() {
  auto v = read_scalar("f64");
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_f64()) return v->as_f64();
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  return std::unexpected(reader_.error_after_consumed(invalid_type_text(json::describe_unexpected(*v), "f64")));
}

// Goes through double and then narrows. Lost precision is accepted: 0.1 becomes the nearest float
// and 1e-60 becomes 0. Only overflow is refused, as for 1e39, since the largest float is about
// 3.4e38.
std::expected<float, ParseError> RecordReader::read_f32() {
  auto v = read_scalar("f32");
  if (!v) return std::unexpected(std::move(v.error()));
  double d = 0;
  if (v->is_f64()) d = v->as_f64();
  else if (v->is_u64()) d = static_cast<double>(v->as_u64());
  else if (v->is_i64()) d = static_cast<double>(v->as_i64());
  else return std::unexpected(reader_.error_after_consumed(invalid_type_text(json::describe_unexpected(*v), "f32")));
  const float f = static_cast<float>(d);
  // A finite number beyond the float range would silently become an infinity.
  if (std::isfinite(d) && !std::isfinite(f)) {
    return std::unexpected(reader_.error_after_consumed(invalid_value_text(json::Value(d), "f32")));
  }
  return f;
}

std::expected<bool, ParseError> RecordReader::read_bool() {
  auto v = read_scalar("a boolean");
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_bool()) return v->as_bool();
  return std::unexpected(
      reader_.error_after_consumed(invalid_type_text(json::describe_unexpected(*v), "a boolean")));
}

std::expected<std::string, ParseError> RecordReader::read_text() {
  if (reader_.peek_non_ws() == '"') return reader_.parse_string();
  return std::unexpected(invalid_type_here("a string"));
}

std::expected<json::Value, ParseError> RecordReader::read_dynamic(int depth) {
  // The real depth is passed on, unlike for scalars, because this value may nest and must count
  // towards the same limit as the record around it.
  auto v = reader_.parse_value(depth);
  if (!v) return v;
  // Normalized in place before anyone sees the value. Unknown members, which read_object_fields
  // parses and drops, do not go through this step.
  json::normalize_dynamic(*v);
  return v;
}

// Accepts a variant as "name" or as an object with that one name and null, {"name":null}. The
// result is the index into `variants`, so callers depend on the order of that list.
std::expected<std::size_t, ParseError> RecordReader::read_unit_enum(std::string_view enum_name,
                                                                    std::span<const std::string_view> variants,
                                                                    int depth) {
  // Must be called straight after parse_string, since its error is placed after the text consumed
  // last.
  const auto variant_index = [&](const std::string& name) -> std::expected<std::size_t, ParseError> {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    std::string message = "unknown variant " + quoted_name(name);
    // The empty list has its own wording because expected_names needs at least one name to make
    // sense.
    message += variants.empty() ? ", there are no variants" : ", expected " + expected_names(variants);
    return std::unexpected(reader_.error_after_consumed(message));
  };

  int c = reader_.peek_non_ws();
  if (c == '"') {
    auto name = reader_.parse_string();
    if (!name) return std::unexpected(std::move(name.error()));
    return variant_index(*name);
  }
  if (c != '{') {
    if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing a value"));
    return std::unexpected(invalid_type_here("enum " + std::string(enum_name)));
  }
  if (auto opened = open_level(depth); !opened) return std::unexpected(std::move(opened.error()));
  c = reader_.peek_non_ws();
  if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing an object"));
  if (c != '"') return std::unexpected(reader_.error_here("key must be a string"));
  auto name = reader_.parse_string();
  if (!name) return std::unexpected(std::move(name.error()));
  auto index = variant_index(*name);
  // The name is checked before the colon and the payload are read, so an unknown variant is
  // reported ahead of any error further on.
  if (!index) return index;
  if (auto colon = reader_.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
  // Any payload other than null ends in an error. It is still read, so a malformed scalar gives
  // its own syntax error and a well-formed one is described in the message.
  if (!take_null()) {
    auto value = read_scalar("unit");
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(
        reader_.error_after_consumed(invalid_type_text(json::describe_unexpected(*value), "unit")));
  }
  c = reader_.peek_non_ws();
  if (c == '}') {
    reader_.advance();
    return index;
  }
  if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing an object"));
  // A second member is refused here, as the object form names exactly one variant.
  return std::unexpected(reader_.error_here("expected `}`"));
}

// The callback must consume exactly one value, as the loop expects a comma or the closing bracket
// right after it. It is given the depth inside the list. Whatever it stored before a later element
// failed is not undone.
ReadResult RecordReader::read_list(FunctionRef<ReadResult(RecordReader&, int)> element, int depth) {
  int c = reader_.peek_non_ws();
  if (c != '[') {
    if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing a value"));
    return std::unexpected(invalid_type_here("a sequence"));
  }
  if (auto opened = open_level(depth); !opened) return opened;
  if (reader_.peek_non_ws() == ']') {
    reader_.advance();
    return {};
  }
  for (;;) {
    if (auto read = element(*this, depth + 1); !read) return read;
    c = reader_.peek_non_ws();
    if (c == ']') {
      reader_.advance();
      return {};
    }
    if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing a list"));
    if (c != ',') return std::unexpected(reader_.error_here("expected `,` or `]`"));
    reader_.advance();
    c = reader_.peek_non_ws();
    if (c == ']') return std::unexpected(reader_.error_here("trailing comma"));
    if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing a value"));
  }
}

// Appends to `out` without clearing it. A plain list of numbers is taken in one sweep over the raw
// text; everything else goes to read_list, with read_f64 for each element. If that fails, the
// numbers read before the bad element stay in `out`.
ReadResult RecordReader::read_f64_list(std::vector<double>& out, int depth) {
  // The depth test mirrors open_level, which the quick path skips. A list nested too deep thus
  // falls through to read_list and gets its recursion error there.
  if (reader_.peek_non_ws() == '[' && depth + 1 < reader_.depth_limit()) {
    const std::string_view text = reader_.text();
    const std::size_t open = reader_.pos();
    std::size_t first = open + 1;
    while (first < text.size() && (text[first] == ' ' || text[first] == '\t' || text[first] == '\n' || text[first] == '\r')) {
      ++first;
    }
    // An empty or cut-off list is left to the general reader, so the quick reader starts on an
    // element.
    if (first < text.size() && text[first] != ']') {
      // Taken only when every element is a number the quick reader decides
      // and the list closes right after the last one; anything else is read
      // again from the bracket by the general reader, for its value or its
      // exact message.
      const std::size_t kept = out.size();
      const json::QuickListStop stop = json::read_quick_number_list(text, first, out);
      if (stop.after_number && stop.pos < text.size() && text[stop.pos] == ']') {
        // The reader still stands on the opening bracket, so the step covers the whole list. For
        // [1,2] opening at offset 10 the quick reader stops on the bracket at 14, and advancing by
        // 5 puts the reader at 15.
        reader_.advance(stop.pos + 1 - open);
        return {};
      }
      // Drops what the quick reader appended, because read_list starts again from the bracket and
      // would otherwise add those numbers twice. Elements that were in `out` before the call
      // remain.
      out.resize(kept);
    }
  }
  return read_list(
      [&](RecordReader& element, int) -> ReadResult {
        auto number = element.read_f64();
        if (!number) return std::unexpected(std::move(number.error()));
        out.push_back(*number);
        return {};
      },
      depth);
}

// Passes each key, with ownership, to the callback, which must consume the value. Repeated keys
// are not detected here: the callback sees both and has to decide.
ReadResult RecordReader::read_map(FunctionRef<ReadResult(RecordReader&, std::string, int)> entry, int depth) {
  int c = reader_.peek_non_ws();
  if (c != '{') {
    if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing a value"));
    return std::unexpected(invalid_type_here("a map"));
  }
  if (auto opened = open_level(depth); !opened) return opened;
  c = reader_.peek_non_ws();
  if (c == '}') {
    reader_.advance();
    return {};
  }
  for (;;) {
    // `c` holds the byte peeked before the loop or after the last comma, so these two checks cover
    // the first key and all later ones.
    if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing an object"));
    if (c != '"') return std::unexpected(reader_.error_here("key must be a string"));
    auto key = reader_.parse_string();
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto colon = reader_.parse_colon(); !colon) return colon;
    if (auto read = entry(*this, std::move(*key), depth + 1); !read) return read;
    c = reader_.peek_non_ws();
    if (c == '}') {
      reader_.advance();
      return {};
    }
    if (c < 0) return std::unexpected(reader_.error_here("EOF while parsing an object"));
    if (c != ',') return std::unexpected(reader_.error_here("expected `,` or `}`"));
    reader_.advance();
    c = reader_.peek_non_ws();
    if (c == '}') return std::unexpected(reader_.error_here("trailing comma"));
  }
}

namespace {

// Stores one scalar through an untyped pointer: T must be the exact type `target` points to, which
// the field helpers below ensure. The target is written only after a successful read, so a failed
// one keeps its old value. The depth is ignored because these readers take no nested values.
template <class T, auto Read>
ReadResult assign(RecordReader& reader, int /*depth*/, void* target) {
  auto value = (reader.*Read)();
  if (!value) return std::unexpected(std::move(value.error()));
  *static_cast<T*>(target) = std::move(*value);
  return {};
}

// The target here is a std::optional<T>, not a T, so it cannot share `assign`. Null does not get
// this far, as read_field_value takes it first for optional fields.
template <class T, auto Read>
ReadResult assign_optional(RecordReader& reader, int /*depth*/, void* target) {
  auto value = (reader.*Read)();
  if (!value) return std::unexpected(std::move(value.error()));
  static_cast<std::optional<T>*>(target)->emplace(std::move(*value));
  return {};
}

// Separate from `assign` because read_dynamic needs the depth for nested values.
ReadResult assign_dynamic(RecordReader& reader, int depth, void* target) {
  auto value = reader.read_dynamic(depth);
  if (!value) return std::unexpected(std::move(value.error()));
  *static_cast<json::Value*>(target) = std::move(*value);
  return {};
}

}  // namespace

// The field keeps a bare pointer to `target` and a view of `name`, so both must outlive the read.
// The typed reference is the last point where the compiler checks the type; keep it in step with
// the template argument when adding a helper.
RecordField text_field(std::string_view name, std::string& target) {
  return {name, false, &assign<std::string, &RecordReader::read_text>, &target};
}
RecordField u64_field(std::string_view name, std::uint64_t& target) {
  return {name, false, &assign<std::uint64_t, &RecordReader::read_u64>, &target};
}
RecordField i64_field(std::string_view name, std::int64_t& target) {
  return {name, false, &assign<std::int64_t, &RecordReader::read_i64>, &target};
}
RecordField f64_field(std::string_view name, double& target) {
  return {name, false, &assign<double, &RecordReader::read_f64>, &target};
}
RecordField bool_field(std::string_view name, bool& target) {
  return {name, false, &assign<bool, &RecordReader::read_bool>, &target};
}
// Required, yet a stored null is accepted and kept as a JSON null; only a missing member is an
// error.
RecordField dynamic_field(std::string_view name, json::Value& target) {
  return {name, false, &assign_dynamic, &target};
}
// Start the target as nullopt: null and absence both leave it as it was, so an older value would
// look like one that was read.
RecordField optional_text_field(std::string_view name, std::optional<std::string>& target) {
  return {name, true, &assign_optional<std::string, &RecordReader::read_text>, &target};
}
RecordField optional_u64_field(std::string_view name, std::optional<std::uint64_t>& target) {
  return {name, true, &assign_optional<std::uint64_t, &RecordReader::read_u64>, &target};
}
RecordField optional_f64_field(std::string_view name, std::optional<double>& target) {
  return {name, true, &assign_optional<double, &RecordReader::read_f64>, &target};
}
RecordField optional_bool_field(std::string_view name, std::optional<bool>& target) {
  return {name, true, &assign_optional<bool, &RecordReader::read_bool>, &target};
}

}  // namespace velmor::engine
