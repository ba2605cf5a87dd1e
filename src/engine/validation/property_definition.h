#pragma once
// One property definition of a graph ontology type: an optional value-type
// hint (free text, never compared with property values) and whether nodes of
// the type must carry the property.

#include <expected>
#include <optional>
#include <string>

#include "engine/error/engine_error.h"

namespace velmor::engine {

inline constexpr std::size_t kMaxGraphTypeHintBytes = 256;

struct GraphPropertyDef {
  std::optional<std::string> value_type;
  bool required = false;
  friend bool operator==(const GraphPropertyDef&, const GraphPropertyDef&) = default;
};

// The value-type hint rule: a present hint passes the graph identifier rule
// with 256 bytes, code "invalid_argument.engine.graph_type_hint" and subject
// "graph property value-type hint". An absent hint always passes.
std::expected<void, EngineError> validate_property_value_type(const std::optional<std::string>& value_type);

// The definition {value_type, required} once its hint passed the rule.
std::expected<GraphPropertyDef, EngineError> build_property_definition(std::optional<std::string> value_type,
                                                                       bool required);

}  // namespace velmor::engine
