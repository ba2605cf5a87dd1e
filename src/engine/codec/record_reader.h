#pragma once
// Reading a stored record body by the reading rules shared by every record
// codec:
//  - a record is a JSON object or a JSON array holding its fields by
//    position; anything else is "invalid type: ..., expected struct <Name>";
//  - object members are matched byte for byte; unknown members are read over
//    (they must still be well-formed) and dropped; a field given twice is
//    "duplicate field `f`"; a required field left out is "missing field `f`"
//    (the first in field order); an optional field left out or null is absent;
//  - in the array form every field has its position; a short array is
//    "invalid length N, expected struct <Name> with M elements", a long one
//    fails at the first surplus element ("trailing characters", or
//    "trailing comma" when only the closing bracket follows the comma);
//  - every array or object opened counts one nesting level, the record's own
//    included; opening a level beyond 127 is "recursion limit exceeded".
// Every message ends with " at line L column C" where the reader stopped.
//
// Unlike the command readers, stored-record readers never refuse unknown
// members: a newer writer may add fields that an older reader skips.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "engine/codec/function_ref.h"

namespace velmor::engine {

class RecordReader;

using ReadResult = std::expected<void, json::ParseError>;

// Reads one field's value at the cursor into `target`. `depth` is the number
// of levels open around the value.
using FieldReadFn = ReadResult (*)(RecordReader& reader, int depth, void* target);

// One field of a record, in the record's field order.
struct RecordField {
  std::string_view name;
  bool optional = false;  // null or left out reads as absent; the reader is not called
  FieldReadFn read = nullptr;
  void* target = nullptr;
};

class RecordReader {
 public:
  explicit RecordReader(std::string_view body);

  // A record in object or array form. `depth` is the number of levels open
  // around it (0 for the body itself).
  ReadResult read_record(std::string_view type_name, std::span<const RecordField> fields, int depth);

  // Unsigned 64-bit: a JSON integer 0..2^64-1. A negative integer is an
  // invalid value; a fraction, an exponent or a larger integer is an invalid
  // type (floating point); so is any non-number.
  std::expected<std::uint64_t, json::ParseError> read_u64();
  std::expected<std::int64_t, json::ParseError> read_i64();
  // Any JSON number.
  std::expected<double, json::ParseError> read_f64();
  // Any JSON number whose value fits a 32-bit float (a finite number that
  // would become an infinity is an invalid value).
  std::expected<float, json::ParseError> read_f32();
  std::expected<bool, json::ParseError> read_bool();
  // A JSON string; escapes decoded.
  std::expected<std::string, json::ParseError> read_text();
  // Any JSON value, with object members sorted by key and the last of a
  // repeated key kept.
  std::expected<json::Value, json::ParseError> read_dynamic(int depth);
  // A unit enumeration: the variant name as a string, or an object with the
  // single member <name>: null. Returns the variant's index.
  std::expected<std::size_t, json::ParseError> read_unit_enum(std::string_view enum_name,
                                                               std::span<const std::string_view> variants, int depth);
  // A JSON array; `element` reads each element (at depth + 1).
  ReadResult read_list(FunctionRef<ReadResult(RecordReader&, int)> element, int depth);
  // A JSON array of numbers, each appended to `out` as read_f64 reads it;
  // what it accepts and every error are those of read_list with read_f64
  // elements. A list of common number literals is read in one pass.
  ReadResult read_f64_list(std::vector<double>& out, int depth);
  // A JSON object read as a map from member name to value: `entry` reads the
  // value of each member (at depth + 1), in text order, given the member's
  // name. A repeated name is passed again; the caller decides what it means.
  ReadResult read_map(FunctionRef<ReadResult(RecordReader&, std::string, int)> entry, int depth);

  // Consumes a `null` at the cursor; false (nothing consumed) for anything else.
  bool take_null();

  // An error with the reader's position after the last value read, for
  // checks that run while the body is read (a stored name's rule).
  json::ParseError error_after_value(std::string_view message) const;

  // Only whitespace may follow the record.
  ReadResult finish();

 private:
  ReadResult read_object_fields(std::string_view type_name, std::span<const RecordField> fields, int depth);
  ReadResult read_array_fields(std::string_view type_name, std::span<const RecordField> fields, int depth);
  ReadResult read_field_value(const RecordField& field, int depth);
  // A value that is the wrong type for what is expected, described as the
  // type error names it; containers are described without being consumed.
  json::ParseError invalid_type_here(std::string_view expected);
  // Reads a scalar (or describes a container without consuming it).
  std::expected<json::Value, json::ParseError> read_scalar(std::string_view expected);
  ReadResult open_level(int depth);

  json::Reader reader_;
};

// Binders from a field name to the member a record reads it into.
RecordField text_field(std::string_view name, std::string& target);
RecordField u64_field(std::string_view name, std::uint64_t& target);
RecordField i64_field(std::string_view name, std::int64_t& target);
RecordField f64_field(std::string_view name, double& target);
RecordField bool_field(std::string_view name, bool& target);
RecordField dynamic_field(std::string_view name, json::Value& target);
RecordField optional_text_field(std::string_view name, std::optional<std::string>& target);
RecordField optional_u64_field(std::string_view name, std::optional<std::uint64_t>& target);
RecordField optional_f64_field(std::string_view name, std::optional<double>& target);
RecordField optional_bool_field(std::string_view name, std::optional<bool>& target);

// A field read by the caller's own callable `read(reader, depth)`, which must
// outlive the RecordField (keep it in a named local).
template <class Read>
RecordField custom_field(std::string_view name, Read& read, bool optional = false) {
  return RecordField{name, optional,
                     [](RecordReader& reader, int depth, void* target) -> ReadResult {
                       return (*static_cast<Read*>(target))(reader, depth);
                     },
                     static_cast<void*>(&read)};
}

}  // namespace velmor::engine
