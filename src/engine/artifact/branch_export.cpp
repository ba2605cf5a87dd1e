#include "engine/artifact/branch_export.h"

#include <algorithm>

#include "core/json/writer.h"
#include "engine/control/database.h"
#include "engine/data/event/event_service.h"
#include "engine/data/graph/graph_service.h"
#include "engine/data/json/json_service.h"
#include "engine/data/kv/kv_service.h"
#include "engine/data/vector/vector_service.h"
#include "engine/space/product_spaces.h"

namespace velmor::engine {

namespace {

constexpr std::uint64_t kPage = 1024;

std::string json_text(const json::Value& value) {
  std::string out;
  json::write_value(out, value);
  return out;
}

// Tracks the largest record timestamp of the export.
struct TimestampMax {
  std::optional<std::uint64_t> value;
  void see(std::uint64_t t) { value = std::max(value.value_or(t), t); }
};

std::expected<void, EngineError> export_kv(const DataScope& scope, ArtifactSectionWriter& w, TimestampMax& max) {
  std::optional<storage::Bytes> start;
  for (;;) {
    auto rows = kv_scan_rows(scope, start ? std::optional<storage::BytesView>(*start) : std::nullopt, std::nullopt,
                             kPage);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const KvRow& row : *rows) {
      w.append_field(row.key);
      w.append_field(row.value);
      w.append_u64(row.timestamp);
      if (auto r = w.finish_record(); !r) return r;
      max.see(row.timestamp);
    }
    if (rows->size() < kPage) return {};
    // The smallest key after the last one: the scan starts inclusively.
    start = rows->back().key;
    start->push_back(0);
  }
}

std::expected<void, EngineError> export_json(const DataScope& scope, ArtifactSectionWriter& w, TimestampMax& max) {
  std::optional<std::string> cursor;
  for (;;) {
    auto page = json_list_rows(scope, std::nullopt,
                               cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, kPage,
                               AsOfPoint::latest());
    if (!page) return std::unexpected(std::move(page.error()));
    for (const std::string& id : page->ids) {
      auto document = read_json_document(scope, id, JsonPath());
      if (!document) return std::unexpected(std::move(document.error()));
      if (!*document) continue;  // deleted since it was listed
      w.append_text(id);
      w.append_text(json_text((*document)->value));
      w.append_u64((*document)->timestamp);
      if (auto r = w.finish_record(); !r) return r;
      max.see((*document)->timestamp);
    }
    if (!page->has_more) return {};
    cursor = page->next_cursor;
  }
}

std::expected<void, EngineError> export_events(const DataScope& scope, ArtifactSectionWriter& w, TimestampMax& max) {
  std::uint64_t start = 0;
  for (;;) {
    auto page = event_range(scope, start, std::nullopt, kPage, false, std::nullopt);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const VersionedEvent& e : page->events) {
      w.append_u64(e.event.sequence);
      w.append_text(e.event.event_type);
      w.append_text(json_text(e.event.payload));
      w.append_u64(e.event.timestamp);
      if (auto r = w.finish_record(); !r) return r;
      max.see(e.event.timestamp);
    }
    if (!page->has_more || !page->last_sequence) return {};
    start = *page->last_sequence == UINT64_MAX ? UINT64_MAX : *page->last_sequence + 1;
  }
}

}  // namespace

std::string collection_config_json(const VectorCollectionConfig& config) {
  std::string out;
  json::ObjectWriter o(out);
  json::write_u64(o.key("dimension"), config.dimension);
  json::write_string(o.key("metric"), vector_metric_name(config.metric));
  if (config.embedding_model) json::write_string(o.key("embedding_model"), *config.embedding_model);
  o.finish();
  return out;
}

