#pragma once
// One metadata value of a vector filter: null, a boolean, a number or a text.
// On the wire it is tagged: {"type": "number", "value": 1.5} or ["number", 1.5].

#include <optional>
#include <string>
#include <variant>

#include "core/json/value.h"

#include "executor/command/records/enums.h"

namespace velmor::executor {

struct VectorScalar {
  // Alternatives in the order of VectorScalarKind.
  std::variant<std::monostate, bool, double, std::string> value;
  // A number written as an integer that no double holds exactly (beyond
  // 2^53), kept as read so that it compares equal only to that integer.
  std::optional<json::Value> exact_integer;

  VectorScalarKind kind() const { return static_cast<VectorScalarKind>(value.index()); }
  friend bool operator==(const VectorScalar&, const VectorScalar&) = default;
};

}  // namespace velmor::executor
