#pragma once
// The list of accepted names in the readers' refusal texts ("unknown field",
// "unknown variant"), shared by the command readers and the hub's wire
// records.

#include <span>
#include <string>
#include <string_view>

namespace velmor::json {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; empty for no names.
std::string expected_names(std::span<const std::string_view> names);

}  // namespace velmor::json
