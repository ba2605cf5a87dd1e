#pragma once
// Reading of hub response bodies. Every body is one JSON value followed only
// by whitespace, decoded in one pass straight into its record; every failure
// ends the whole body with one message followed by " at line L column C",
// the place where reading stopped.
//
// Records are read from an object (keys in any order, unknown keys skipped or
// refused, a key given twice refused, missing required keys reported in
// declaration order at the closing brace) or from an array of their values in
// declaration order. Arrays and objects nest at most 127 levels deep; the
// value of a skipped key is scanned without that limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/json/expected_names.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/time/rfc3339.h"
#include "core/function_ref.h"

namespace velmor::hub::protocol {

struct WireError {
  std::string message;  // complete, position included
  bool operator==(const WireError&) const = default;
};

template <class T>
using WireResult = std::expected<T, WireError>;

// Expectation texts of the member kinds.
inline constexpr std::string_view kExpectText = "a string";
inline constexpr std::string_view kExpectU16 = "u16";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectList = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectDateTime = "an RFC 3339 date-time string";

struct FieldShape {
  std::string_view key;
  // Absent from an object without error (optional or defaulted members).
  bool may_be_absent = false;
  // May be left off the end of the array form.
  bool may_end_array = false;
};

struct RecordShape {
  std::string_view expectation;        // "struct Ref"
  std::string_view array_expectation;  // "struct Ref with 4 elements"
  std::span<const FieldShape> fields;
  bool refuse_unknown_keys = false;  // the manifest family
};

class WireDecoder {
 public:
  explicit WireDecoder(std::string_view body);

  // Runs `read` over the body, then refuses anything but whitespace after it.
  template <class T, class Read>
  static WireResult<T> decode_body(std::string_view body, Read&& read) {
    WireDecoder decoder(body);
    WireResult<T> value = read(decoder);
    if (!value) return value;
    if (auto end = decoder.finish(); !end) return std::unexpected(std::move(end.error()));
    return value;
  }

  // The next byte after whitespace, or -1 at the end of the body.
  int peek();
  // Consumes a null when one is next; true if it did.
  WireResult<bool> take_null();

  WireResult<std::string> text();
  WireResult<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view expectation);
  WireResult<double> f64();
  WireResult<bool> boolean();
  WireResult<time::DateTime> date_time();
  // Any value, objects ordered by key with the last duplicate kept.
  WireResult<json::Value> any_value();
  // Any value exactly as written (duplicates and member order kept).
  WireResult<json::Value> buffered_value();
  WireResult<void> skip_value();
  // A member of an enumeration: its wire text or a one-key object whose value
  // is null. Returns the index of the member.
  WireResult<std::size_t> enumeration(std::span<const std::string_view> members);

  WireResult<void> list(FunctionRef<WireResult<void>()> element);
  WireResult<void> map(FunctionRef<WireResult<void>(std::string key)> entry);
  // `unknown` receives keys the shape does not define (after the colon; it must
  // consume the value). Without it such keys are skipped or refused by shape.
  WireResult<void> record(const RecordShape& shape, FunctionRef<WireResult<void>(std::size_t)> read_field,
                          FunctionRef<WireResult<void>(std::string key)>* unknown = nullptr,
                          bool object_only = false);

  // "invalid type: <found>, expected <expectation>"; a scalar found is consumed.
  WireError invalid_type(std::string_view expectation);
  // A message at the place reading has reached.
  WireError error_after(std::string_view message) const;

  WireResult<void> finish();

 private:
  WireResult<void> open_level();
  WireResult<std::string> key();
  WireResult<void> object_separator(bool& more);

  json::Reader reader_;
  int depth_ = 0;  // levels currently open
};

}  // namespace velmor::hub::protocol
