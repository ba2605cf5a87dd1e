#pragma once
// Writes every current row of one branch into a BranchArtifact: the branch's
// spaces (sorted) and one section per space and primitive, per vector
// collection and per graph, in a fixed walk order, with the largest record
// timestamp. Only the head is read, page by page; nothing is written.

#include <expected>
#include <optional>
#include <string>

#include "core/json/value.h"

#include "engine/artifact/artifact_payload.h"
#include "engine/error/engine_error.h"

namespace velmor::engine {

class Database;
struct VectorCollectionConfig;
struct GraphOntologyView;
struct GraphNodeData;

// {"dimension":…,"metric":…[,"embedding_model":…]}: a collection's
// configuration as an artifact carries it.
std::string collection_config_json(const VectorCollectionConfig& config);
// {"graph","status":"Draft"|"Frozen","object_types":[{"name","properties"}],
//  "link_types":[{"name","source","target"[,"cardinality"],"properties"}]}
// with every property map {<name>: {["value_type",]"required"}}.
std::string graph_ontology_json(const GraphOntologyView& ontology);
// Members the node lacks are left out: a bare node is "{}".
std::string graph_node_data_json(const GraphNodeData& data);
std::string graph_edge_data_json(double weight, const std::optional<json::Value>& properties);

std::expected<BranchArtifact, EngineError> export_branch_artifact(Database& database, const std::string& branch);

}  // namespace velmor::engine
