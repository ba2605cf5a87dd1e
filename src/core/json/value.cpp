/*
 * Looks up object members, tests whether numbers survive a double and words values for type
 * errors, each according to the kind the Value holds.
 */
#include "core/json/value.h"

#include "core/json/float_text.h"
#include "core/json/quote.h"

namespace velmor::json {

// A linear scan; on a value that is no object, std::get throws.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool number_is_exact_double(const Value& v) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (v.is_u64()) {
    const double d = static_cast<double>(v.as_u64());
    // The range test must come first: 2^64 - 1 rounds up to 2^64, and casting that back is
    // undefined. 2^53 + 1 rounds to 2^53 and fails the comparison.
    return d < kTwoTo64 && static_cast<std::uint64_t>(d) == v.as_u64();
  }
  if (v.is_i64()) {
    const double d = static_cast<double>(v.as_i64());
    // Only the upper end needs a test, since -2^63 is an exact double.
    return d < kTwoTo63 && static_cast<std::int64_t>(d) == v.as_i64();
  }
  return true;
}

std::string describe_unexpected(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Kind::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Kind::F64:
      out = "floating point `";
      append_float_message(out, v.as_f64());
      out += "`";
      return out;
    case Kind::String:
      out = "string ";
      append_quoted_for_message(out, v.as_string());
      return out;
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return out;
}

}  // namespace velmor::json