namespace {

// One section per collection, in name order: its configuration record, then
// every vector in key order.
std::expected<void, EngineError> export_vectors(const VectorDataScope& scope, std::vector<ArtifactSection>& sections,
                                                TimestampMax& max) {
  auto collections = list_vector_collections(scope);
  if (!collections) return std::unexpected(std::move(collections.error()));
  std::sort(collections->begin(), collections->end(),
            [](const VectorCollectionInfo& a, const VectorCollectionInfo& b) { return a.name < b.name; });
  for (const VectorCollectionInfo& collection : *collections) {
    ArtifactSectionWriter w;
    w.append_text(collection_config_json(collection.config));
    w.append_u64(collection.timestamp);
    if (auto r = w.finish_record(); !r) return r;
    max.see(collection.timestamp);
    std::optional<std::string> cursor;
    for (;;) {
      auto page = list_vector_keys(scope, collection.name, std::nullopt,
                                   cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, kPage,
                                   AsOfPoint::latest());
      if (!page) return std::unexpected(std::move(page.error()));
      for (const std::string& key : page->keys) {
        auto entry = get_vector(scope, collection.name, key, AsOfPoint::latest());
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) continue;  // deleted since it was listed
        w.append_text(key);
        w.append_embedding((*entry)->embedding);
        w.write_optional_field((*entry)->metadata ? std::optional<std::string>(json_text(*(*entry)->metadata))
                                                  : std::nullopt);
        w.append_u64((*entry)->timestamp);
        if (auto r = w.finish_record(); !r) return r;
        max.see((*entry)->timestamp);
      }
      if (!page->has_more) break;
      cursor = page->cursor;
    }
    push_artifact_section(scope.space, ArtifactModel::Vector, collection.name, w, sections);
  }
  return {};
}

void write_property_map(json::ObjectWriter& o, const GraphPropertyMap& properties) {
  json::ObjectWriter map(o.key("properties"));
  for (const auto& [name, definition] : properties) {
    json::ObjectWriter d(map.key(name));
    if (definition.value_type) json::write_string(d.key("value_type"), *definition.value_type);
    json::write_bool(d.key("required"), definition.required);
    d.finish();
  }
  map.finish();
}

// One section per graph, in name order: the header with the ontology, then
// each node followed by its outgoing edges.
std::expected<void, EngineError> export_graphs(const DataScope& scope, std::vector<ArtifactSection>& sections,
                                               TimestampMax& max) {
  std::vector<std::string> names;
  std::optional<std::string> cursor;
  for (;;) {
    auto page = list_graphs(scope, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, kPage,
                            AsOfPoint::latest());
    if (!page) return std::unexpected(std::move(page.error()));
    names.insert(names.end(), page->names.begin(), page->names.end());
    if (!page->has_more) break;
    cursor = page->next_cursor;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& graph : names) {
    ArtifactSectionWriter w;
    auto ontology = load_graph_ontology(scope, graph, AsOfPoint::latest());
    if (!ontology) return std::unexpected(std::move(ontology.error()));
    w.write_optional_field(*ontology ? std::optional<std::string>(graph_ontology_json(**ontology)) : std::nullopt);
    if (auto r = w.finish_record(); !r) return r;
    std::optional<std::string> node_cursor;
    for (;;) {
      auto nodes = list_graph_nodes(scope, graph, std::nullopt,
                                    node_cursor ? std::optional<std::string_view>(*node_cursor) : std::nullopt, kPage,
                                    AsOfPoint::latest());
      if (!nodes) return std::unexpected(std::move(nodes.error()));
      for (const GraphNodeEntry& node : nodes->nodes) {
        w.append_tag(0);
        w.append_text(node.node_id);
        w.append_text(graph_node_data_json(node.data));
        w.append_u64(node.timestamp);
        if (auto r = w.finish_record(); !r) return r;
        max.see(node.timestamp);
        std::optional<std::string> edge_cursor;
        for (;;) {
          auto edges = list_graph_neighbors(scope, graph, node.node_id, GraphDirection::Outgoing, std::nullopt,
                                            edge_cursor ? std::optional<std::string_view>(*edge_cursor) : std::nullopt,
                                            kPage, AsOfPoint::latest());
          if (!edges) return std::unexpected(std::move(edges.error()));
          for (const GraphNeighborItem& item : edges->items) {
            const GraphEdgeEntry& edge = item.edge;
            w.append_tag(1);
            w.append_text(edge.src);
            w.append_text(edge.edge_type);
            w.append_text(edge.dst);
            w.append_text(graph_edge_data_json(edge.weight, edge.properties));
            w.append_u64(edge.timestamp);
            if (auto r = w.finish_record(); !r) return r;
            max.see(edge.timestamp);
          }
          if (!edges->has_more) break;
          edge_cursor = edges->next_cursor;
        }
      }
      if (!nodes->has_more) break;
      node_cursor = nodes->next_cursor;
    }
    push_artifact_section(scope.space, ArtifactModel::Graph, graph, w, sections);
  }
  return {};
}

}  // namespace

