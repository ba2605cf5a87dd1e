/*
 * Builds the refusal texts for the command readers from names, counts and JSON values. The
 * functions keep no state; some of them make a phrase that others take as their "expected" part.
 */
#include "executor/command/readers/read_messages.h"

#include <cstdint>

namespace velmor::executor::readers {

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
  std::string out = "unknown field `" + lossy_utf8(key) + "`, ";
  if (names.empty()) return out + "there are no fields";
  return out + "expected " + expected_names(names);
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  std::string out = "unknown variant `" + lossy_utf8(word) + "`, ";
  if (words.empty()) return out + "there are no variants";
  return out + "expected " + expected_names(words);
}

// The name goes in byte for byte, without the lossy_utf8 step used for unknown keys.
std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string invalid_type(const json::Value& found, std::string_view expected) {
  return "invalid type: " + json::describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const json::Value& found, std::string_view expected) {
  return "invalid value: " + json::describe_unexpected(found) + ", expected " + std::string(expected);
}

// Takes phrases such as those of with_elements: length 1 for a two-field record can give "invalid
// length 1, expected BatchKvEntry with 2 elements".
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// The prefix is joined to the name without a space, so it must bring its own.
std::string with_elements(std::string_view prefix, std::string_view name, std::size_t count) {
  std::string out(prefix);
  out += name;
  out += " with ";
  out += std::to_string(count);
  out += count == 1 ? " element" : " elements";
  return out;
}

// Zero takes the plural: "0 elements in sequence".
std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace velmor::executor::readers
