#pragma once
// The building blocks of every payload writer.
//
// write_json(out, value) appends one JSON value for any field type a payload
// record holds:
//   bool -> true/false; unsigned integers -> decimal; signed -> decimal;
//   float/double -> shortest round-trip text at their own width (NaN and
//   infinities as null); std::string / std::string_view -> JSON string;
//   Bytes -> base64 string; json::Value -> the value, object keys sorted;
//   enumerations -> the JSON string of wire_name(e) (found by argument-
//   dependent lookup); std::optional<T> -> null or T; std::vector<T> -> array;
//   records -> their own `write(std::string&)`, which may return void or
//   WriterResult.
//
// A new payload family therefore only declares a struct with a write member,
// usually a one-liner over RecordFields:
//
//   WriterResult CommitInfo::write(std::string& out) const {
//     return RecordFields(out).field("version", version).field(...).finish();
//   }

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/writer.h"
#include "executor/output/writer_error.h"

namespace velmor::executor {

using WriterResult = std::expected<void, WriterError>;

// A byte string; written as standard base64 with "=" padding.
using Bytes = std::vector<std::uint8_t>;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

}  // namespace detail

template <class T>
concept WritableRecord = requires(const T& value, std::string& out) { value.write(out); };

template <class T>
WriterResult write_json(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    json::write_bool(out, value);
  } else if constexpr (std::is_same_v<T, float>) {
    json::write_f32(out, value);
  } else if constexpr (std::is_same_v<T, double>) {
    json::write_f64(out, value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    json::write_u64(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    json::write_i64(out, value);
  } else if constexpr (std::is_enum_v<T>) {
    json::write_string(out, wire_name(value));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    json::write_base64_string(out, std::span<const std::uint8_t>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    json::write_string(out, std::string_view(value));
  } else if constexpr (std::is_same_v<T, json::Value>) {
    json::write_value(out, value, /*sort_keys=*/true);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) {
      json::write_null(out);
    } else {
      return write_json(out, *value);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    json::ArrayWriter array(out);
    for (const auto& item : value) {
      if (auto written = write_json(array.element(), item); !written) return written;
    }
    array.finish();
  } else if constexpr (WritableRecord<T>) {
    if constexpr (std::is_void_v<decltype(value.write(out))>) {
      value.write(out);
    } else {
      return value.write(out);
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this payload field type");
  }
  return {};
}

// Writes one record object member by member, in call order. After the first
// failing member nothing more is written and finish() returns that failure.
class RecordFields {
 public:
  explicit RecordFields(std::string& out) : object_(out) {}

  template <class T>
  RecordFields& field(json::MemberKey key, const T& value) {
    if (status_) status_ = write_json(object_.key(key), value);
    return *this;
  }

  // A member whose value the caller writes itself with `write(out)`, which
  // returns void or WriterResult.
  template <class F>
  RecordFields& custom(json::MemberKey key, F&& write) {
    if (!status_) return *this;
    std::string& target = object_.key(key);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, std::string&>>) {
      write(target);
    } else {
      status_ = write(target);
    }
    return *this;
  }

  WriterResult finish() {
    if (status_) object_.finish();
    return status_;
  }

 private:
  json::ObjectWriter object_;
  WriterResult status_;
};

}  // namespace velmor::executor
