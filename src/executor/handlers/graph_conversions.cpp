/*
 * Turns engine graph records into the views that the graph commands return. Larger views are built
 * from smaller ones: a node page goes through the node list to the single node, and a neighbor
 * uses both the node and the edge conversion. Functions that take a record by value consume it and
 * move its strings out, while those that take a const reference copy. No conversion reports an
 * error, so callers must deal with engine failures first.
 */
#include "executor/handlers/graph_conversions.h"

#include <utility>

namespace velmor::executor {

namespace {

// Indexed by the numeric value of a neighbor's target status, so the order must follow that enum:
// value 1 gives "deleted". A status added or moved there needs the same change here, and the value
// must lie between 0 and 4.
constexpr std::string_view kStatusWords[] = {"present", "deleted", "missing", "malformed_target", "unsupported"};

GraphPropertyDefViews property_views(engine::GraphPropertyMap properties) {
  GraphPropertyDefViews views;
  for (auto& [name, definition] : properties) {
    views.emplace(name, GraphPropertyDefView{std::move(definition.value_type), definition.required});
  }
  return views;
}

}  // namespace

// Tests for presence, not value: an as_of of 0 is still a timestamp read.
engine::AsOfPoint graph_read_point(std::optional<std::uint64_t> as_of) {
  return as_of ? engine::AsOfPoint::at_timestamp(*as_of) : engine::AsOfPoint::latest();
}

// Filled by position, so the order must match the fields of GraphInfoView.
GraphInfoView graph_info_view(const engine::GraphInfo& info) {
  return GraphInfoView{info.graph,           info.node_count,      info.edge_count,        info.created_version,
                       info.created_timestamp, info.updated_version, info.updated_timestamp, info.import_pending};
}

GraphBindingView graph_binding_view(const engine::GraphBindingTarget& target) {
  return GraphBindingView{std::string(engine::primitive_kind_text(target.primitive)), target.branch, target.space,
                          target.key};
}

GraphNodeView graph_node_view(engine::GraphNodeEntry entry) {
  GraphNodeView view;
  view.graph = std::move(entry.graph);
  view.node_id = std::move(entry.node_id);
  view.properties = std::move(entry.data.properties);
  // A node without a binding leaves the view's binding unset.
  if (entry.data.binding) view.binding = graph_binding_view(entry.data.binding->target);
  view.object_type = std::move(entry.data.object_type);
  view.version = entry.version;
  view.timestamp = entry.timestamp;
  return view;
}

std::vector<GraphNodeView> graph_node_views(std::vector<engine::GraphNodeEntry> entries) {
  std::vector<GraphNodeView> views;
  views.reserve(entries.size());
  for (auto& entry : entries) views.push_back(graph_node_view(std::move(entry)));
  return views;
}

GraphNodePageView graph_node_page_output(engine::GraphNodePage page) {
  return GraphNodePageView::make(graph_node_views(std::move(page.nodes)), page.has_more, std::move(page.next_cursor));
}

GraphEdgeView graph_edge_view(engine::GraphEdgeEntry entry) {
  return GraphEdgeView{std::move(entry.graph), std::move(entry.src),        std::move(entry.edge_type),
                       std::move(entry.dst),   entry.weight,                std::move(entry.properties),
                       entry.version,          entry.timestamp};
}

// The names at the top level repeat those inside the nested node and edge. They are copied first
// because the two conversions at the end move the item's strings away; in the other order the
// copies would be taken from moved-from strings.
GraphNeighborView graph_neighbor_view(engine::GraphNeighborItem item) {
  GraphNeighborView view;
  view.graph = item.node.graph;
  view.node_id = item.node.node_id;
  view.src = item.edge.src;
  view.edge_type = item.edge.edge_type;
  view.dst = item.edge.dst;
  // Any value other than Incoming or Both is written as "outgoing".
  view.direction = item.direction == engine::GraphDirection::Incoming ? "incoming"
                   : item.direction == engine::GraphDirection::Both   ? "both"
                                                                      : "outgoing";
  if (item.target_status) view.target_status = std::string(kStatusWords[static_cast<std::size_t>(*item.target_status)]);
  view.node = graph_node_view(std::move(item.node));
  view.edge = graph_edge_view(std::move(item.edge));
  return view;
}

// An absent count stays absent and is not turned into 0.
GraphObjectTypeView graph_object_type_view(engine::OntologyObjectType type, std::optional<std::uint64_t> node_count) {
  return GraphObjectTypeView{std::move(type.name), property_views(std::move(type.properties)), node_count};
}

GraphLinkTypeView graph_link_type_view(engine::OntologyLinkType type, std::optional<std::uint64_t> edge_count) {
  return GraphLinkTypeView{std::move(type.name),        std::move(type.source),
                           std::move(type.target),      std::move(type.cardinality),
                           property_views(std::move(type.properties)), edge_count};
}

// Every status except Frozen reads as "draft", so a new status would need its own case.
std::string_view graph_ontology_status_word(engine::GraphOntologyStatus status) {
  return status == engine::GraphOntologyStatus::Frozen ? "frozen" : "draft";
}

}  // namespace velmor::executor
