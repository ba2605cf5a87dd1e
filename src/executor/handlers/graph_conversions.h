#pragma once
// Turning the graph service's records into the graph outputs, and the parts
// of the handler frame every graph handler shares.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/data/graph/graph_service.h"
#include "engine/persistence/storage_access.h"
#include "executor/output/graph_outputs.h"

namespace velmor::executor {

inline constexpr std::uint64_t kDefaultGraphPageSize = 100;
inline constexpr std::uint64_t kDefaultGraphSampleCount = 10;

// The read point of a resolved as_of: the commit timestamp, or the latest state.
engine::AsOfPoint graph_read_point(std::optional<std::uint64_t> as_of);

GraphInfoView graph_info_view(const engine::GraphInfo& info);
GraphBindingView graph_binding_view(const engine::GraphBindingTarget& target);
GraphNodeView graph_node_view(engine::GraphNodeEntry entry);
std::vector<GraphNodeView> graph_node_views(std::vector<engine::GraphNodeEntry> entries);
GraphNodePageView graph_node_page_output(engine::GraphNodePage page);
GraphEdgeView graph_edge_view(engine::GraphEdgeEntry entry);
GraphNeighborView graph_neighbor_view(engine::GraphNeighborItem item);
GraphObjectTypeView graph_object_type_view(engine::OntologyObjectType type, std::optional<std::uint64_t> node_count);
GraphLinkTypeView graph_link_type_view(engine::OntologyLinkType type, std::optional<std::uint64_t> edge_count);
std::string_view graph_ontology_status_word(engine::GraphOntologyStatus status);

}  // namespace velmor::executor
