#pragma once
// The paging of the vector and graph exports: a vector source scans its
// records in key order, kExportScanRows at most per call, never more than the
// rows still allowed; a graph source lists nodes in pages of kExportPageSize
// at most and hands over all edges from one scan.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/function_ref.h"
#include "core/json/value.h"
#include "engine/data/graph/graph_service.h"
#include "engine/data/vector/vector_results.h"
#include "executor/command/records/enums.h"
#include "executor/command/records/graph_records.h"
#include "executor/io/store_batches.h"
#include "executor/output/graph_outputs.h"

namespace velmor::executor::io {

template <class Item>
struct ListingPage {
  std::vector<Item> items;
  bool has_more = false;
  std::optional<std::string> cursor;  // present exactly when has_more
};

struct VectorRecordRow {
  std::string key;
  std::vector<float> embedding;
  std::optional<json::Value> metadata;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t vector_revision = 0;
};

class VectorExportSource {
 public:
  virtual ~VectorExportSource() = default;
  // The same records as scan() hands over, from a copy in memory that is
  // current, each handed to `visit` in key order until it answers false.
  // False, with none visited, when no such copy is held: scan() reads them.
  virtual std::expected<bool, ExecutorError> visit_current(FunctionRef<bool(const engine::StoredVectorView&)> visit) {
    static_cast<void>(visit);
    return false;
  }
  // The records whose key follows `after` (from the first without it), in
  // key order, at most `limit`; fewer only when none follow.
  virtual std::expected<std::vector<VectorRecordRow>, ExecutorError> scan(const std::optional<std::string>& after,
                                                                          std::uint64_t limit) = 0;
};

// The records held current in memory when there are, else one ordered scan
// in pages, each page asked for no more than the rows still allowed.
RecordBatchResult export_vector_rows(VectorExportSource& source, std::uint64_t dimension,
                                     std::optional<std::uint64_t> limit);

struct GraphNodeEntry {
  std::string graph;
  std::string node_id;
  std::optional<json::Value> properties;
  std::optional<GraphEntityBinding> binding;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  // The properties already written as the file holds them, when the source
  // has them as text (properties is then unset).
  std::optional<std::string> properties_text;
};

// A node as a source's whole-graph read hands it over: views that live only
// during the call.
struct GraphNodeRow {
  std::string_view graph;
  std::string_view node_id;
  std::optional<std::string_view> properties_text;  // none without properties
  const std::optional<GraphEntityBinding>* binding = nullptr;  // never null
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
};

class GraphExportSource {
 public:
  virtual ~GraphExportSource() = default;
  // Every node of the graph, as list_nodes pages list them from the first
  // to the last, handed to `visit` from one read of the graph. False, with
  // none visited, when the source has no such read: the pages are listed.
  virtual std::expected<bool, ExecutorError> visit_all_nodes(FunctionRef<void(const GraphNodeRow&)> visit) {
    static_cast<void>(visit);
    return false;
  }
  virtual std::expected<ListingPage<GraphNodeEntry>, ExecutorError> list_nodes(const std::optional<std::string>& prefix,
                                                                                const std::optional<std::string>& cursor,
                                                                                std::uint64_t limit) = 0;
  // Every live edge of the graph, read by one scan of its outgoing rows and
  // handed to `visit` in no particular order (its views live only during
  // the call).
  virtual std::expected<void, ExecutorError> visit_edges(FunctionRef<void(const engine::GraphEdgeRowView&)> visit) = 0;
};

// At most `limit` nodes whose id starts with `prefix`.
RecordBatchResult export_graph_node_rows(GraphExportSource& source, const std::optional<std::string>& prefix,
                                         std::optional<std::uint64_t> limit);
// Every node id first (whatever the limit), then the outgoing edges of each
// node in turn, in the neighbour listing's order (edge type, then target),
// at most `limit` edges, each identity once.
RecordBatchResult export_graph_edge_rows(GraphExportSource& source, std::optional<std::uint64_t> limit);

struct GraphExportFiles {
  std::vector<std::string> paths;  // nodes file, then edges file
  std::uint64_t row_count = 0;
  std::uint64_t size_bytes = 0;
};

// Both batches are built before the nodes file is written; a failure of the
// edges file leaves the complete nodes file.
std::expected<GraphExportFiles, ExecutorError> export_graph_files(GraphExportSource& source, const std::string& path,
                                                                  ArrowFormat format,
                                                                  const std::optional<std::string>& prefix,
                                                                  std::optional<std::uint64_t> limit);

}  // namespace velmor::executor::io
