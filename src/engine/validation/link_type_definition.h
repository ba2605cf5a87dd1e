#pragma once
// The check of a graph link type definition: its cardinality hint and the
// names of its property definitions. The link's name, source and target pass
// through unchecked; callers check them with the graph type name rule.
//
// The property definition record belongs to the graph ontology; this check is
// written over any definition type so that the ontology can own it.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/error/engine_error.h"
#include "engine/validation/name_rules.h"

namespace velmor::engine {

template <class PropertyDef>
struct LinkTypeDefinition {
  std::string name;
  std::string source;
  std::string target;
  std::optional<std::string> cardinality;
  std::map<std::string, PropertyDef> properties;  // ordered by property name
};

// Every property name through the graph property name rule; the first refusal
// ends the check. A name given twice keeps its later definition.
template <class PropertyDef>
std::expected<std::map<std::string, PropertyDef>, EngineError> validate_property_definitions(
    std::vector<std::pair<std::string, PropertyDef>> definitions) {
  std::map<std::string, PropertyDef> by_name;
  for (auto& [name, definition] : definitions) {
    if (auto checked = validate_graph_property_name(name); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    by_name.insert_or_assign(std::move(name), std::move(definition));
  }
  return by_name;
}

// A present cardinality first (graph name rule, then one of the four hints),
// then the property definitions.
template <class PropertyDef>
std::expected<LinkTypeDefinition<PropertyDef>, EngineError> validate_link_type_definition(
    std::string name, std::string source, std::string target, std::optional<std::string> cardinality,
    std::vector<std::pair<std::string, PropertyDef>> definitions) {
  if (cardinality) {
    if (auto checked = validate_link_cardinality_hint(*cardinality); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  auto properties = validate_property_definitions(std::move(definitions));
  if (!properties) return std::unexpected(std::move(properties.error()));
  return LinkTypeDefinition<PropertyDef>{std::move(name), std::move(source), std::move(target),
                                         std::move(cardinality), std::move(*properties)};
}

}  // namespace velmor::engine
