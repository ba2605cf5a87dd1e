#pragma once
// Writing a stored record: the format version byte, then the record's fields
// as one compact JSON object in the record's field order. Texts are escaped as
// the JSON writer does (quote, backslash, short escapes, \u00XX for other
// bytes below 0x20; DEL and non-ASCII unescaped); doubles and 32-bit floats
// take their shortest round-trip text; dynamic values are written with their
// object members in ascending key order.
//
// A stored record never holds a number it cannot read back: a NaN or an
// infinity has no JSON form, so writing one fails the record (the writer
// keeps the first such failure and returns it from finish()).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "engine/codec/record_envelope.h"
#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

class RecordWriter;
class RecordArrayWriter;

// Whether a NaN or an infinity lies anywhere in `value`, which then has no
// JSON form: the check every record writer makes before writing a value.
bool holds_non_finite(const json::Value& value);

// Members of one JSON object. The caller writes them in field order and calls
// finish() once.
class RecordObjectWriter {
 public:
  void text(std::string_view name, std::string_view value);
  void u64(std::string_view name, std::uint64_t value);
  void i64(std::string_view name, std::int64_t value);
  void boolean(std::string_view name, bool value);
  void f64(std::string_view name, double value);
  void f32(std::string_view name, float value);
  void null(std::string_view name);
  void dynamic(std::string_view name, const json::Value& value);
  // A unit enumeration: the variant's name as a JSON string.
  void unit_enum(std::string_view name, std::string_view variant);
  // Absent optionals are written as null; a record whose format leaves the
  // member out instead simply does not call these.
  void optional_text(std::string_view name, const std::optional<std::string>& value);
  void optional_u64(std::string_view name, const std::optional<std::uint64_t>& value);
  void optional_f64(std::string_view name, const std::optional<double>& value);
  void f32_list(std::string_view name, std::span<const float> values);
  // A nested record or list under `name`.
  RecordObjectWriter object(std::string_view name);
  RecordArrayWriter array(std::string_view name);
  void finish();

 private:
  friend class RecordWriter;
  friend class RecordArrayWriter;
  explicit RecordObjectWriter(RecordWriter& writer);
  std::string& key(std::string_view name);

  RecordWriter* writer_;
  bool first_ = true;
};

// Elements of one JSON array.
class RecordArrayWriter {
 public:
  void text(std::string_view value);
  void u64(std::uint64_t value);
  void f64(double value);
  void f32(float value);
  void dynamic(const json::Value& value);
  RecordObjectWriter object();
  RecordArrayWriter array();
  void finish();

 private:
  friend class RecordWriter;
  friend class RecordObjectWriter;
  RecordArrayWriter(RecordWriter& writer, std::string_view field);
  std::string& element();

  RecordWriter* writer_;
  std::string_view field_;  // the field the array belongs to, for messages
  bool first_ = true;
};

class RecordWriter {
 public:
  // Starts the value with `version` (0x01 for every JSON-bodied record).
  explicit RecordWriter(std::uint8_t version = kRecordFormatV1);
  // Starts a value that holds the JSON text alone (the one record stored
  // without a version byte).
  static RecordWriter without_version();
  // Starts the value after the bytes `buffer` already holds (taken over and
  // handed back by take_buffer), so that many values share one buffer.
  RecordWriter(std::string buffer, std::uint8_t version);

  // The record's top-level object.
  RecordObjectWriter object();

  // The row value, or "invalid_argument.engine.<subject>" with
  // "<writer words>: <first failure>".
  std::expected<storage::Bytes, EngineError> finish(const RecordKind& kind) &&;
  // For the records whose writers have no error result: a failure there is a
  // defect (their fields are validated before they are written) and ends in a
  // panic with "<writer words>: <first failure>".
  storage::Bytes finish_or_panic(const RecordKind& kind) &&;
  // The buffer with the value after its earlier bytes, whether or not the
  // value failed (see failure()).
  std::string take_buffer() &&;

  // The first failure met so far, if any.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  friend class RecordObjectWriter;
  friend class RecordArrayWriter;
  RecordWriter(std::uint8_t version, bool with_version);
  void write_f64(std::string_view field, double value);
  void write_f32(std::string_view field, float value);
  void write_dynamic(std::string_view field, const json::Value& value);
  void fail_non_finite(std::string_view field);

  std::string out_;
  std::optional<std::string> failure_;
};

}  // namespace velmor::engine
