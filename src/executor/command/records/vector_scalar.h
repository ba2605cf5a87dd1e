#pragma once
// One metadata value of a vector filter: null, a boolean, a number or a text.
// On the wire it is tagged: {"type": "number", "value": 1.5} or ["number", 1.5].

#include <string>
#include <variant>

#include "executor/command/records/enums.h"

namespace velmor::executor {

struct VectorScalar {
  // Alternatives in the order of VectorScalarKind.
  std::variant<std::monostate, bool, double, std::string> value;

  VectorScalarKind kind() const { return static_cast<VectorScalarKind>(value.index()); }
  friend bool operator==(const VectorScalar&, const VectorScalar&) = default;
};

}  // namespace velmor::executor
