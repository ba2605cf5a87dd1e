/*
 * Turns single JSON values into the C++ types that record fields hold, or into a refusal message.
 * The integer readers share read_unsigned and differ only in bound and expected text; byte arrays
 * and number maps are built by calling the scalar readers on each element. Enumeration words are
 * looked up by match_word, whose index the templates in the header cast to the enum, so a word
 * list must follow its enum's values.
 */
#include "executor/command/readers/value_readers.h"

#include <limits>

#include "core/json/base64.h"
#include "core/json/normalize.h"

namespace velmor::executor::readers {

namespace {

constexpr std::string_view kBytesExpected = "a base64 string or an array of byte values";

// The unsigned integer rule shared by u64, u32 and u8: non-negative integers
// up to `max` pass, negative or larger integers are refused as values, every
// other kind as a type.
ReadResult<std::uint64_t> read_unsigned(const json::Value& v, std::uint64_t max, std::string_view expected) {
  // For u8, 255 passes, 256 and -1 are refused as values, and 1.0 is refused as a type because it
  // is neither integer kind.
  switch (v.kind()) {
    case json::Kind::U64:
      if (v.as_u64() <= max) return v.as_u64();
      return std::unexpected(invalid_value(v, expected));
    case json::Kind::I64:  // always negative: the text layer makes I64 only of negative literals
      return std::unexpected(invalid_value(v, expected));
    default:
      return std::unexpected(invalid_type(v, expected));
  }
}

}  // namespace

ReadResult<std::string> read_text(json::Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  // Moves the text out instead of copying it, so the JSON value must not be relied on afterwards.
  return std::move(v.as_string());
}

ReadResult<std::uint64_t> read_u64(json::Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

ReadResult<std::uint32_t> read_u32(json::Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return std::unexpected(std::move(r.error()));
  // The bound given to read_unsigned guarantees that this narrowing loses nothing.
  return static_cast<std::uint32_t>(*r);
}

ReadResult<std::uint8_t> read_u8(json::Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::uint8_t>(*r);
}

ReadResult<bool> read_bool(json::Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
ReadResult<double> read_f64(json::Value& v) {
  switch (v.kind()) {
    case json::Kind::U64: return static_cast<double>(v.as_u64());
    case json::Kind::I64: return static_cast<double>(v.as_i64());
    case json::Kind::F64: return v.as_f64();
    default: return std::unexpected(invalid_type(v, "f64"));
  }
}

ReadResult<json::Value> read_json_value(json::Value& v) {
  // Normalizes in place before the move, so the tree handed out is already in its final form. A
  // null is a valid value here; under read_optional it never arrives.
  json::normalize_dynamic(v);
  return std::move(v);
}

// The text "AQI=" and the array [1, 2] give the same two bytes. An empty array gives an empty byte
// string.
ReadResult<Bytes> read_bytes_field(json::Value& v) {
  if (v.is_string()) {
    auto decoded = json::base64_decode(v.as_string());
    if (!decoded) return std::unexpected("invalid base64 bytes: " + decoded.error());
    return std::move(*decoded);
  }
  if (v.is_array()) {
    json::Array& elements = v.as_array();
    Bytes out;
    out.reserve(elements.size());
    for (json::Value& element : elements) {
      // A bad element is refused with read_u8's message, which does not tell its index.
      auto b = read_u8(element);
      if (!b) return std::unexpected(std::move(b.error()));
      out.push_back(*b);
    }
    return out;
  }
  return std::unexpected(invalid_type(v, kBytesExpected));
}

ReadResult<std::map<std::string, double>> read_f64_map(json::Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, double> out;
  for (auto& [key, value] : v.as_object()) {
    auto weight = read_f64(value);
    if (!weight) return std::unexpected(std::move(weight.error()));
    // Plain insert would keep the first value of a repeated key; {"a":1,"a":2} must end as 2. The
    // number is read before the key is moved, so an earlier bad duplicate still refuses the whole
    // map.
    out.insert_or_assign(std::move(key), *weight);
  }
  return out;
}

std::optional<std::size_t> match_word(std::string_view word, std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return i;
  }
  return std::nullopt;
}

// Takes "w", {"w":null} and {"w":{}} as the same word w. Here a number is refused as a type,
// unlike in read_variant_index.
ReadResult<std::size_t> read_enum_index(json::Value& v, std::span<const std::string_view> words) {
  if (v.is_string()) {
    if (auto i = match_word(v.as_string(), words)) return *i;
    return std::unexpected(unknown_variant(v.as_string(), words));
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "string or map"));
  const json::Object& members = v.as_object();
  // Guards the front() below against an empty object.
  if (members.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
  // The word is judged before the value under it.
  const auto& [word, unit] = members.front();
  auto i = match_word(word, words);
  if (!i) return std::unexpected(unknown_variant(word, words));
  const bool is_unit = unit.is_null() || (unit.is_object() && unit.as_object().empty());
  if (!is_unit) return std::unexpected(invalid_type(unit, "unit"));
  return *i;
}

// With three words, the numbers 0 to 2 are taken as indexes and 3 is refused as a value. The
// object form is not accepted.
ReadResult<std::size_t> read_variant_index(json::Value& v, std::span<const std::string_view> words) {
  if (v.is_string()) {
    if (auto i = match_word(v.as_string(), words)) return *i;
    return std::unexpected(unknown_variant(v.as_string(), words));
  }
  if (v.is_u64()) {
    if (v.as_u64() < words.size()) return static_cast<std::size_t>(v.as_u64());
    return std::unexpected(invalid_value(v, "variant index 0 <= i < " + std::to_string(words.size())));
  }
  return std::unexpected(invalid_type(v, "variant identifier"));
}

}  // namespace velmor::executor::readers