std::string graph_ontology_json(const GraphOntologyView& ontology) {
  std::string out;
  json::ObjectWriter o(out);
  json::write_string(o.key("graph"), ontology.graph);
  json::write_string(o.key("status"), ontology.status == GraphOntologyStatus::Frozen ? "Frozen" : "Draft");
  json::ArrayWriter objects(o.key("object_types"));
  for (const OntologyObjectType& type : ontology.object_types) {
    json::ObjectWriter t(objects.element());
    json::write_string(t.key("name"), type.name);
    write_property_map(t, type.properties);
    t.finish();
  }
  objects.finish();
  json::ArrayWriter links(o.key("link_types"));
  for (const OntologyLinkType& type : ontology.link_types) {
    json::ObjectWriter t(links.element());
    json::write_string(t.key("name"), type.name);
    json::write_string(t.key("source"), type.source);
    json::write_string(t.key("target"), type.target);
    if (type.cardinality) json::write_string(t.key("cardinality"), *type.cardinality);
    write_property_map(t, type.properties);
    t.finish();
  }
  links.finish();
  o.finish();
  return out;
}

std::string graph_node_data_json(const GraphNodeData& data) {
  std::string out;
  json::ObjectWriter o(out);
  if (data.properties) json::write_value(o.key("properties"), *data.properties);
  if (data.binding) {
    const GraphBindingTarget& target = data.binding->target;
    json::ObjectWriter binding(o.key("binding"));
    json::ObjectWriter t(binding.key("target"));
    json::write_string(t.key("primitive"), primitive_kind_text(target.primitive));
    if (target.branch) json::write_string(t.key("branch"), *target.branch);
    json::write_string(t.key("space"), target.space);
    json::write_string(t.key("key"), target.key);
    t.finish();
    binding.finish();
  }
  if (data.object_type) json::write_string(o.key("object_type"), *data.object_type);
  o.finish();
  return out;
}

std::string graph_edge_data_json(double weight, const std::optional<json::Value>& properties) {
  std::string out;
  json::ObjectWriter o(out);
  json::write_f64(o.key("weight"), weight);
  if (properties) json::write_value(o.key("properties"), *properties);
  o.finish();
  return out;
}

std::expected<BranchArtifact, EngineError> export_branch_artifact(Database& database, const std::string& branch) {
  auto branch_scope = database.branch_scope(branch);
  if (!branch_scope) return std::unexpected(std::move(branch_scope.error()));
  auto spaces = list_spaces(*branch_scope);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  std::sort(spaces->begin(), spaces->end());

  BranchArtifact artifact;
  artifact.name = branch;
  TimestampMax max;
  for (const std::string& space : *spaces) {
    auto scope = database.data_scope(branch, space);
    if (!scope) return std::unexpected(std::move(scope.error()));
    ArtifactSectionWriter kv;
    if (auto r = export_kv(*scope, kv, max); !r) return std::unexpected(std::move(r.error()));
    push_artifact_section(space, ArtifactModel::Kv, std::nullopt, kv, artifact.sections);
    ArtifactSectionWriter json;
    if (auto r = export_json(*scope, json, max); !r) return std::unexpected(std::move(r.error()));
    push_artifact_section(space, ArtifactModel::Json, std::nullopt, json, artifact.sections);
    ArtifactSectionWriter events;
    if (auto r = export_events(*scope, events, max); !r) return std::unexpected(std::move(r.error()));
    push_artifact_section(space, ArtifactModel::Event, std::nullopt, events, artifact.sections);
    auto vector_scope = database.vector_scope(branch, space);
    if (!vector_scope) return std::unexpected(std::move(vector_scope.error()));
    if (auto r = export_vectors(*vector_scope, artifact.sections, max); !r) return std::unexpected(std::move(r.error()));
    if (auto r = export_graphs(*scope, artifact.sections, max); !r) return std::unexpected(std::move(r.error()));
  }
  artifact.spaces = std::move(*spaces);
  artifact.max_row_timestamp_micros = max.value;
  return artifact;
}

}  // namespace velmor::engine
