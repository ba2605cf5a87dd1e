#include "engine/validation/property_definition.h"

#include <utility>

#include "engine/validation/text_rules.h"

namespace velmor::engine {

std::expected<void, EngineError> validate_property_value_type(const std::optional<std::string>& value_type) {
  if (!value_type) return {};
  return validate_graph_identifier(*value_type, kMaxGraphTypeHintBytes, "invalid_argument.engine.graph_type_hint",
                                   "graph property value-type hint");
}

std::expected<GraphPropertyDef, EngineError> build_property_definition(std::optional<std::string> value_type,
                                                                       bool required) {
  if (auto valid = validate_property_value_type(value_type); !valid) return std::unexpected(std::move(valid.error()));
  return GraphPropertyDef{std::move(value_type), required};
}

}  // namespace velmor::engine
