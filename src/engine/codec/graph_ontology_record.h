#pragma once
// The ontology of one graph and its stored record (the 'y' row):
//
//   0x01 {"graph", "status": "draft"|"frozen",
//         "object_types": {<name>: {"properties": {...}}},
//         "link_types": {<name>: {"source", "target", "cardinality"|null, "properties": {...}}}}
//
// with every property map {<name>: {"value_type"|null, "required"}}. Type
// and property names live only as member names, written in ascending byte
// order; the reader takes them in any order (a repeated name keeps its last
// value) and checks every name, hint and cardinality again.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/validation/property_definition.h"
#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

enum class GraphOntologyStatus : std::uint8_t { Draft, Frozen };

using GraphPropertyMap = std::map<std::string, GraphPropertyDef>;

struct OntologyObjectType {
  std::string name;
  GraphPropertyMap properties;
  friend bool operator==(const OntologyObjectType&, const OntologyObjectType&) = default;
};

struct OntologyLinkType {
  std::string name;
  std::string source;
  std::string target;
  std::optional<std::string> cardinality;
  GraphPropertyMap properties;
  friend bool operator==(const OntologyLinkType&, const OntologyLinkType&) = default;
};

struct GraphOntology {
  std::string graph;
  GraphOntologyStatus status = GraphOntologyStatus::Draft;
  std::map<std::string, OntologyObjectType> object_types;
  std::map<std::string, OntologyLinkType> link_types;
  friend bool operator==(const GraphOntology&, const GraphOntology&) = default;
};

storage::Bytes encode_stored_graph_ontology(const GraphOntology& ontology);
// Fails with "data_loss.engine.graph_ontology_record" and "stored graph
// ontology <detail>".
std::expected<GraphOntology, EngineError> decode_stored_graph_ontology(std::string_view graph,
                                                                       storage::BytesView value);

}  // namespace velmor::engine
