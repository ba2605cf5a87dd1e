#pragma once
// The JSON tree used for buffered command content and for dynamic values
// (documents, payloads, metadata). Objects keep their entries in text order
// and keep duplicate keys; callers that need sorted output sort on write.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

struct Null {};

class Value {
 public:
  Value() : v_(Null{}) {}
  Value(std::nullptr_t) : v_(Null{}) {}
  explicit Value(bool b) : v_(b) {}
  explicit Value(std::uint64_t u) : v_(u) {}
  explicit Value(std::int64_t i) : v_(i) {}
  explicit Value(double d) : v_(d) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(std::string_view s) : v_(std::string(s)) {}
  explicit Value(const char* s) : v_(std::string(s)) {}
  explicit Value(Array a) : v_(std::move(a)) {}
  explicit Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_u64() const { return kind() == Kind::U64; }
  bool is_i64() const { return kind() == Kind::I64; }
  bool is_f64() const { return kind() == Kind::F64; }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors assume the kind was checked first.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // First member with this key, or nullptr.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

inline bool operator==(Null, Null) { return true; }

// How a value is named in "invalid type: X, expected ..." messages:
// `string "abc"`, `integer `5``, `floating point `1.5``, `boolean `true``,
// `null`, `sequence`, `map`. Floats use the message style of float_text.h,
// texts the quoting of quote.h.
std::string describe_unexpected(const Value& v);

// Whether a number reads back unchanged through a double: always for a
// floating-point number, for an integer when it has an exact double form
// (every integer up to 2^53 in magnitude, and some beyond).
bool number_is_exact_double(const Value& v);

}  // namespace velmor::json
