#pragma once
// Plain-text descriptions of a field's value type and of a record's default
// value, derived from the member type a field fills. They feed the command
// reference (docs, the agents guide), so the reference follows the readers'
// own tables instead of a copy of them.

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json/value.h"
#include "executor/command/records/bytes.h"
#include "executor/command/records/enums.h"

namespace velmor::executor::readers {

namespace description {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Any map: JSON object keys are texts whatever the key type reads them as.
template <class T>
struct is_text_map : std::false_type {};
template <class K, class T>
struct is_text_map<std::map<K, T>> : std::true_type {};

template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};

template <class E>
concept named_enum = std::is_enum_v<E> && requires { EnumWords<E>::words; };

// The unqualified name of a record type, as the compiler spells it.
template <class T>
std::string record_name() {
  std::string_view text = __PRETTY_FUNCTION__;
  const auto at = text.find("T = ");
  if (at == std::string_view::npos) return "object";
  text.remove_prefix(at + 4);
  text = text.substr(0, text.find_first_of(";]"));
  const auto colon = text.rfind("::");
  if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  return std::string(text);
}

template <class T>
std::string describe_alternatives();

template <named_enum E>
std::string enum_words(const char* separator) {
  std::string out;
  for (std::string_view word : EnumWords<E>::words) {
    if (!out.empty()) out += separator;
    out += '"';
    out += word;
    out += '"';
  }
  return out;
}

}  // namespace description

// "string", "integer", "bytes", "array of string", "\"a\" | \"b\"", or the
// record's name for a nested record.
template <class T>
std::string describe_type() {
  using namespace description;
  if constexpr (is_optional<T>::value) {
    return describe_type<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "bytes";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return "any JSON value";
  } else if constexpr (named_enum<T>) {
    return enum_words<T>(" | ");
  } else if constexpr (is_vector<T>::value) {
    return "array of " + describe_type<typename T::value_type>();
  } else if constexpr (is_text_map<T>::value) {
    return "object of " + describe_type<typename T::mapped_type>();
  } else if constexpr (is_variant<T>::value) {
    return description::describe_alternatives<T>();
  } else {
    return record_name<T>();
  }
}

namespace description {

// "A or B" for a value read as one of several forms.
template <class T>
std::string describe_alternatives() {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::string out;
    ((out += (I == 0 ? "" : " or ") + describe_type<std::variant_alternative_t<I, T>>()), ...);
    return out;
  }(std::make_index_sequence<std::variant_size_v<T>>{});
}

}  // namespace description

// The JSON text of a default member value, or "" where it has no short text.
template <class T>
std::string describe_value(const T& value) {
  using namespace description;
  if constexpr (is_optional<T>::value) {
    return value ? describe_value(*value) : std::string("null");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return '"' + value + '"';
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
  } else if constexpr (named_enum<T>) {
    const auto index = static_cast<std::size_t>(value);
    return index < EnumWords<T>::words.size() ? '"' + std::string(EnumWords<T>::words[index]) + '"' : std::string();
  } else if constexpr (is_vector<T>::value || is_text_map<T>::value) {
    return value.empty() ? (is_vector<T>::value ? "[]" : "{}") : std::string();
  } else {
    return std::string();
  }
}

// The default a freshly made record holds in the member.
template <auto Member, class Owner>
std::string describe_default() {
  const Owner record{};
  return describe_value(record.*Member);
}

}  // namespace velmor::executor::readers
