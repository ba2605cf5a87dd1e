#pragma once
// Readers of one buffered JSON value as one field type. Each takes the value
// by reference and may move texts, arrays and trees out of it; on refusal it
// returns the message text and the value may be left partly moved from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/value.h"
#include "executor/command/readers/read_messages.h"
#include "executor/command/records/bytes.h"
#include "executor/command/records/enums.h"

namespace velmor::executor::readers {

template <class T>
using ReadResult = std::expected<T, std::string>;
using ReadStatus = std::expected<void, std::string>;

// A JSON string; anything else "expected a string".
ReadResult<std::string> read_text(json::Value& v);
// An integer from 0 to 2^64-1: a negative integer is refused as a value, every
// other kind (whole floating-point numbers included) as a type.
ReadResult<std::uint64_t> read_u64(json::Value& v);
// As read_u64, with integers above 4294967295 refused as values.
ReadResult<std::uint32_t> read_u32(json::Value& v);
// One byte number of a byte array: 0 to 255.
ReadResult<std::uint8_t> read_u8(json::Value& v);
// Only the literals true and false.
ReadResult<bool> read_bool(json::Value& v);
// Any JSON number, converted to the nearest double.
ReadResult<double> read_f64(json::Value& v);
// Any value. Objects come out with their keys in byte order, the last of a
// repeated key winning, at every depth.
ReadResult<json::Value> read_json_value(json::Value& v);
// A byte string: strict padded base64 text, or an array of byte numbers.
ReadResult<Bytes> read_bytes_field(json::Value& v);
// An object whose member values are numbers; a repeated key keeps its last value.
ReadResult<std::map<std::string, double>> read_f64_map(json::Value& v);

template <auto Read>
using read_value_t = typename std::invoke_result_t<decltype(Read), json::Value&>::value_type;

// The optional form of a reader: null is absent, anything else goes to Read.
template <auto Read>
ReadResult<std::optional<read_value_t<Read>>> read_optional(json::Value& v) {
  if (v.is_null()) return std::optional<read_value_t<Read>>{};
  auto r = Read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<read_value_t<Read>>{std::move(*r)};
}

// Room reserved for a list before its elements are read: never more than
// 1 MiB of element storage, however long the array.
inline constexpr std::size_t kListReserveBytes = 1048576;

// A JSON array whose elements are read in order by Read; the first refused
// element ends the reading with its own message.
template <auto Read>
ReadResult<std::vector<read_value_t<Read>>> read_list(json::Value& v) {
  using T = read_value_t<Read>;
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  json::Array& elements = v.as_array();
  std::vector<T> out;
  out.reserve(std::min(elements.size(), kListReserveBytes / sizeof(T)));
  for (json::Value& element : elements) {
    auto r = Read(element);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// An enumeration value named by its word: a string, or an object with exactly
// one key (the word) whose value is null or an empty object. Returns the
// word's index in `words`.
ReadResult<std::size_t> read_enum_index(json::Value& v, std::span<const std::string_view> words);
// A tag read directly: a string holding the word, or an unsigned integer
// taken as the index.
ReadResult<std::size_t> read_variant_index(json::Value& v, std::span<const std::string_view> words);

template <class E>
ReadResult<E> read_enum(json::Value& v) {
  auto r = read_enum_index(v, EnumWords<E>::words);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<E>(*r);
}

template <class E>
ReadResult<E> read_variant_tag(json::Value& v) {
  auto r = read_variant_index(v, EnumWords<E>::words);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<E>(*r);
}

// Exact, case-sensitive match of a word; nullopt when none matches.
std::optional<std::size_t> match_word(std::string_view word, std::span<const std::string_view> words);

}  // namespace velmor::executor::readers
