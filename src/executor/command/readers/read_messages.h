#pragma once
// The message texts of the command readers. Every refusal of a command's
// fields is one of these texts; none carries a position in the command text.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/json/expected_names.h"
#include "core/json/value.h"
#include "core/text/utf8.h"

namespace velmor::executor::readers {

using json::expected_names;

// "unknown field `K`, expected ..." or "unknown field `K`, there are no fields".
// A key that is not valid UTF-8 is shown with U+FFFD in place of each bad sequence.
std::string unknown_field(std::string_view key, std::span<const std::string_view> names);
// "unknown variant `W`, expected ..." or "unknown variant `W`, there are no variants".
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);

std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "invalid type: <how the value is named>, expected <expected>".
std::string invalid_type(const json::Value& found, std::string_view expected);
// "invalid value: <how the value is named>, expected <expected>".
std::string invalid_value(const json::Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "<prefix><name> with N elements" ("with 1 element" for one).
std::string with_elements(std::string_view prefix, std::string_view name, std::size_t count);
// "N elements in sequence" ("1 element in sequence" for one).
std::string elements_in_sequence(std::size_t count);

using velmor::lossy_utf8;

}  // namespace velmor::executor::readers
