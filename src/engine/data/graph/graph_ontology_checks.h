#pragma once
// The enforced ontology of a graph and the write-time checks against it.
// Internal to the graph service.

#include <expected>
#include <optional>
#include <string_view>

#include "engine/codec/graph_ontology_record.h"
#include "engine/codec/graph_records.h"
#include "engine/codec/branch_record.h"
#include "engine/control/scopes.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// The ontology row at `at`, decoded; none for no row or a deletion.
std::expected<std::optional<GraphOntology>, EngineError> read_stored_ontology(const DataScope& scope,
                                                                              const BranchRecord& branch,
                                                                              std::string_view graph, AsOfPoint at,
                                                                              EngineRow* row_out = nullptr);
// The ontology writes are checked against: present only when frozen.
std::expected<std::optional<GraphOntology>, EngineError> read_graph_ontology(const DataScope& scope,
                                                                             const BranchRecord& branch,
                                                                             std::string_view graph, AsOfPoint at);
std::expected<void, EngineError> check_node_ontology(const GraphOntology& ontology, const GraphNodeData& node);
std::expected<void, EngineError> check_edge_ontology(const GraphOntology& ontology, std::string_view edge_type,
                                                     const GraphNodeData& source, const GraphNodeData& target);

}  // namespace velmor::engine
