#include "executor/io/store_exports.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include <arrow/api.h>

#include "executor/io/arrow_paths.h"
#include "executor/io/export_batches.h"
#include "executor/io/export_writer.h"

namespace velmor::executor::io {

namespace {

std::uint64_t bound_of(std::optional<std::uint64_t> limit) {
  return limit.value_or(std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t page_limit(std::uint64_t bound, std::uint64_t rows) { return std::min(bound - rows, kExportPageSize); }

}  // namespace

RecordBatchResult export_vector_rows(VectorExportSource& source, std::uint64_t dimension,
                                     std::optional<std::uint64_t> limit) {
  auto builder = VectorBatchBuilder::create(dimension);
  if (!builder) return std::unexpected(std::move(builder.error()));
  const std::uint64_t bound = bound_of(limit);
  std::uint64_t rows = 0;
  if (bound == 0) return builder->finish();
  std::optional<ExecutorError> failure;
  auto current = source.visit_current([&](const engine::StoredVectorView& record) {
    auto appended = builder->append(record.key, record.embedding, record.metadata, record.version, record.timestamp,
                                    record.vector_revision);
    if (!appended) {
      failure = std::move(appended.error());
      return false;
    }
    return ++rows < bound;
  });
  if (!current) return std::unexpected(std::move(current.error()));
  if (failure) return std::unexpected(std::move(*failure));
  if (*current) return builder->finish();
  std::optional<std::string> after;
  while (rows < bound) {
    const std::uint64_t asked = std::min(bound - rows, kExportScanRows);
    auto records = source.scan(after, asked);
    if (!records) return std::unexpected(std::move(records.error()));
    for (const auto& record : *records) {
      auto appended = builder->append(record.key, record.embedding, record.metadata, record.version, record.timestamp,
                                      record.vector_revision);
      if (!appended) return std::unexpected(std::move(appended.error()));
    }
    rows += records->size();
    if (records->size() < asked) break;
    after = records->back().key;
  }
  return builder->finish();
}

namespace {

// The nodes batch; `every_id`, when given, receives each listed id, and is
// reset when the listing did not run to its end over the whole graph.
RecordBatchResult node_rows(GraphExportSource& source, const std::optional<std::string>& prefix,
                            std::optional<std::uint64_t> limit, std::optional<std::vector<std::string>>* every_id) {
  GraphNodesBatchBuilder builder;
  const std::uint64_t bound = bound_of(limit);
  std::uint64_t rows = 0;
  std::optional<std::string> cursor;
  bool to_the_end = false;
  std::vector<std::string> ids;
  // The whole graph, from one read when the source has one.
  if (!prefix && !limit) {
    std::optional<ExecutorError> failure;
    auto all = source.visit_all_nodes([&](const GraphNodeRow& node) {
      if (failure) return;
      auto appended = node.properties_text
                          ? builder.append_text(node.graph, node.node_id, *node.properties_text, *node.binding,
                                                node.version, node.timestamp)
                          : builder.append(node.graph, node.node_id, std::nullopt, *node.binding, node.version,
                                           node.timestamp);
      if (!appended) {
        failure = std::move(appended.error());
        return;
      }
      if (every_id != nullptr) ids.emplace_back(node.node_id);
    });
    if (!all) return std::unexpected(std::move(all.error()));
    if (failure) return std::unexpected(std::move(*failure));
    if (*all) {
      if (every_id != nullptr) *every_id = std::move(ids);
      return builder.finish();
    }
  }
  while (rows < bound) {
    auto page = source.list_nodes(prefix, cursor, page_limit(bound, rows));
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->items.empty()) {
      to_the_end = true;
      break;
    }
    for (const auto& node : page->items) {
      auto appended =
          node.properties_text
              ? builder.append_text(node.graph, node.node_id, *node.properties_text, node.binding, node.version,
                                    node.timestamp)
              : builder.append(node.graph, node.node_id, node.properties, node.binding, node.version, node.timestamp);
      if (!appended) return std::unexpected(std::move(appended.error()));
      ++rows;
      if (every_id != nullptr) ids.push_back(node.node_id);
    }
    if (!page->has_more) {
      to_the_end = true;
      break;
    }
    cursor = page->cursor;
  }
  if (every_id != nullptr) {
    if (to_the_end && !prefix) {
      *every_id = std::move(ids);
    } else {
      every_id->reset();
    }
  }
  return builder.finish();
}

// The scanned edges, copied out of the scan's views: every name in one
// buffer, and a fixed-size record per edge, so that an edge costs no
// allocation of its own (properties, seldom present, are kept whole).
class ScannedEdges {
 public:
  struct Edge {
    std::size_t names = 0;  // where the graph's, source's, type's and target's bytes start
    std::uint32_t graph_size = 0;
    std::uint32_t src_size = 0;
    std::uint32_t type_size = 0;
    std::uint32_t dst_size = 0;
    double weight = 1.0;
    std::size_t properties = 0;  // 1 + the place among properties_, 0 for none
    std::uint64_t version = 0;
    std::uint64_t timestamp = 0;
  };

  void add(const engine::GraphEdgeRowView& edge) {
    Edge& row = edges_.emplace_back();
    row.names = names_.size();
    row.graph_size = static_cast<std::uint32_t>(edge.graph.size());
    row.src_size = static_cast<std::uint32_t>(edge.src.size());
    row.type_size = static_cast<std::uint32_t>(edge.edge_type.size());
    row.dst_size = static_cast<std::uint32_t>(edge.dst.size());
    names_.append(edge.graph).append(edge.src).append(edge.edge_type).append(edge.dst);
    row.weight = edge.weight;
    if (*edge.properties) {
      properties_.push_back(*edge.properties);
      row.properties = properties_.size();
    }
    row.version = edge.version;
    row.timestamp = edge.timestamp;
  }

  std::vector<Edge>& edges() { return edges_; }
  std::string_view graph(const Edge& e) const { return name(e.names, e.graph_size); }
  std::string_view src(const Edge& e) const { return name(e.names + e.graph_size, e.src_size); }
  std::string_view edge_type(const Edge& e) const { return name(e.names + e.graph_size + e.src_size, e.type_size); }
  std::string_view dst(const Edge& e) const {
    return name(e.names + e.graph_size + e.src_size + e.type_size, e.dst_size);
  }
  const std::optional<json::Value>& properties(const Edge& e) const {
    static const std::optional<json::Value> kNone;
    return e.properties == 0 ? kNone : properties_[e.properties - 1];
  }
  // Source, then type, then target, each by its bytes.
  bool before(const Edge& a, const Edge& b) const {
    return std::tuple(src(a), edge_type(a), dst(a)) < std::tuple(src(b), edge_type(b), dst(b));
  }
  bool same(const Edge& a, const Edge& b) const {
    return src(a) == src(b) && edge_type(a) == edge_type(b) && dst(a) == dst(b) && graph(a) == graph(b);
  }

 private:
  std::string_view name(std::size_t at, std::uint32_t size) const { return std::string_view(names_).substr(at, size); }

  std::string names_;
  std::vector<Edge> edges_;
  std::vector<std::optional<json::Value>> properties_;
};

// The outgoing edges of the listed nodes; the ids are listed here unless
// the caller already holds a complete listing.
RecordBatchResult edge_rows(GraphExportSource& source, std::optional<std::uint64_t> limit,
                            std::optional<std::vector<std::string>> listed) {
  std::vector<std::string> node_ids;
  if (listed) {
    node_ids = std::move(*listed);
  } else {
    std::optional<std::string> cursor;
    while (true) {
      auto page = source.list_nodes(std::nullopt, cursor, kExportPageSize);
      if (!page) return std::unexpected(std::move(page.error()));
      for (auto& node : page->items) node_ids.push_back(std::move(node.node_id));
      if (page->items.empty() || !page->has_more) break;
      cursor = page->cursor;
    }
  }
  GraphEdgesBatchBuilder builder;
  const std::uint64_t bound = bound_of(limit);
  if (bound == 0) return builder.finish();
  ScannedEdges scanned;
  auto visited = source.visit_edges([&](const engine::GraphEdgeRowView& edge) { scanned.add(edge); });
  if (!visited) return std::unexpected(std::move(visited.error()));
  // Nodes list in id byte order and each node's outgoing edges by edge type,
  // then target: one sort of the scanned edges gives that order (the scan
  // usually hands them over in it already). An edge counts only under a
  // listed source node, and a repeated identity only once: both are found by
  // walking the sorted edges beside the sorted ids.
  auto& edges = scanned.edges();
  const auto edge_order = [&](const ScannedEdges::Edge& a, const ScannedEdges::Edge& b) { return scanned.before(a, b); };
  if (!std::ranges::is_sorted(node_ids)) std::ranges::sort(node_ids);
  if (!std::ranges::is_sorted(edges, edge_order)) std::ranges::sort(edges, edge_order);
  const ScannedEdges::Edge* previous = nullptr;
  auto id = node_ids.begin();
  std::uint64_t rows = 0;
  for (const auto& edge : edges) {
    if (rows >= bound) break;
    const bool repeat = previous != nullptr && scanned.same(*previous, edge);
    previous = &edge;
    if (repeat) continue;
    const std::string_view src = scanned.src(edge);
    while (id != node_ids.end() && *id < src) ++id;
    if (id == node_ids.end() || *id != src) continue;
    auto appended = builder.append(scanned.graph(edge), src, scanned.edge_type(edge), scanned.dst(edge), edge.weight,
                                   scanned.properties(edge), edge.version, edge.timestamp);
    if (!appended) return std::unexpected(std::move(appended.error()));
    ++rows;
  }
  return builder.finish();
}

}  // namespace

RecordBatchResult export_graph_node_rows(GraphExportSource& source, const std::optional<std::string>& prefix,
                                         std::optional<std::uint64_t> limit) {
  return node_rows(source, prefix, limit, nullptr);
}

RecordBatchResult export_graph_edge_rows(GraphExportSource& source, std::optional<std::uint64_t> limit) {
  return edge_rows(source, limit, std::nullopt);
}

std::expected<GraphExportFiles, ExecutorError> export_graph_files(GraphExportSource& source, const std::string& path,
                                                                  ArrowFormat format,
                                                                  const std::optional<std::string>& prefix,
                                                                  std::optional<std::uint64_t> limit) {
  const auto paths = graph_file_paths(path, format);
  // Both files are checked before either is written.
  for (const std::string* file : {&paths.nodes, &paths.edges}) {
    if (auto checked = check_export_destination(*file); !checked) return std::unexpected(std::move(checked.error()));
  }
  // A nodes batch that listed the whole graph to its end already holds every
  // node id the edges batch lists, so the listing is not run twice.
  std::optional<std::vector<std::string>> every_id;
  auto nodes = node_rows(source, prefix, limit, &every_id);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto edges = edge_rows(source, limit, std::move(every_id));
  if (!edges) return std::unexpected(std::move(edges.error()));
  auto nodes_size = write_arrow_batches(paths.nodes, format, {*nodes});
  if (!nodes_size) return std::unexpected(std::move(nodes_size.error()));
  auto edges_size = write_arrow_batches(paths.edges, format, {*edges});
  if (!edges_size) return std::unexpected(std::move(edges_size.error()));
  return GraphExportFiles{{paths.nodes, paths.edges},
                          static_cast<std::uint64_t>((*nodes)->num_rows() + (*edges)->num_rows()),
                          *nodes_size + *edges_size};
}

}  // namespace velmor::executor::io
